#pragma once
// One connection to a Redis server over a hiredis context. Commands are encoded by us and sent
// with send(MSG_NOSIGNAL), so a connection the server closed never raises SIGPIPE; replies are
// read through the context's reader.
//
// After any I/O failure, including a time-out while a reply is due, the connection is broken:
// every later use raises `ClosedError`, and its owner drops it.
//
// Each wait (connecting, a send, a receive) lasts at most the socket time-out and, while a call's
// deadline is set, ends by that deadline too (within kDeadlineSlack): the call's waits together
// stay within its time.
// Threading: one thread at a time (the pool and the subscriber/transaction owners ensure it).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Deadline.h"
#include "Protocol.h"
#include "redis/CommandClient.h"
#include "redis/ConnectionOptions.h"

namespace zorv::redis::detail {

class Connection {
public:
    // Connects and authenticates (AUTH, SELECT as the options ask). A connection that cannot be
    // made raises `IoError` (never `TimeoutError`) whose maybe_sent() is false; a refused AUTH or
    // SELECT raises `ReplyError` naming the server, the user or database and the server's text
    // (never the password). Connecting and the set-up's replies end by `deadline`, which stays set
    // (see set_deadline).
    explicit Connection(const ConnectionOptions& options, const Deadline& deadline = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues a command; flush() sends everything queued (several commands form a pipeline). A
    // flush that fails before its first byte left raises an `IoError` whose maybe_sent() is false.
    // Arguments of kReferencedArgument bytes or more are not copied but sent from the caller's
    // memory, which must stay valid until flush() returns.
    static constexpr std::size_t kReferencedArgument = 64 * 1024;
    [[gnu::hot]] void append(const Args& args);
    // `continuing`: more commands of an exchange whose replies are still being read (not a new
    // round trip for round_trips_on_this_thread).
    [[gnu::hot]] void flush(bool continuing = false);
    // The next reply, waiting at most the socket time-out; error replies are returned, not raised.
    ReplyPtr read_reply();
    // The same, except that a bulk string is not returned: one of at most bulk.capacity bytes is
    // received straight into bulk.destination (read from the socket there, not through the
    // context's reader, which then holds no copy), a longer one is read and dropped in chunks of
    // 16 KiB (a dropping target drops every one), and bulk.length is set to its length;
    // nullptr is returned for it. So a string costs no memory beyond its target, whatever its
    // length. Any other reply is returned as by read_reply(). Replies of a pipeline may follow one
    // another in any mix of the two reads.
    ReplyPtr read_reply(BulkTarget& bulk);
    // append + flush + read_reply.
    ReplyPtr command(const Args& args);
    ReplyPtr command(const Args& args, BulkTarget& bulk);
    // Every command appended, one flush, then one reply per command (error replies returned).
    // With `targets` (one per command), each reply is read as read_reply(targets[i]) reads it, and
    // commands are sent as their replies are read: two of them are awaited at once, more only while
    // their target capacity stays within kInFlightBytes, and beyond two those that fit go once at
    // most half of it is awaited.
    static constexpr std::size_t kInFlightBytes = CommandClient::kAwaitedBytes;
    std::vector<ReplyPtr> pipeline(const std::vector<Args>& commands, BulkTarget* targets = nullptr);
    // The same with targets chosen part way: the replies of the first `first` commands are read as
    // values, then place(those replies) gives the targets of the commands after them (place is
    // called once, also when no command follows the first ones). The first commands go out
    // together with the `window` commands after them (the caller bounds what their replies bring;
    // at least one when any follows, see CommandClient::read_each_into), the rest as replies are
    // read, as above. One flush begins it: one round trip.
    // When place gives nullptr, or raises, the replies of the commands already sent are read and
    // dropped (no memory held for them), no more are sent, and the replies after the first are
    // nullptr (or its exception is raised).
    std::vector<ReplyPtr> pipeline(const std::vector<Args>& commands, std::size_t first, std::size_t window,
                                   const Placement& place);
    // MULTI, the commands, EXEC, in one flush; their replies in that order as plain values (error
    // replies returned): MULTI's, one per command, then EXEC's. The replies are read without
    // hiredis reply objects. `asking`: ASKING goes first (a cluster node keeps its flag until EXEC);
    // its reply is not returned, and any but OK raises once every reply is read.
    [[gnu::hot]] std::vector<Reply> transaction(const Commands& commands, bool asking = false);
    // The reads of a connection that waits for pushes (a subscriber), straight into the caller's
    // memory. receive_pushes: at least one byte, waiting while the connection stays silent at most
    // the socket time-out (no limit when it is 0); empty when that ran out, and the connection
    // stays usable. Such a connection acknowledges received data delayed (TCP_QUICKACK off,
    // renewed as the kernel drops it after pauses), since it never answers. receive_arrived: what
    // has arrived, without waiting (0 when nothing). Either may run on another thread than the
    // one sending, never both at once.
    std::optional<std::size_t> receive_pushes(char* into, std::size_t size);
    std::size_t receive_arrived(char* into, std::size_t size);

    // Writes `bytes` (a few, a whole command) straight to the socket without waiting, bypassing
    // the output buffer: for another thread, while the owner is not sending (the caller keeps the
    // two apart). False when they did not all go.
    bool send_now(std::string_view bytes) const;

    // The deadline of the call that uses the connection from now on; none (the default) gives each
    // wait the whole socket time-out again.
    static constexpr std::chrono::milliseconds kDeadlineSlack{10};
    // Never raises: a socket whose wait cannot be restored leaves the connection broken.
    void set_deadline(const Deadline& deadline) noexcept;

    bool broken() const { return m_broken; }
    // For an idle connection: true when the server closed it (or sent something unasked), so it
    // must not be reused. Does not block.
    bool stale() const;

    const ConnectionOptions& options() const { return m_options; }
    const std::string& address() const { return m_address; }

private:
    enum class Failure { Io, Timeout, Closed };
    // Breaks the connection and raises; `maybe_sent` as IoError::maybe_sent().
    [[noreturn]] void fail(Failure failure, const std::string& what, bool maybe_sent = true);
    [[noreturn]] void fail_from_context(int saved_errno);
    // A command of the connection's set-up that must answer OK; `what` names it in a refusal.
    void handshake(const Args& args, const std::string& what);
    // Receives at least one byte into [into, into + size), waiting at most the socket time-out
    // (not at all with MSG_DONTWAIT in `flags`); empty when that passed first. A closed or failed
    // connection raises.
    std::optional<std::size_t> receive(char* into, std::size_t size, int flags = 0);
    // As receive, the time-out raised as a failure.
    [[gnu::hot]] std::size_t receive_some(char* into, std::size_t size);
    [[gnu::hot]] void ensure_usable() const;
    // Before a blocking send (SO_SNDTIMEO) or receive (SO_RCVTIMEO): shortens the socket's wait,
    // whose length is in `applied`, to what is left of the deadline; false when nothing is left.
    // The option is set again only once the wait would pass the deadline by more than
    // kDeadlineSlack, so a call sets it about once per kDeadlineSlack of waiting, if at all.
    [[gnu::hot]] bool bound_wait(int option, std::chrono::steady_clock::duration& applied);
    bool set_wait(int option, std::chrono::steady_clock::duration wait) noexcept;
    std::string no_reply() const;
    // Bytes of the replies to come into [into, into + size), at least one: those the reader
    // holds first, then the socket's (as receive_some).
    std::size_t fill(char* into, std::size_t size);
    // Returns the last bytes fill() gave that belong to later replies, in order, to the reader.
    void give_back(const char* bytes, std::size_t size);
    // Reads one reply into each of `replies`, as plain values.
    [[gnu::hot]] void read_replies(std::vector<Reply>& replies);
    // Reads `count` replies and keeps nothing of them; a failure is not raised (it breaks the
    // connection, which is then dropped).
    void drop_replies(std::size_t count) noexcept;

    struct ContextDeleter {
        void operator()(redisContext* context) const;
    };

    ConnectionOptions m_options;
    std::string m_address;
    std::unique_ptr<redisContext, ContextDeleter> m_context;
    std::string m_out;
    std::vector<ArgumentReference> m_referenced;  // large arguments of the queued commands
    std::atomic<bool> m_broken{false};  // also set by a subscriber's receiving thread
    std::chrono::steady_clock::time_point m_delayed_ack_renewed{};  // of a waiting connection
    Deadline m_deadline;
    std::chrono::steady_clock::duration m_send_wait;     // SO_SNDTIMEO now; zero: none
    std::chrono::steady_clock::duration m_receive_wait;  // SO_RCVTIMEO now; zero: none
};

}  // namespace zorv::redis::detail
