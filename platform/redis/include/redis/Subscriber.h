#pragma once
// Subscriber on a connection of its own (publish/subscribe mode).
//
// Usage: set the callback, subscribe channels, then call consume() in a loop. consume() takes one
// reply: one already received, else it waits for the connection, at most the socket time-out of
// the connection options (no limit when it is 0). A message calls the callback (channel and
// message are binary-safe, and valid only during the call); a subscribe confirmation calls the
// subscribed callback with its channel: messages published on that channel from then on arrive;
// an error reply raises `ReplyError`; no reply in time, or a wake() (from any thread) while it
// waits or before it began to, raises `TimeoutError` and the subscriber stays usable. An I/O failure raises `IoError` (`ClosedError` when the server closed
// the connection); the subscriber is then unusable and every later call raises: make a new one.
// Replies are read in place from the received bytes: nothing is allocated per message.
//
// A slow callback: while consume() is busy in the callback it does not read the connection, and
// the server, holding what it could not send, drops a subscriber that falls too far behind.
// drain(), from another thread, takes what has arrived meanwhile into a queue that consume()
// empties before it reads the connection again. The queue holds at most set_queue_limit() bytes
// of replies (kDefaultQueueLimit unless set); messages beyond that are dropped and counted
// (dropped()), and consume() reports them to the drop callback where they were lost: after every
// reply received before them, before any received after (a consume() that reports a drop with
// nothing after it takes no reply). Only messages are dropped: the other replies that came with
// them (subscribe confirmations, error replies, the answer of a wake-up) are queued all the same,
// past the limit, so a confirmation is never lost. An I/O failure met by drain() is raised by
// consume() once the queue is empty.
//
// Threading: consume(), subscribe(), unsubscribe(), on_message(), on_subscribed() and on_dropped() on one thread
// at a time; wake(), drain(), receptions() and dropped() on any thread, also while consume() runs. The callback runs on the
// thread that calls consume(); an exception it throws leaves consume() unchanged and the
// subscriber usable. A subscriber must not be moved or destroyed while drain() runs.

#include <cstddef>
#include <cstdint>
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
    using DropCallback = std::function<void(std::uint64_t messages)>;
    using SubscribedCallback = std::function<void(const std::string& channel)>;

    static constexpr std::size_t kDefaultQueueLimit = std::size_t{64} << 20;

    Subscriber(Subscriber&&) noexcept;
    Subscriber& operator=(Subscriber&&) noexcept;
    ~Subscriber();

    void on_message(MessageCallback callback);
    void on_dropped(DropCallback callback);
    void on_subscribed(SubscribedCallback callback);
    // Sends SUBSCRIBE channel; its confirmation is taken by a later consume().
    void subscribe(std::string_view channel);
    // Sends UNSUBSCRIBE channel; messages of the channel may still come until the server runs it.
    // Its reply is passed over by a later consume().
    void unsubscribe(std::string_view channel);
    void consume();

    // Ends the wait of a consume() that waits for the connection (a PING is sent, whose answer
    // ends it and is passed over), or keeps the next one from waiting: it raises `TimeoutError`.
    // Several wake-ups before it count as one.
    void wake();

    // Takes what has arrived on the connection (a few MiB at most), without waiting, into the
    // queue; does nothing while consume() is reading the connection itself. Returns the bytes
    // taken.
    std::size_t drain();
    // How often consume() has read the connection: unchanged while it is busy elsewhere.
    std::uint64_t receptions() const;
    // Messages dropped by drain() because the queue was full.
    std::uint64_t dropped() const;
    // The bytes the queue may hold; applies to what drain() takes from now on.
    void set_queue_limit(std::size_t bytes);

private:
    friend class CommandClient;
    explicit Subscriber(std::unique_ptr<detail::Connection> connection);

    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace zorv::redis
