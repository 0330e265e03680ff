#pragma once
// Subscriber on a connection of its own (publish/subscribe mode).
//
// Usage: set the callback, subscribe channels, then call consume() in a loop. consume() waits for
// one reply, at most the socket time-out of the connection options (no limit when it is 0):
// a message calls the callback (channel and message are binary-safe, and valid only during the
// call); a subscribe confirmation
// calls nothing; no reply in time raises `TimeoutError` and the subscriber stays usable. An I/O
// failure raises `IoError` (`ClosedError` when the server closed the connection); the subscriber
// is then unusable and every later call raises `ClosedError`: make a new one.
//
// Threading: one thread at a time. The callback runs on the thread that calls consume(); an
// exception it throws leaves consume() unchanged and the subscriber usable.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zorv::redis {

namespace detail {
class Connection;
}

class Subscriber {
public:
    using MessageCallback = std::function<void(const std::string& channel, std::string_view message)>;

    Subscriber(Subscriber&&) noexcept;
    Subscriber& operator=(Subscriber&&) noexcept;
    ~Subscriber();

    void on_message(MessageCallback callback);
    // Sends SUBSCRIBE channel; its confirmation is taken by a later consume().
    void subscribe(std::string_view channel);
    void consume();

private:
    friend class CommandClient;
    explicit Subscriber(std::unique_ptr<detail::Connection> connection);

    std::unique_ptr<detail::Connection> m_connection;
    MessageCallback m_callback;
    std::string m_channel;  // the channel of the message being handed over, its storage reused
};

}  // namespace zorv::redis
