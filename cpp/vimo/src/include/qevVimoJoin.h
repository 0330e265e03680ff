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
// kept events go and a later round is due, run once Subscribe is done with the listener (and, when
// a thread is handing events over, once it lets go). Subscribe's round, when its read starts over
// after such a loss, reads for the answer only. A Subscribe round whose read fails tells nothing
// either: the listener then takes every event kept since the join began (none was dropped, or the
// order would be lost already). A later round or a recheck that fails is due again. A catch-up that
// passes while joining is not handed over (its read may be older than the round's): once live, the
// listener is owed one.
//
// The hand-over is held by one thread at a time, so the listener's calls never overlap: the one
// whose input completes the join (`Step::hand_over`), which then asks NextStep() what to do until
// it is told to stop. A thread other than the subscription thread hands over only what was kept
// when its round's read ended, and leaves the rest to the subscription thread, which keeps nothing
// new while it hands over: a writer faster than the listener holds no caller.
//
// The state alone decides every transition; the data beside it (the kept events, the round's read
// and the places of its end and barrier among the kept events, the value to hand first, the
// guards, what the listener was last handed, whether a catch-up passed) only fills the outputs and
// tells a settling round what its read includes. Every (state, input) pair (the table below) has
// one decision: the next state and the outputs, or "ignored" (the input is stale, or says nothing
// new in that state) or "refused" (the owner cannot feed it there; nothing changes). Inputs naming
// a round other than the current one are stale and ignored in every state.
//
//   input              state                                       decision
//   Keep*              Lost, RoundDue, LostWhileHanding            ignored: the later round reads after it
//                      Live, Left                                  ignored: the owner hands live events itself
//                      any other                                   kept; past the limit as MessagesLost
//   MessagesLost       Lost, RoundDue, LostWhileHanding, Live,     ignored: lost already, or nothing joining
//                      Left
//                      before Release (Joined ... Settled)         Lost
//                      HandingOver                                 LostWhileHanding
//                      other after Release                         RoundDue; round due
//   CatchUpPassed      Live, Left                                  ignored: the live listener had it
//                      any other                                   a catch-up is owed once live
//   StartRound(Sub.)   Joined, Reading, ReadingPastBarrier         Reading: a new round (again: the read starts over)
//                      Lost                                        Lost, a round number: a read for the answer only
//                      any other                                   refused (0): Subscribe's round is over, or it left
//   StartRound(Later)  RoundDue, ReadingLater, ReadingLaterPast... ReadingLater: a new round
//                      any other                                   refused (0): not due
//   StartRound(Rech.)  AwaitingRecheck, Rechecking, Rechecking...  Rechecking: a new round
//                      DoneAwaitingRecheck, DoneRechecking, ...    DoneRechecking: a new round
//                      any other                                   refused (0): not due
//   ReadEnded          Reading / ReadingLater                      AwaitingBarrier[TwoSteps] / DoneAwaiting...;
//                                                                  without a barrier: settled
//                      ReadingPastBarrier / ReadingLaterPast...    settled
//                      [Done]Rechecking                            [Done]AwaitingRecheckBarrier; without a barrier: settled
//                      [Done]RecheckingPastBarrier                 settled
//                      any other                                   ignored: the order was lost (Lost: the answer's read)
//   ReadFailed         Reading, ReadingPastBarrier                 Settled: every event kept since the join began goes
//                      ReadingLater, ReadingLaterPastBarrier       RoundDue: its caller asks again later
//                      [Done]Rechecking[PastBarrier]               [Done]AwaitingRecheck: its caller asks again later
//                      any other                                   ignored: the order was lost
//   BarrierPassed      reading states                              ...PastBarrier: the place noted
//     (arrived)        awaiting-barrier states                     settled
//                      any other                                   ignored: the order was lost
//   BarrierPassed      reading and awaiting-barrier states         as MessagesLost
//     (not arrived)    any other                                   ignored: lost already, or no longer waited for
//   Release            AwaitingBarrier[TwoSteps], AwaitingRecheck, the Done... twin; the answer noted
//                      Rechecking[PastBarrier], AwaitingRecheck... 
//                      Lost                                        RoundDue; round due; the answer noted
//                      Settled                                     HandingOver; hand-over; the answer noted
//                      Left                                        ignored: nothing more is handed over
//                      any other                                   refused: the round under way, or released already
//   Leave              any                                         Left: what is kept goes
//   NextStep           HandingOver                                 Hand, ContinueOnSubscriptionThread, or Live (GoLive)
//                      LostWhileHanding                            RoundDue; Stop, round due
//                      any other                                   Stop: left, or no thread holds the hand-over
//
// "Settled" is, from a state before Release, Settled; after it, HandingOver with the hand-over to
// the thread of the input. In two steps a round may find a recheck due instead ([Done]
// AwaitingRecheck, round due).
//
// No I/O, no lock, no time: the owner feeds the inputs under its own mutex, runs the rounds it is
// asked for (DueRound) and calls the listener without the mutex. Payload is what the owner needs
// to hand an event over.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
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
        // Subscribe holds the listener (until Release).
        Joined,                   // events are kept; Subscribe's round not started
        Reading,                  // Subscribe's read, before its barrier's message
        ReadingPastBarrier,       // Subscribe's read, its barrier's message came
        AwaitingBarrier,          // Subscribe's read ended in one step; its barrier's message
        AwaitingBarrierTwoSteps,  // the same, the read and the barrier two steps
        AwaitingRecheck,          // a recheck (two steps: where the read value's announcement is)
        Rechecking,               // the recheck's read, before its barrier's message
        RecheckingPastBarrier,    // the recheck's read, its barrier's message came
        AwaitingRecheckBarrier,   // the recheck's read ended; its barrier's message
        Lost,                     // the order was lost: a later round once Subscribe is done
        Settled,                  // the outcome known: the hand-over once Subscribe is done
        // Subscribe is done with the listener.
        DoneAwaitingBarrier,  // Subscribe's or a later round's read ended in one step; its barrier's message
        DoneAwaitingBarrierTwoSteps,
        DoneAwaitingRecheck,
        DoneRechecking,
        DoneRecheckingPastBarrier,
        DoneAwaitingRecheckBarrier,
        RoundDue,                 // a later round (the order was lost)
        ReadingLater,             // a later round's read, before its barrier's message
        ReadingLaterPastBarrier,  // a later round's read, its barrier's message came
        HandingOver,              // a thread hands the kept events over
        LostWhileHanding,         // the order was lost while a thread hands over: a later round once it lets go
        Live,                     // nothing: the listener takes the events live
        Left,                     // nothing: the listener left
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
        bool round_due = false;  // Stop: ask for the round DueRound() names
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
        switch (m_state) {
            case State::AwaitingRecheck:
            case State::DoneAwaitingRecheck: return Round::Recheck;
            case State::RoundDue: return Round::Later;
            default: return std::nullopt;
        }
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
        if (m_state != State::Live && m_state != State::Left) m_catch_up_due = true;
    }
    // Messages were lost (also when the barrier of the round passes without its message).
    Step MessagesLost() { return OrderCounts(m_state) ? LoseOrder() : Step{}; }

    // --- The round, in the order of its thread.

    // Before its barrier is made (again, when the read must start over): the round's number, which
    // its other inputs name; 0 when that round is not due (any more): the owner then reads nothing.
    uint64_t StartRound(Round kind) {
        std::optional<State> next;
        switch (kind) {
            case Round::Subscribe:
                if (m_state == State::Joined || m_state == State::Reading || m_state == State::ReadingPastBarrier)
                    next = State::Reading;
                else if (m_state == State::Lost)
                    next = State::Lost;  // the answer only: the order is lost
                break;
            case Round::Later:
                if (m_state == State::RoundDue || m_state == State::ReadingLater ||
                    m_state == State::ReadingLaterPastBarrier) {
                    next = State::ReadingLater;
                    m_round_value.reset();
                }
                break;
            case Round::Recheck:
                if (m_state == State::AwaitingRecheck || m_state == State::Rechecking ||
                    m_state == State::RecheckingPastBarrier)
                    next = State::Rechecking;
                else if (m_state == State::DoneAwaitingRecheck || m_state == State::DoneRechecking ||
                         m_state == State::DoneRecheckingPastBarrier)
                    next = State::DoneRechecking;
                break;
        }
        if (!next) return 0;
        m_state = *next;
        return ++m_round;
    }
    // The read ended with the write `read`, in one step or two, with a barrier or without one (a
    // provider that hands messages over as they are published: the read stands for the barrier).
    // A later round hands `round_value` (the value read) over first.
    Step ReadEnded(uint64_t round, const QevVimoWriteId& read, bool two_steps, bool barrier, Payload round_value) {
        if (!Current(round)) return {};
        const bool recheck = IsRecheck(m_state);
        switch (m_state) {
            case State::Reading:
            case State::ReadingPastBarrier:
            case State::ReadingLater:
            case State::ReadingLaterPastBarrier:
            case State::Rechecking:
            case State::RecheckingPastBarrier:
            case State::DoneRechecking:
            case State::DoneRecheckingPastBarrier: break;
            default: return {};  // the order was lost (Lost: Subscribe's read for the answer only)
        }
        NoteReadEnd(barrier);
        if (recheck) {
            m_recheck = read;
        } else {
            m_read = read;
            two_steps = two_steps && barrier;
            if (m_state == State::ReadingLater || m_state == State::ReadingLaterPastBarrier)
                m_round_value = Kept{Kind::Value, read, std::move(round_value), 0, 0};
        }
        if (!barrier) m_barrier_seq = m_next_seq;  // every event kept so far came before the read ended
        switch (m_state) {
            case State::Reading:
                if (!barrier) return SettleOneStep(false);
                m_state = two_steps ? State::AwaitingBarrierTwoSteps : State::AwaitingBarrier;
                return {};
            case State::ReadingLater:
                if (!barrier) return SettleOneStep(true);
                m_state = two_steps ? State::DoneAwaitingBarrierTwoSteps : State::DoneAwaitingBarrier;
                return {};
            case State::ReadingPastBarrier: return two_steps ? SettleTwoSteps(false) : SettleOneStep(false);
            case State::ReadingLaterPastBarrier: return two_steps ? SettleTwoSteps(true) : SettleOneStep(true);
            case State::Rechecking:
                if (!barrier) return SettleRecheck(false);
                m_state = State::AwaitingRecheckBarrier;
                return {};
            case State::DoneRechecking:
                if (!barrier) return SettleRecheck(true);
                m_state = State::DoneAwaitingRecheckBarrier;
                return {};
            case State::RecheckingPastBarrier: return SettleRecheck(false);
            default: return SettleRecheck(true);  // DoneRecheckingPastBarrier
        }
    }
    Step ReadFailed(uint64_t round, bool barrier) {
        if (!Current(round)) return {};
        switch (m_state) {
            case State::Reading:
            case State::ReadingPastBarrier:
                // Nothing known about order: every event since the join began is handed over.
                NoteReadEnd(barrier);
                return Outcome(false);
            case State::ReadingLater:
            case State::ReadingLaterPastBarrier: m_state = State::RoundDue; return {};
            case State::Rechecking:
            case State::RecheckingPastBarrier: m_state = State::AwaitingRecheck; return {};
            case State::DoneRechecking:
            case State::DoneRecheckingPastBarrier: m_state = State::DoneAwaitingRecheck; return {};
            default: return {};  // the order was lost
        }
    }
    // The round's barrier, with its message (`arrived`) or without (messages were lost).
    Step BarrierPassed(uint64_t round, bool arrived) {
        if (!Current(round)) return {};
        const bool reading = m_state == State::Reading || m_state == State::ReadingLater ||
                             m_state == State::Rechecking || m_state == State::DoneRechecking;
        const bool awaiting = m_state == State::AwaitingBarrier || m_state == State::AwaitingBarrierTwoSteps ||
                              m_state == State::DoneAwaitingBarrier || m_state == State::DoneAwaitingBarrierTwoSteps ||
                              m_state == State::AwaitingRecheckBarrier || m_state == State::DoneAwaitingRecheckBarrier;
        if (!reading && !awaiting) return {};  // the order was lost, or the barrier came already
        if (!arrived) return LoseOrder();
        m_barrier_seq = m_next_seq;
        switch (m_state) {
            case State::Reading: m_state = State::ReadingPastBarrier; return {};
            case State::ReadingLater: m_state = State::ReadingLaterPastBarrier; return {};
            case State::Rechecking: m_state = State::RecheckingPastBarrier; return {};
            case State::DoneRechecking: m_state = State::DoneRecheckingPastBarrier; return {};
            case State::AwaitingBarrier: return SettleOneStep(false);
            case State::AwaitingBarrierTwoSteps: return SettleTwoSteps(false);
            case State::DoneAwaitingBarrier: return SettleOneStep(true);
            case State::DoneAwaitingBarrierTwoSteps: return SettleTwoSteps(true);
            case State::AwaitingRecheckBarrier: return SettleRecheck(false);
            default: return SettleRecheck(true);  // DoneAwaitingRecheckBarrier
        }
    }

    // --- The listener.

    // Subscribe is done with the listener, having answered with (or, unanswered, read) `answer`
    // (empty: its read failed).
    Step Release(const std::optional<QevVimoWriteId>& answer) {
        std::optional<State> next;
        switch (m_state) {
            case State::AwaitingBarrier: next = State::DoneAwaitingBarrier; break;
            case State::AwaitingBarrierTwoSteps: next = State::DoneAwaitingBarrierTwoSteps; break;
            case State::AwaitingRecheck: next = State::DoneAwaitingRecheck; break;
            case State::Rechecking: next = State::DoneRechecking; break;
            case State::RecheckingPastBarrier: next = State::DoneRecheckingPastBarrier; break;
            case State::AwaitingRecheckBarrier: next = State::DoneAwaitingRecheckBarrier; break;
            case State::Lost: next = State::RoundDue; break;
            case State::Settled: next = State::HandingOver; break;
            default: return {};  // left, or refused: the round under way, or released already
        }
        m_last = answer;
        m_state = *next;
        if (m_state == State::RoundDue) return Step{false, true};
        if (m_state == State::HandingOver) return Step{true, false};
        return {};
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
        if (m_state == State::LostWhileHanding) {
            m_state = State::RoundDue;
            next.round_due = true;
            return next;
        }
        if (m_state != State::HandingOver) return next;  // left, or nobody holds the hand-over
        if (m_round_value) {
            Kept round_value = std::move(*m_round_value);
            m_round_value.reset();
            if (!m_last || *m_last != round_value.id) return Hand(std::move(round_value));
        }
        while (!m_kept.empty()) {
            if (!on_subscription_thread && m_kept.front().seq >= m_share_end) {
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
    static constexpr uint64_t UNLIMITED = std::numeric_limits<uint64_t>::max();

    static bool IsRecheck(State state) {
        return state == State::Rechecking || state == State::RecheckingPastBarrier ||
               state == State::DoneRechecking || state == State::DoneRecheckingPastBarrier;
    }
    bool Current(uint64_t round) const { return round != 0 && round == m_round; }

    // Joining, the order not lost: events are kept, a loss loses the order.
    static bool OrderCounts(State state) {
        switch (state) {
            case State::Lost:
            case State::RoundDue:
            case State::LostWhileHanding:
            case State::Live:
            case State::Left: return false;
            default: return true;
        }
    }

    Step Keep(Kept kept) {
        if (!OrderCounts(m_state)) return {};  // a later round reads after it; or live, or left
        kept.seq = m_next_seq++;
        m_kept_bytes += kept.bytes;
        m_kept.push_back(std::move(kept));
        return m_kept_bytes > m_kept_limit ? LoseOrder() : Step{};
    }

    // From a joining state whose order still counts.
    Step LoseOrder() {
        ++m_round;  // the round under way no longer counts
        m_kept.clear();
        m_kept_bytes = 0;
        m_round_value.reset();
        switch (m_state) {
            case State::Joined:
            case State::Reading:
            case State::ReadingPastBarrier:
            case State::AwaitingBarrier:
            case State::AwaitingBarrierTwoSteps:
            case State::AwaitingRecheck:
            case State::Rechecking:
            case State::RecheckingPastBarrier:
            case State::AwaitingRecheckBarrier:
            case State::Settled: m_state = State::Lost; return {};
            case State::HandingOver: m_state = State::LostWhileHanding; return {};
            default: m_state = State::RoundDue; return Step{false, true};
        }
    }

    // The reading thread hands over what was kept by now (all of it without a barrier: nothing
    // else can come before the read).
    void NoteReadEnd(bool barrier) { m_share_end = barrier ? m_next_seq : UNLIMITED; }

    // The outcome known: the hand-over, once Subscribe is done (`done`: it is).
    Step Outcome(bool done) {
        if (!done) {
            m_state = State::Settled;
            return {};
        }
        m_state = State::HandingOver;
        return Step{true, false};
    }

    // One step: the events kept before the barrier's message are writes the read includes.
    Step SettleOneStep(bool done) {
        while (!m_kept.empty() && m_kept.front().seq < m_barrier_seq) Drop(m_kept.begin());
        return Outcome(done);
    }
    // Two steps: the value messages up to the read value's own announcement go; without it, a
    // recheck tells about the value messages before the barrier, if any.
    Step SettleTwoSteps(bool done) {
        if (!DropUpToOwn()) {
            for (const Kept& kept : m_kept)
                if (kept.kind == Kind::Value && kept.seq < m_barrier_seq) {
                    m_first_barrier_seq = m_barrier_seq;
                    m_state = done ? State::DoneAwaitingRecheck : State::AwaitingRecheck;
                    return Step{false, true};
                }
            Guard(m_read);
        }
        return Outcome(done);
    }
    // The second read tells which of the messages before the first barrier are earlier.
    Step SettleRecheck(bool done) {
        if (!DropUpToOwn()) {
            Guard(m_read);
            if (m_recheck == m_read) DropValuesBefore(m_first_barrier_seq);
        }
        return Outcome(done);
    }

    // The value messages up to the read value's own announcement go; false without it.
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

    Next Hand(Kept kept) {
        if (kept.kind == Kind::Value) m_last = kept.id;
        Next next;
        next.action = Next::Action::Hand;
        next.event = std::move(kept.payload);
        return next;
    }

    const size_t m_kept_limit;
    State m_state = State::Joined;
    std::deque<Kept> m_kept;
    size_t m_kept_bytes = 0;
    uint64_t m_next_seq = 0;
    // The round under way: its number; its read (the first read, for a recheck), where its read
    // ended among the kept events (the reading thread hands over the events before it) and where
    // its barrier's message came; its value to hand over first; for a recheck the first barrier's
    // place and the second read.
    uint64_t m_round = 0;
    QevVimoWriteId m_read;
    uint64_t m_share_end = UNLIMITED;
    uint64_t m_barrier_seq = 0;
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
