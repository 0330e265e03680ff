#pragma once
// The join of one listener to the events of a data point: from the moment Subscribe begins to add
// it until it takes the events live with the data point's other listeners, or leaves.
//
// Every event of the data point from the join's beginning is kept for the listener. A round of the
// join reads the record together with a barrier, a marker message on the subscriber connection:
//   - in one step (the store also carries the announcements, and every write stores its record and
//     its announcement in one step too), the events kept before the barrier's message are writes
//     the read includes: they go; the rest are later writes;
//   - in two steps (the store and the publish/subscribe server apart; a writer, too, stores and
//     then announces), the barrier only tells that every announcement published before the read
//     ended has arrived. The read value's own announcement, recognised by the write's identity
//     (QevVimoWriteId), parts the value messages: up to it they are writes the read includes.
//     When it has not come by the barrier, either it came before the join began (the value
//     messages kept are later writes) or it is still on its way (those before the barrier are
//     earlier ones). A recheck tells, when there are such messages: a second read behind a second
//     barrier. Finding the same write, nothing was written since: they are earlier writes.
//     Finding another, the writer moved on, so it announced the first one before the second read:
//     by the second barrier it has come (up to it the messages go) or it came before the join
//     (none go). A read value whose announcement may still come is guarded against: the first
//     value message that is that write is dropped, kept or live (a guard outlives later rounds,
//     whose values are newer). Other events are kept either way.
// Once the round's outcome is known and Subscribe is done with the listener, the kept events are
// handed over in order, then the listener goes live. Subscribe's round's value is Subscribe's
// answer (or, unanswered, the listener's baseline); a later round's value is handed over first,
// unless it is the value the listener was last handed.
//
// Messages lost while joining (the subscriber lost and back, messages dropped, the barrier passed
// without its message) or kept events that pass the limit tell nothing about order any more: the
// kept events go and a later round is due, run once Subscribe is done with the listener. A
// Subscribe round whose read fails tells nothing either: the listener then takes every event kept
// since the join began, unless some were dropped (a later round is then due). A later round or a
// recheck that fails is due again. A catch-up that passes while joining is not handed over (its
// read may be older than the round's): once live, the listener is owed one.
//
// The hand-over is held by one thread at a time, so the listener's calls never overlap: the one
// whose input completes the join (`Step::hand_over`), which then asks NextStep() what to do until
// it is told to stop. A thread other than the subscription thread hands over only what was kept
// when its round's read ended, and leaves the rest to the subscription thread, which keeps nothing
// new while it hands over: a writer faster than the listener holds no caller.
//
// No I/O, no lock, no time: the owner feeds the inputs under its own mutex, runs the rounds it is
// asked for (DueRound) and calls the listener without the mutex. Payload is what the owner needs
// to hand an event over.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "qevVimoWriteId.h"

namespace zorv::vimo {

template <class Payload>
class QevVimoJoin {
public:
    // What the join waits on.
    enum class State {
        Reading,          // the round's read (its barrier may have arrived already)
        AwaitingBarrier,  // the barrier's message, the read having ended
        AwaitingRecheck,  // a recheck (two steps: where the read value's announcement is)
        AwaitingRound,    // a later round: the order was lost
        HandingOver,      // Subscribe to be done with the listener, then the hand-over of what is kept
        Live,             // nothing: the listener takes the events live
        Left,             // nothing: the listener left
    };
    // Subscribe's round, a later one (after the order was lost), or a recheck.
    enum class Round { Subscribe, Later, Recheck };

    // What the owner does after an input.
    struct Step {
        bool hand_over = false;  // this thread now holds the hand-over: ask NextStep() until it ends
        bool round_due = false;  // ask for the round DueRound() names, on the catch-up thread
    };

    // What the holder of the hand-over does next.
    struct Next {
        enum class Action {
            Hand,                          // hand `event` to the listener, then ask again
            ContinueOnSubscriptionThread,  // ask again from the subscription thread (the hand-over stays held)
            GoLive,                        // the listener takes the events live from here: it is done
            Stop,                          // the join is not ready (or left): the hand-over is free again
        };
        Action action = Action::Stop;
        std::optional<Payload> event;
        // GoLive: what the listener was last handed (empty: nothing known), the writes whose
        // announcements are still to be dropped, and whether a catch-up is owed.
        std::optional<QevVimoWriteId> last;
        std::vector<QevVimoWriteId> guards;
        bool catch_up_due = false;
    };

    // `kept_limit`: bytes of kept events beyond which the order is given up.
    explicit QevVimoJoin(size_t kept_limit) : m_kept_limit(kept_limit) {}

    State state() const { return m_state; }
    // The round to run now (on the catch-up thread), if any.
    std::optional<Round> DueRound() const {
        if (m_state == State::AwaitingRecheck) return Round::Recheck;
        if (m_state == State::AwaitingRound && m_released) return Round::Later;
        return std::nullopt;
    }

    // --- Events of the data point, in the order the subscription thread sees them.

    // A value or notification message of the write `id`, of `bytes` in size.
    Step KeepValue(const QevVimoWriteId& id, Payload payload, size_t bytes) {
        return Keep(Kept{Kind::Value, id, std::move(payload), bytes, 0});
    }
    // Any other event (metadata changed or modified, a data point deleted).
    Step KeepOther(Payload payload, size_t bytes) { return Keep(Kept{Kind::Other, {}, std::move(payload), bytes, 0}); }
    // A catch-up of the data point's listeners was handed over.
    void CatchUpPassed() {
        if (Joining()) m_catch_up_due = true;
    }
    // Messages were lost (also when the barrier of the round passes without its message).
    Step MessagesLost() { return Joining() && m_state != State::AwaitingRound ? LoseOrder() : Step{}; }

    // --- The round, in the order of its thread.

    // Before its barrier is made (again, when the read must start over): the round's number, which
    // its other inputs name; 0 when that round is not due (any more): the owner then reads nothing.
    uint64_t StartRound(Round kind) {
        const bool restart = m_state == State::Reading && m_kind == kind;
        if (!Joining() || (kind != Round::Subscribe && !restart && DueRound() != kind)) return 0;
        ++m_round;
        m_kind = kind;
        if (kind == Round::Subscribe) m_first_round = m_round;
        if (kind != Round::Recheck) m_round_value.reset();
        m_state = State::Reading;
        m_barrier_seq.reset();
        return m_round;
    }
    // The read ended with the write `read`, in one step or two, with a barrier or without one (a
    // provider that hands messages over as they are published: the read stands for the barrier).
    // A later round hands `round_value` (the value read) over first.
    Step ReadEnded(uint64_t round, const QevVimoWriteId& read, bool two_steps, bool barrier, Payload round_value) {
        if (round == m_first_round) m_last = read;  // Subscribe answers with it, even when overtaken
        if (!Current(round) || m_state != State::Reading) return {};
        m_read_end_seq = m_next_seq;
        m_limited = barrier;
        if (m_kind == Round::Recheck) {
            m_recheck = read;
        } else {
            m_read = read;
            m_two_steps = two_steps;
            if (m_kind == Round::Later) m_round_value = Kept{Kind::Value, read, std::move(round_value), 0, 0};
        }
        if (!barrier) m_barrier_seq = m_next_seq;
        if (!m_barrier_seq) {
            m_state = State::AwaitingBarrier;
            return {};
        }
        return Settle();
    }
    Step ReadFailed(uint64_t round, bool barrier) {
        if (!Current(round) || m_state != State::Reading) return {};
        if (m_kind == Round::Recheck) {
            m_state = State::AwaitingRecheck;  // the caller's failure asks again later
            return {};
        }
        if (m_kind == Round::Later || !m_kept_all) {
            // A later round's caller asks again later; Subscribe's has nothing to go by.
            m_state = State::AwaitingRound;
            return {};
        }
        // Nothing known about order: every event since the join began is handed over.
        m_limited = barrier;
        m_read_end_seq = m_next_seq;
        m_state = State::HandingOver;
        return Claim();
    }
    // The round's barrier, with its message (`arrived`) or without (messages were lost).
    Step BarrierPassed(uint64_t round, bool arrived) {
        if (!Current(round)) return {};
        if (!arrived) return m_state == State::Reading || m_state == State::AwaitingBarrier ? LoseOrder() : Step{};
        if (m_state == State::Reading) {
            m_barrier_seq = m_next_seq;
            return {};
        }
        if (m_state != State::AwaitingBarrier) return {};
        m_barrier_seq = m_next_seq;
        return Settle();
    }

    // --- The listener.

    // Subscribe is done with the listener.
    Step Release() {
        m_released = true;
        if (m_state == State::AwaitingRound) return Step{false, true};
        return Claim();
    }
    // Unsubscribed: nothing more is handed over.
    void Leave() {
        m_state = State::Left;
        m_kept.clear();
        m_kept_bytes = 0;
        m_round_value.reset();
    }

    // For the holder of the hand-over; `on_subscription_thread` tells which thread asks.
    Next NextStep(bool on_subscription_thread) {
        Next next;
        if (m_state != State::HandingOver) {
            m_handing = false;
            return next;  // Stop: whoever completes the join next holds the hand-over
        }
        if (m_round_value) {
            Kept round_value = std::move(*m_round_value);
            m_round_value.reset();
            if (!m_last || *m_last != round_value.id) return Hand(std::move(round_value));
        }
        while (!m_kept.empty()) {
            if (m_limited && !on_subscription_thread && m_kept.front().seq >= m_read_end_seq) {
                next.action = Next::Action::ContinueOnSubscriptionThread;
                return next;
            }
            Kept kept = std::move(m_kept.front());
            m_kept.pop_front();
            m_kept_bytes -= kept.bytes;
            if (kept.kind == Kind::Value && SpendGuard(kept.id)) continue;  // a read value's own announcement
            return Hand(std::move(kept));
        }
        m_state = State::Live;
        m_handing = false;
        next.action = Next::Action::GoLive;
        next.last = m_last;
        next.guards = std::move(m_guards);
        next.catch_up_due = m_catch_up_due;
        return next;
    }

private:
    enum class Kind { Value, Other };
    struct Kept {
        Kind kind;
        QevVimoWriteId id;  // of a value
        Payload payload;
        size_t bytes;
        uint64_t seq;  // the order of keeping
    };
    using Position = typename std::deque<Kept>::iterator;

    bool Joining() const { return m_state != State::Live && m_state != State::Left; }
    bool Current(uint64_t round) const { return round != 0 && round == m_round; }

    Step Keep(Kept kept) {
        if (!Joining() || m_state == State::AwaitingRound) return {};  // a later round reads after it anyway
        kept.seq = m_next_seq++;
        m_kept_bytes += kept.bytes;
        m_kept.push_back(std::move(kept));
        return m_kept_bytes > m_kept_limit ? LoseOrder() : Step{};
    }

    Step LoseOrder() {
        ++m_round;  // the round under way no longer counts
        m_kept_all = false;
        m_state = State::AwaitingRound;
        m_kept.clear();
        m_kept_bytes = 0;
        m_round_value.reset();
        m_barrier_seq.reset();
        return Step{false, m_released};
    }

    // The read ended and its barrier arrived: what the read includes goes.
    Step Settle() {
        const uint64_t barrier = *m_barrier_seq;
        if (m_kind == Round::Recheck) {
            // The second read tells which of the messages before the first barrier are earlier.
            if (!DropUpToOwn()) {
                Guard(m_read);
                if (m_recheck == m_read) DropValuesBefore(m_first_barrier_seq);
            }
        } else if (!m_two_steps) {
            while (!m_kept.empty() && m_kept.front().seq < barrier) Drop(m_kept.begin());
        } else if (!DropUpToOwn()) {
            for (const Kept& kept : m_kept)
                if (kept.kind == Kind::Value && kept.seq < barrier) {
                    m_first_barrier_seq = barrier;
                    m_state = State::AwaitingRecheck;
                    return Step{false, true};
                }
            Guard(m_read);
        }
        m_state = State::HandingOver;
        return Claim();
    }

    // Two steps: the value messages up to the read value's own announcement go; false without it.
    bool DropUpToOwn() {
        Position own = m_kept.begin();
        while (own != m_kept.end() && !(own->kind == Kind::Value && own->id == m_read)) ++own;
        if (own == m_kept.end()) return false;
        DropValuesBefore(own->seq + 1);
        return true;
    }

    void DropValuesBefore(uint64_t seq) {
        for (Position it = m_kept.begin(); it != m_kept.end() && it->seq < seq;)
            it = it->kind == Kind::Value ? Drop(it) : std::next(it);
    }

    Position Drop(Position it) {
        m_kept_bytes -= it->bytes;
        return m_kept.erase(it);
    }

    // The read value's announcement may still come.
    void Guard(const QevVimoWriteId& id) {
        for (const QevVimoWriteId& guard : m_guards)
            if (guard == id) return;
        m_guards.push_back(id);
    }
    // Whether `id` is a write guarded against; the guard is spent.
    bool SpendGuard(const QevVimoWriteId& id) {
        for (auto it = m_guards.begin(); it != m_guards.end(); ++it)
            if (*it == id) {
                m_guards.erase(it);
                return true;
            }
        return false;
    }

    Step Claim() {
        if (m_state != State::HandingOver || !m_released || m_handing) return {};
        m_handing = true;
        return Step{true, false};
    }

    Next Hand(Kept kept) {
        if (kept.kind == Kind::Value) m_last = kept.id;
        Next next;
        next.action = Next::Action::Hand;
        next.event = std::move(kept.payload);
        return next;
    }

    const size_t m_kept_limit;
    State m_state = State::Reading;
    bool m_released = false;  // Subscribe is done with the listener
    bool m_handing = false;   // a thread holds the hand-over
    std::deque<Kept> m_kept;
    size_t m_kept_bytes = 0;
    uint64_t m_next_seq = 0;
    bool m_kept_all = true;  // no event since the join began was dropped
    // The round under way: its number and kind (and Subscribe's number), its read (the write, one
    // step or two, whether a barrier limits the reading thread's share, where the read ended among
    // the kept events), where its barrier's message came among them, its value to hand over first,
    // and for a recheck the first barrier's place and the second read.
    uint64_t m_round = 0;
    Round m_kind = Round::Subscribe;
    uint64_t m_first_round = 0;
    QevVimoWriteId m_read;
    bool m_two_steps = false;
    bool m_limited = false;
    uint64_t m_read_end_seq = 0;
    std::optional<uint64_t> m_barrier_seq;
    std::optional<Kept> m_round_value;
    uint64_t m_first_barrier_seq = 0;
    QevVimoWriteId m_recheck;
    // What the listener was last handed, the writes whose announcements are still to be dropped,
    // and whether a catch-up passed.
    std::optional<QevVimoWriteId> m_last;
    std::vector<QevVimoWriteId> m_guards;
    bool m_catch_up_due = false;
};

}  // namespace zorv::vimo
