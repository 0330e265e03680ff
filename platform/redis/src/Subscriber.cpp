#include "redis/Subscriber.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Connection.h"
#include "Protocol.h"
#include "redis/Errors.h"

namespace zorv::redis {

namespace {

// Free room of a receiving buffer before each read: one read takes up to this much.
constexpr std::size_t kReceiveRoom = 64 * 1024;
// A buffer that grew past this for a large reply is given back once it has been handed over.
constexpr std::size_t kKeptCapacity = 1024 * 1024;
// One drain() takes at most about this much, so that a flood never keeps consume() waiting long.
constexpr std::size_t kDrainedAtMost = 4 * 1024 * 1024;

// Received bytes. The memory does not move when the object is moved or swapped, so views of it
// stay valid.
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::uint64_t dropped_before = 0;  // messages lost just before these bytes

    // At least `room` free bytes at the end.
    void make_room(std::size_t room) {
        if (capacity - size >= room) return;
        const std::size_t wanted = std::max(size + room, capacity * 2);
        std::unique_ptr<char[]> grown(new char[wanted]);
        if (size > 0) std::memcpy(grown.get(), data.get(), size);
        data = std::move(grown);
        capacity = wanted;
    }
    std::string_view view() const { return std::string_view(data.get(), size); }
};

using Push = detail::PubSubPush;
using Parsed = detail::ParsedReply::State;

}  // namespace

struct Subscriber::State {
    std::unique_ptr<detail::Connection> connection;
    // A wake-up: while consume() waits in the connection's read, wake() sends a PING, whose
    // answer ends the wait (and is then passed over); otherwise the next wait does not begin.
    // Under `send_mutex`, which also keeps wake()'s PING and subscribe()'s commands apart.
    std::mutex send_mutex;
    bool waiting = false;
    bool wake_pending = false;
    MessageCallback callback;
    DropCallback drop_callback;
    SubscribedCallback subscribed_callback;
    std::string channel;  // the channel of the message being handed over, its storage reused

    // consume()'s own: the bytes whose replies it hands over, one per call, read once.
    Bytes batch;
    std::vector<Push> replies;  // views of `batch`
    std::size_t next = 0;

    // Shared with drain() under `mutex`.
    std::mutex mutex;
    std::condition_variable receiving_done;
    bool receiving = false;  // consume() or drain() reads the connection (and owns `stream`)
    Bytes stream;            // received, not yet handed over: whole replies and the start of the next
    std::deque<Bytes> queue;  // whole replies taken by drain(), oldest first
    std::size_t queued_bytes = 0;
    std::size_t queue_limit = kDefaultQueueLimit;
    std::exception_ptr failure;  // met by drain(), raised by consume() once the queue is empty
    std::uint64_t dropped_last = 0;  // dropped after the last queued block
    std::atomic<std::uint64_t> receptions{0};
    std::atomic<std::uint64_t> dropped{0};

    // The length of the whole replies at the start of `bytes`; with `read`, the replies are
    // appended there. A malformed stream raises.
    std::size_t WholeReplies(std::string_view bytes, std::vector<Push>* read = nullptr) const {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const Push push = detail::parse_pubsub_push(bytes.substr(at));
            if (push.state == Parsed::Incomplete) break;
            if (push.state == Parsed::Malformed) Malformed();
            if (read) read->push_back(push);
            at += push.size;
        }
        return at;
    }
    // Under `mutex`: queues a block, the messages dropped since the last queued block reported
    // before it.
    void Queue(Bytes block) {
        block.dropped_before = std::exchange(dropped_last, 0);
        queued_bytes += block.size;
        queue.push_back(std::move(block));
    }
    // Under `mutex`, for a block that does not fit: its messages are dropped and counted; every
    // other reply (a subscribe confirmation, an error) is queued all the same, in a small block of
    // its own bytes with the drops before it, so that none is lost.
    void DropMessages(const Bytes& block) {
        std::vector<Push> replies;
        WholeReplies(block.view(), &replies);
        std::uint64_t count = 0;
        Bytes kept;
        std::size_t at = 0;
        for (const Push& push : replies) {
            if (push.kind == Push::Kind::Message) {
                if (kept.size > 0) Queue(std::exchange(kept, Bytes{}));
                ++count;
                ++dropped_last;
            } else {
                kept.make_room(push.size);
                std::memcpy(kept.data.get() + kept.size, block.data.get() + at, push.size);
                kept.size += push.size;
            }
            at += push.size;
        }
        if (kept.size > 0) Queue(std::move(kept));
        dropped.fetch_add(count, std::memory_order_relaxed);
    }
    [[noreturn]] void Malformed() const {
        throw IoError("Redis subscriber on " + connection->address() + ": malformed publish/subscribe reply");
    }

    // For consume(), which holds views of them: moves the first `whole` bytes of `stream` (whole
    // replies) into `into` without copying them; the rest stays in `stream`, which takes over the
    // buffer `into` held (unless it grew large for a large reply).
    void TakeWholeReplies(std::size_t whole, Bytes& into) {
        Bytes rest = std::move(into);
        if (rest.capacity > kKeptCapacity) rest = Bytes{};
        const std::size_t left = stream.size - whole;
        rest.size = 0;
        rest.dropped_before = 0;
        rest.make_room(left + kReceiveRoom);
        if (left > 0) std::memcpy(rest.data.get(), stream.data.get() + whole, left);
        rest.size = left;
        into = std::move(stream);
        into.size = whole;
        stream = std::move(rest);
    }

    // For the queue: a copy of the first `whole` bytes of `stream` (whole replies) in a buffer of
    // their size, so that a block costs the queue what it holds. The rest moves to the front of
    // `stream`, whose buffer is kept for the next reads (unless it grew large for a large reply).
    Bytes CutWholeReplies(std::size_t whole) {
        Bytes block;
        block.make_room(whole);
        std::memcpy(block.data.get(), stream.data.get(), whole);
        block.size = whole;
        const std::size_t left = stream.size - whole;
        if (stream.capacity > kKeptCapacity) {
            Bytes rest;
            rest.make_room(left + kReceiveRoom);
            if (left > 0) std::memcpy(rest.data.get(), stream.data.get() + whole, left);
            rest.size = left;
            stream = std::move(rest);
        } else {
            if (left > 0) std::memmove(stream.data.get(), stream.data.get() + whole, left);
            stream.size = left;
        }
        return block;
    }

    // The next bytes for consume(): queued ones, else what the connection brings within the socket
    // time-out (false when nothing whole came). A drop after the last queued block comes as an
    // empty batch.
    bool Refill() {
        replies.clear();
        next = 0;
        std::unique_lock<std::mutex> lock(mutex);
        receiving_done.wait(lock, [this] { return !receiving; });
        if (!queue.empty()) {
            queued_bytes -= queue.front().size;
            batch = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            WholeReplies(batch.view(), &replies);
            return true;
        }
        if (dropped_last > 0) {
            batch.size = 0;
            batch.dropped_before = std::exchange(dropped_last, 0);
            return true;
        }
        if (failure) std::rethrow_exception(failure);
        receiving = true;
        lock.unlock();
        std::size_t whole = 0;
        try {
            // Until a whole reply is there: the rest of a long one may take several reads.
            while (whole == 0) {
                if (!BeginWait()) break;  // woken
                stream.make_room(kReceiveRoom);
                std::optional<std::size_t> received;
                try {
                    received =
                        connection->receive_pushes(stream.data.get() + stream.size, stream.capacity - stream.size);
                } catch (...) {
                    EndWait();
                    throw;
                }
                EndWait();
                if (!received) break;
                stream.size += *received;
                replies.clear();
                whole = WholeReplies(stream.view(), &replies);
            }
            // The replies stay views of the same memory, now `batch`'s.
            if (whole > 0) TakeWholeReplies(whole, batch);
        } catch (...) {
            Received();
            throw;
        }
        Received();
        return whole > 0;
    }
    // False when a wake-up is due: then the wait does not begin.
    bool BeginWait() {
        std::lock_guard<std::mutex> lock(send_mutex);
        if (std::exchange(wake_pending, false)) return false;
        waiting = true;
        return true;
    }
    void EndWait() {
        std::lock_guard<std::mutex> lock(send_mutex);
        waiting = false;
    }
    void Received() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            receiving = false;
        }
        receptions.fetch_add(1, std::memory_order_relaxed);
        receiving_done.notify_all();
    }
};

Subscriber::Subscriber(std::unique_ptr<detail::Connection> connection) : m_state(std::make_unique<State>()) {
    m_state->connection = std::move(connection);
}
Subscriber::Subscriber(Subscriber&&) noexcept = default;
Subscriber& Subscriber::operator=(Subscriber&&) noexcept = default;
Subscriber::~Subscriber() = default;

void Subscriber::on_message(MessageCallback callback) { m_state->callback = std::move(callback); }
void Subscriber::on_dropped(DropCallback callback) { m_state->drop_callback = std::move(callback); }
void Subscriber::on_subscribed(SubscribedCallback callback) { m_state->subscribed_callback = std::move(callback); }

void Subscriber::subscribe(std::string_view channel) {
    std::lock_guard<std::mutex> lock(m_state->send_mutex);
    m_state->connection->append({"SUBSCRIBE", channel});
    m_state->connection->flush();
}

void Subscriber::unsubscribe(std::string_view channel) {
    std::lock_guard<std::mutex> lock(m_state->send_mutex);
    m_state->connection->append({"UNSUBSCRIBE", channel});
    m_state->connection->flush();
}

void Subscriber::consume() {
    State& state = *m_state;
    if (state.next >= state.replies.size() && state.batch.dropped_before == 0) {
        if (!state.Refill())
            throw TimeoutError("Redis subscriber on " + state.connection->address() + ": no reply within " +
                               std::to_string(state.connection->options().socket_timeout.count()) + " ms",
                               state.connection->address());
    }
    if (const std::uint64_t lost = std::exchange(state.batch.dropped_before, 0)) {
        if (state.drop_callback) state.drop_callback(lost);
        if (state.replies.empty()) return;
    }
    const Push& push = state.replies[state.next++];
    if (push.kind == Push::Kind::Error) throw ReplyError(std::string(push.text));
    if (push.kind == Push::Kind::Message && state.callback) {
        state.channel.assign(push.channel);
        state.callback(state.channel, push.text);
    } else if (push.kind == Push::Kind::Subscribed && state.subscribed_callback) {
        state.channel.assign(push.channel);
        state.subscribed_callback(state.channel);
    }
}

std::size_t Subscriber::drain() {
    State& state = *m_state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.receiving || state.failure) return 0;
        state.receiving = true;
    }
    std::size_t taken = 0;
    std::vector<Bytes> whole_replies;
    std::exception_ptr failure;
    // The whole replies received so far become a block of the queue.
    auto cut = [&] {
        const std::size_t whole = state.WholeReplies(state.stream.view());
        if (whole > 0) whole_replies.push_back(state.CutWholeReplies(whole));
    };
    try {
        for (std::size_t received = 1; received > 0 && taken < kDrainedAtMost;) {
            state.stream.make_room(kReceiveRoom);
            received = state.connection->receive_arrived(state.stream.data.get() + state.stream.size,
                                                         state.stream.capacity - state.stream.size);
            state.stream.size += received;
            taken += received;
            if (state.stream.size >= kReceiveRoom * 8) cut();
        }
        cut();
    } catch (...) {
        failure = std::current_exception();
        try {
            cut();
        } catch (...) {
            // A malformed stream after a failed connection: what came whole before it went.
        }
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (Bytes& block : whole_replies) {
            if (state.queued_bytes + block.size > state.queue_limit)
                state.DropMessages(block);
            else
                state.Queue(std::move(block));
        }
        state.failure = failure;
        state.receiving = false;
    }
    state.receiving_done.notify_all();
    return taken;
}

void Subscriber::wake() {
    State& state = *m_state;
    std::lock_guard<std::mutex> lock(state.send_mutex);
    // A PING that does not go (a full socket) leaves the wait to end by itself.
    if (!state.waiting || !state.connection->send_now("PING\r\n")) state.wake_pending = true;
}

std::uint64_t Subscriber::receptions() const { return m_state->receptions.load(std::memory_order_relaxed); }
std::uint64_t Subscriber::dropped() const { return m_state->dropped.load(std::memory_order_relaxed); }

void Subscriber::set_queue_limit(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->queue_limit = bytes;
}

}  // namespace zorv::redis
