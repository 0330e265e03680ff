#include "redis/Subscriber.h"

#include "Connection.h"
#include "redis/Errors.h"

namespace zorv::redis {

Subscriber::Subscriber(std::unique_ptr<detail::Connection> connection) : m_connection(std::move(connection)) {}
Subscriber::Subscriber(Subscriber&&) noexcept = default;
Subscriber& Subscriber::operator=(Subscriber&&) noexcept = default;
Subscriber::~Subscriber() = default;

void Subscriber::on_message(MessageCallback callback) { m_callback = std::move(callback); }

void Subscriber::subscribe(std::string_view channel) {
    m_connection->append({"SUBSCRIBE", channel});
    m_connection->flush();
}

void Subscriber::consume() {
    // Not the connection's blocking read: after a time-out there the connection is broken, while
    // an idle subscriber must stay usable.
    detail::ReplyPtr reply = m_connection->wait_reply();
    if (!reply)
        throw TimeoutError("Redis subscriber on " + m_connection->address() + ": no reply within " +
                           std::to_string(m_connection->options().socket_timeout.count()) + " ms");
    const detail::PubSubPush push = detail::parse_pubsub_push(*reply);
    if (!push.is_message || !m_callback) return;
    m_channel.assign(push.channel);
    m_callback(m_channel, push.message);
}

}  // namespace zorv::redis
