#include "Connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "redis/Errors.h"

namespace zorv::redis::detail {
namespace {

// Output buffers that grew past this for one large command are released after sending, so idle
// pooled connections do not keep the memory of the largest value ever written.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;
// Parts of one gathered write at most (the system's limit is 1024).
constexpr std::size_t kMaxGatheredParts = 1024;
// The first bytes of a reply received straight into the caller's memory are read here; the rest
// goes there directly.
constexpr std::size_t kHeadBuffer = 4096;
// How often a waiting connection turns the immediate acknowledgement of received data off again
// (the kernel turns it back on after a pause in the data).
constexpr std::chrono::milliseconds kDelayedAckRenewal{20};
// Bytes taken by one receive of a transaction's replies, or of a string read and dropped.
constexpr std::size_t kReceiveChunk = 16 * 1024;

// Exchanges this thread began (see round_trips_on_this_thread).
thread_local std::uint64_t t_round_trips = 0;

timeval to_timeval(std::chrono::microseconds us) {
    return timeval{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
}

}  // namespace

void Connection::ContextDeleter::operator()(redisContext* context) const { redisFree(context); }

Connection::Connection(const ConnectionOptions& options, const Deadline& deadline)
    : m_options(options),
      m_address(options.address()),
      m_send_wait(options.socket_timeout),
      m_receive_wait(options.socket_timeout) {
    std::chrono::microseconds connect_timeout = options.connect_timeout;
    if (deadline.limited()) {
        // At least 1 µs: a zero time-out would not limit the wait at all.
        const auto left = std::max(std::chrono::ceil<std::chrono::microseconds>(deadline.left()),
                                   std::chrono::microseconds(1));
        if (deadline.passed())
            fail(Failure::Io, "cannot connect: the time-out of " + std::to_string(deadline.budget().count()) +
                                  " ms ran out first", false);
        if (connect_timeout.count() == 0 || left < connect_timeout) connect_timeout = left;
    }
    redisContext* context = connect_timeout.count() > 0
                                ? redisConnectWithTimeout(options.host.c_str(), options.port,
                                                          to_timeval(connect_timeout))
                                : redisConnect(options.host.c_str(), options.port);
    if (context == nullptr) throw Error("Redis connection to " + m_address + ": cannot allocate a context");
    m_context.reset(context);
    if (context->err) fail(Failure::Io, std::string("cannot connect: ") + context->errstr, false);
    // The socket time-out bounds blocking sends and reads (hiredis sets SO_SNDTIMEO/SO_RCVTIMEO).
    if (options.socket_timeout.count() > 0 && redisSetTimeout(context, to_timeval(options.socket_timeout)) != REDIS_OK)
        fail(Failure::Io, std::string("cannot set the socket time-out: ") + context->errstr, false);
    if (options.keep_alive && redisEnableKeepAlive(context) != REDIS_OK)
        fail(Failure::Io, std::string("cannot enable keep-alive: ") + context->errstr, false);
    m_deadline = deadline;
    try {
        if (options.user != "default" || !options.password.empty())
            handshake({"AUTH", options.user, options.password}, "login as user \"" + options.user + "\"");
        if (options.db != 0) handshake({"SELECT", std::to_string(options.db)}, "database " + std::to_string(options.db));
    } catch (const IoError& e) {
        throw IoError(e.what(), false);  // the caller's command was never sent
    }
}

void Connection::handshake(const Args& args, const std::string& what) {
    ReplyPtr reply = command(args);
    try {
        expect_status(*reply, "OK");
    } catch (const ReplyError& e) {
        // Names the server and the user; the server's text never repeats the password.
        throw ReplyError("Redis connection to " + m_address + ": " + what + " refused: " + e.what());
    }
}

Connection::~Connection() = default;

void Connection::set_deadline(const Deadline& deadline) noexcept {
    m_deadline = deadline;
    if (deadline.limited() || m_broken) return;
    // The next call's waits get the whole socket time-out again; a socket that refuses is dropped.
    const std::chrono::steady_clock::duration configured = m_options.socket_timeout;
    if ((m_send_wait != configured && !set_wait(SO_SNDTIMEO, configured)) ||
        (m_receive_wait != configured && !set_wait(SO_RCVTIMEO, configured)))
        m_broken = true;
    m_send_wait = configured;
    m_receive_wait = configured;
}

bool Connection::bound_wait(int option, std::chrono::steady_clock::duration& applied) {
    if (!m_deadline.limited()) return true;
    const auto left = m_deadline.left();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    if (applied != std::chrono::steady_clock::duration::zero() && applied <= left + kDeadlineSlack) return true;
    if (!set_wait(option, left))
        fail(Failure::Io, std::string("cannot set the socket time-out: ") + std::strerror(errno));
    applied = left;
    return true;
}

bool Connection::set_wait(int option, std::chrono::steady_clock::duration wait) noexcept {
    // Rounded up: a positive wait must not become zero, which would not limit it at all.
    const timeval limit = to_timeval(std::chrono::ceil<std::chrono::microseconds>(wait));
    return ::setsockopt(m_context->fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

std::string Connection::no_reply() const {
    return "no reply within " + std::to_string(m_options.socket_timeout.count()) + " ms";
}

void Connection::append(const Args& args) { encode_command(args, m_out, kReferencedArgument, m_referenced); }

void Connection::flush(bool continuing) {
    ensure_usable();
    if (!continuing) ++t_round_trips;
    // The queued bytes with the large arguments in their places, as one gathered write. Without
    // large arguments (every everyday command) the single part needs no heap.
    boost::container::small_vector<iovec, 1> parts;
    parts.reserve(2 * m_referenced.size() + 1);
    std::size_t position = 0;
    for (const ArgumentReference& reference : m_referenced) {
        parts.push_back({m_out.data() + position, reference.offset - position});
        parts.push_back({const_cast<char*>(reference.bytes.data()), reference.bytes.size()});
        position = reference.offset;
    }
    parts.push_back({m_out.data() + position, m_out.size() - position});
    m_referenced.clear();
    bool sent_any = false;  // until the first byte leaves, a failure means the server saw nothing
    std::size_t first = 0;
    while (first < parts.size()) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = &parts[first];
        message.msg_iovlen = std::min<std::size_t>(parts.size() - first, kMaxGatheredParts);
        const bool may_wait = bound_wait(SO_SNDTIMEO, m_send_wait);
        ssize_t n = may_wait ? ::sendmsg(m_context->fd, &message, MSG_NOSIGNAL) : -1;
        if (n < 0) {
            int error = may_wait ? errno : EAGAIN;
            if (error == EINTR) continue;
            m_out.clear();
            if (error == EAGAIN || error == EWOULDBLOCK)
                fail(Failure::Timeout,
                     "sending made no progress within " + std::to_string(m_options.socket_timeout.count()) + " ms",
                     sent_any);
            fail(error == EPIPE || error == ECONNRESET ? Failure::Closed : Failure::Io,
                 std::string("sending failed: ") + std::strerror(error), sent_any);
        }
        sent_any = sent_any || n > 0;
        // Skip what was sent: whole parts, then the start of the part it stopped in.
        auto left = static_cast<std::size_t>(n);
        while (left > 0 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    m_out.clear();
    if (m_out.capacity() > kKeptBufferCapacity) std::string().swap(m_out);
}

ReplyPtr Connection::read_reply() {
    ensure_usable();
    // As redisGetReply reads (the output buffer of the context stays empty), each read bounded.
    void* reply = nullptr;
    for (;;) {
        if (redisGetReplyFromReader(m_context.get(), &reply) != REDIS_OK) fail_from_context(errno);
        if (reply != nullptr) return ReplyPtr(static_cast<redisReply*>(reply));
        if (!bound_wait(SO_RCVTIMEO, m_receive_wait)) fail(Failure::Timeout, no_reply());
        if (redisBufferRead(m_context.get()) != REDIS_OK) fail_from_context(errno);
    }
}

ReplyPtr Connection::read_reply(BulkTarget& bulk) {
    ensure_usable();
    // A reply the reader has begun to parse is the reader's to finish.
    if (m_context->reader->ridx != -1) return read_reply();
    char head[kHeadBuffer];
    std::size_t have = 0;
    BulkHeader header;
    while (header.state == BulkHeader::State::Incomplete && have < sizeof head) {
        have += fill(head + have, sizeof head - have);
        header = parse_bulk_header(std::string_view(head, have));
    }
    if (header.state != BulkHeader::State::Bulk) {
        give_back(head, have);
        return read_reply();
    }
    // The string's bytes that came with the header, then the rest straight into the destination.
    // A string longer than its place is read and dropped a chunk at a time: the server decides
    // its length, and whatever it holds must not become this process's memory.
    const std::size_t after_header = have - header.header_size;
    const std::size_t early = std::min(after_header, header.length);
    if (bulk.drops() || header.length > bulk.capacity) {
        char sink[kReceiveChunk];
        for (std::size_t received = early; received < header.length;)
            received += fill(sink, std::min(sizeof sink, header.length - received));
    } else {
        if (early > 0) std::memcpy(bulk.destination, head + header.header_size, early);
        for (std::size_t received = early; received < header.length;)
            received += fill(bulk.destination + received, header.length - received);
    }
    // Its closing "\r\n": what came with the header, then the rest.
    char ending[2];
    std::size_t ending_have = std::min<std::size_t>(after_header - early, 2);
    std::memcpy(ending, head + header.header_size + early, ending_have);
    while (ending_have < 2) ending_have += fill(ending + ending_have, 2 - ending_have);
    if (ending[0] != '\r' || ending[1] != '\n') fail(Failure::Io, "a bulk string reply does not end in CRLF");
    const std::size_t used = header.header_size + early + std::min<std::size_t>(after_header - early, 2);
    give_back(head + used, have - used);
    bulk.length = header.length;
    return nullptr;
}

std::size_t Connection::fill(char* into, std::size_t size) {
    redisReader& reader = *m_context->reader;
    if (reader.pos == reader.len) return receive_some(into, size);
    const std::size_t taken = std::min(size, reader.len - reader.pos);
    std::memcpy(into, reader.buf + reader.pos, taken);
    reader.pos += taken;
    return taken;
}

void Connection::give_back(const char* bytes, std::size_t size) {
    if (size == 0) return;
    redisReader& reader = *m_context->reader;
    // While the reader still holds bytes, fill() took everything from it, these last: un-take them.
    // Once it is drained they came (at least in part) from the socket and follow what it held.
    if (reader.pos < reader.len) {
        reader.pos -= size;
        return;
    }
    if (redisReaderFeed(&reader, bytes, size) != REDIS_OK) fail(Failure::Io, "cannot buffer a reply");
}

std::optional<std::size_t> Connection::receive(char* into, std::size_t size, int flags) {
    for (;;) {
        if ((flags & MSG_DONTWAIT) == 0 && !bound_wait(SO_RCVTIMEO, m_receive_wait)) return std::nullopt;
        const ssize_t n = ::recv(m_context->fd, into, size, flags);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) fail(Failure::Closed, "closed by the server");
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;
        if (error == ECONNRESET) fail(Failure::Closed, "reset by the server");
        fail(Failure::Io, std::string("receiving failed: ") + std::strerror(error));
    }
}

std::size_t Connection::receive_some(char* into, std::size_t size) {
    if (const auto received = receive(into, size)) return *received;
    fail(Failure::Timeout, no_reply());
}

ReplyPtr Connection::command(const Args& args) {
    append(args);
    flush();
    return read_reply();
}

ReplyPtr Connection::command(const Args& args, BulkTarget& bulk) {
    append(args);
    flush();
    return read_reply(bulk);
}

std::vector<ReplyPtr> Connection::pipeline(const std::vector<Args>& commands, BulkTarget* targets) {
    if (!targets) return pipeline(commands, commands.size(), 0, nullptr);
    return pipeline(commands, 0, 0, [targets](std::vector<ReplyPtr>&) { return targets; });
}

std::vector<ReplyPtr> Connection::pipeline(const std::vector<Args>& commands, std::size_t first, std::size_t window,
                                           const Placement& place) {
    // Commands whose replies go into targets are sent as earlier replies are read: two at least are
    // awaited, so the server always has the next one, and beyond that no more than kInFlightBytes
    // of them. So the server never holds a whole large value in its output buffer (it would
    // allocate and fill that much before sending), and the connection never waits idle between
    // them. The first commands count nothing: they all go at once, with the window. Once two are
    // awaited, more go only when half the bytes awaited have come: every send is a system call
    // and, on loopback, the server's receiving on this thread, which a send per reply would pay
    // for every value.
    const std::size_t count = commands.size();
    std::vector<ReplyPtr> replies;
    replies.reserve(count);
    BulkTarget* targets = nullptr;
    bool placed = !place;  // place runs once the first replies are in, also when no command follows
    std::size_t sent = 0;
    std::size_t in_flight = 0;  // target capacity of the placed commands sent and not read yet
    auto send_more = [&] {
        const std::size_t read = replies.size();
        if (targets && sent >= std::max(read, first) + 2 && in_flight > kInFlightBytes / 2) return;
        const bool continuing = sent > read;
        const std::size_t begun = sent;
        const std::size_t last = placed ? (targets ? count : first) : std::min(count, first + window);
        while (sent < last) {
            if (targets && sent >= first) {
                const std::size_t bytes = targets[sent - first].capacity;
                if (sent >= std::max(read, first) + 2 && in_flight + bytes > kInFlightBytes) break;
                in_flight += bytes;
            }
            append(commands[sent++]);
        }
        if (sent > begun) flush(continuing);
    };
    auto place_targets = [&] {
        placed = true;
        try {
            targets = place(replies);
        } catch (...) {
            drop_replies(sent - replies.size());
            throw;
        }
        for (std::size_t i = first; targets && i < sent; ++i) in_flight += targets[i - first].capacity;
    };
    if (!placed && first == 0) place_targets();
    send_more();
    while (replies.size() < count) {
        const std::size_t i = replies.size();
        if (i == first && !placed) place_targets();
        if (i >= first && !targets) {
            drop_replies(sent - i);
            break;
        }
        if (i < first) {
            replies.push_back(read_reply());
        } else {
            replies.push_back(read_reply(targets[i - first]));
            in_flight -= targets[i - first].capacity;
        }
        if (sent < count) send_more();
    }
    if (!placed) place_targets();  // no command follows the first ones
    replies.resize(count);
    return replies;
}

void Connection::drop_replies(std::size_t count) noexcept {
    try {
        for (; count > 0; --count) {
            BulkTarget sink = BulkTarget::dropping();
            read_reply(sink);
        }
    } catch (...) {
        m_broken = true;  // out of step: its owner drops it
    }
}

std::vector<Reply> Connection::transaction(const Commands& commands, bool asking) {
    // ASKING, MULTI and EXEC are the same bytes every time.
    static constexpr std::string_view kAsking = "*1\r\n$6\r\nASKING\r\n";
    static constexpr std::string_view kMulti = "*1\r\n$5\r\nMULTI\r\n";
    static constexpr std::string_view kExec = "*1\r\n$4\r\nEXEC\r\n";
    if (asking) m_out.append(kAsking);
    m_out.append(kMulti);
    for (const Args& args : commands) append(args);
    m_out.append(kExec);
    flush();
    std::vector<Reply> replies(commands.size() + 2 + (asking ? 1 : 0));
    read_replies(replies);
    if (asking) {
        expect_status(replies.front(), "OK");
        replies.erase(replies.begin());
    }
    return replies;
}

void Connection::read_replies(std::vector<Reply>& replies) {
    redisReader& reader = *m_context->reader;
    // Bytes of an earlier reply already buffered (never the case on a command connection): the
    // reader keeps the order.
    if (reader.pos != reader.len || reader.ridx != -1) {
        for (Reply& reply : replies) reply = to_reply(*read_reply());
        return;
    }
    char chunk[kReceiveChunk];
    std::string gathered;  // the bytes not parsed yet, once one receive did not bring every reply
    std::string_view bytes(chunk, receive_some(chunk, sizeof chunk));
    std::size_t at = 0;
    for (std::size_t done = 0; done < replies.size();) {
        const ParsedReply parsed = parse_reply(bytes.substr(at), replies[done]);
        if (parsed.state == ParsedReply::State::Complete) {
            at += parsed.size;
            ++done;
            continue;
        }
        if (parsed.state == ParsedReply::State::Malformed) fail(Failure::Io, "a reply is not valid RESP2");
        if (bytes.data() == chunk)
            gathered.assign(chunk + at, bytes.size() - at);
        else
            gathered.erase(0, at);
        at = 0;
        gathered.append(chunk, receive_some(chunk, sizeof chunk));
        bytes = gathered;
    }
    if (at < bytes.size() && redisReaderFeed(&reader, bytes.data() + at, bytes.size() - at) != REDIS_OK)
        fail(Failure::Io, "cannot buffer a reply");
}

std::optional<std::size_t> Connection::receive_pushes(char* into, std::size_t size) {
    ensure_usable();
    // The socket's receive time-out (SO_RCVTIMEO, set from the socket time-out) bounds the wait,
    // so a wake-up costs this one call and no poll.
    // This side never answers pushes, so the kernel acknowledges every received segment at once,
    // on this thread before recv returns: about a fifth of the cost of a message. With delayed
    // acknowledgement it acknowledges about every second segment, some of them in the sender's
    // context, or after a short delay; data flow and window updates are unaffected.
    const auto now = std::chrono::steady_clock::now();
    if (now - m_delayed_ack_renewed >= kDelayedAckRenewal) {
        const int off = 0;
        (void)::setsockopt(m_context->fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);  // a hint only
        m_delayed_ack_renewed = now;
    }
    return receive(into, size);
}

std::size_t Connection::receive_arrived(char* into, std::size_t size) {
    ensure_usable();
    return receive(into, size, MSG_DONTWAIT).value_or(0);
}

bool Connection::send_now(std::string_view bytes) const {
    if (m_broken) return false;
    const ssize_t sent = ::send(m_context->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent == static_cast<ssize_t>(bytes.size());
}

bool Connection::stale() const {
    if (m_broken) return true;
    pollfd entry{m_context->fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) != 0;
}

void Connection::ensure_usable() const {
    if (m_broken)
        throw ClosedError("Redis connection to " + m_address + ": no longer usable after an earlier error", false);
}

void Connection::fail(Failure failure, const std::string& what, bool maybe_sent) {
    m_broken = true;
    std::string message = "Redis connection to " + m_address + ": " + what;
    switch (failure) {
        case Failure::Timeout: throw TimeoutError(message, m_address, maybe_sent);
        case Failure::Closed: throw ClosedError(message, maybe_sent);
        case Failure::Io: break;
    }
    throw IoError(message, maybe_sent);
}

void Connection::fail_from_context(int saved_errno) {
    const redisContext& context = *m_context;
    if (context.err == REDIS_ERR_EOF) fail(Failure::Closed, "closed by the server");
    if (context.err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK))
        fail(Failure::Timeout, no_reply());
    if (context.err == REDIS_ERR_IO && saved_errno == ECONNRESET) fail(Failure::Closed, "reset by the server");
    fail(Failure::Io, context.errstr[0] != '\0' ? context.errstr : "unknown I/O error");
}

}  // namespace zorv::redis::detail

namespace zorv::redis {

std::uint64_t round_trips_on_this_thread() { return detail::t_round_trips; }

}  // namespace zorv::redis
