// The join of a listener, driven through every order of the events it can see, up to a bound, and
// each run checked against what a listener must see: the answer first, every value written after
// its read handed once, in order, none missed; after a loss values may be collapsed, never
// reordered, repeated or older than one handed before, and the last one is never missed; nothing
// after it left; the join never stuck; the listener's calls never overlapping.
//
// The world around the join is modelled the way the data point and its providers behave: writers
// storing and announcing values (in one step on the server that also carries the announcements,
// in two, or handed to the listeners as they are published, without barriers), the subscription
// thread handing messages and barriers over in the order the server sent them, the subscribing
// thread (its round: barrier, read, perhaps starting over, answer, done), the catch-up thread
// running the join's new rounds and then the catch-up of the listeners that take the events live,
// the subscriber connection lost and back, the listener leaving. Once live, the listener is served
// by the data point's own ledger (qevVimoHandedLedger.h: its guards, what it was last handed).
// Runs that reach the same state by another order are explored once.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qevVimoHandedLedger.h"
#include "qevVimoJoin.h"
#include "support/EveryOrder.h"

namespace zorv::vimo {
namespace {

constexpr size_t kKeptLimit = 1000;  // never reached here: the overflow has a test of its own
constexpr int kOther = -1;           // payload of an event that is no value
constexpr int kListener = 1;         // the listener's key in the data point's ledger

// One step: a write stores and announces at once, a read publishes its barrier with it. Two steps:
// each is two steps. Without barriers: messages are handed over as they are published (a
// provider without a subscription thread, whose data point is not read while another thread
// writes it: no barrier, no loss, no catch-up, and no write between a read and its end).
enum class Mode { OneStep, TwoSteps, NoBarrier };
enum class Stamps { Distinct, Repeated, Constant };

struct Config {
    Mode mode = Mode::OneStep;
    bool answer = true;
    Stamps stamps = Stamps::Distinct;
    bool notifications = false;  // announcements carry no value
    int writes = 2;              // writes after the initial value
    int writers = 1;             // writes alternate between them
    bool other = false;          // one event that is no value
    bool loss = false;           // the subscriber lost and back, once
    bool second_loss = false;    // and again
    bool failure = false;        // one read fails
    bool leave = false;          // the listener leaves, once
    bool restart = false;        // one read starts over behind a new barrier
};

std::string Describe(const Config& c) {
    const char* modes[] = {"one step", "two steps", "no barriers"};
    const char* stamps[] = {"distinct", "repeated", "constant"};
    return std::string(modes[static_cast<int>(c.mode)]) + (c.answer ? ", answered" : ", unanswered") + ", " +
           stamps[static_cast<int>(c.stamps)] + " time stamps" + (c.notifications ? ", notifications" : "") +
           ", writes " + std::to_string(c.writes) + ", writers " + std::to_string(c.writers) +
           (c.other ? ", other event" : "") + (c.loss ? (c.second_loss ? ", two losses" : ", loss") : "") + (c.failure ? ", read failure" : "") +
           (c.leave ? ", leave" : "") + (c.restart ? ", restart" : "");
}

// Write i: the initial value is 0; values differ, time stamps as configured, each writer its own
// place (trace).
QevVimoWriteId IdOf(const Config& c, int write, bool message) {
    QevVimoWriteId id;
    id.timestamp = c.stamps == Stamps::Distinct ? 100 + write : c.stamps == Stamps::Repeated ? 100 + write / 2 : 100;
    id.place = 7 + static_cast<uint64_t>(write % c.writers);
    id.carries_value = !(message && c.notifications);
    id.value = 1000 + static_cast<uint64_t>(write);
    return id;
}

struct Message {
    enum Kind { Value, Barrier, CatchUpBarrier, Other } kind;
    int number;  // the write, the barrier's token, or (other) 1 when published after Subscribe's read
};

using Join = QevVimoJoin<int>;
using State = Join::State;
using Ledger = QevVimoHandedLedger<int>;
using ListenerMap = std::map<int, std::string>;

// The inputs of the join, for the record of which (state, input) pairs the runs fed.
enum class Input {
    Keep, MessagesLost, CatchUpPassed, StartSubscribe, StartLater, StartRecheck, ReadEnded, ReadEndedNoBarrier,
    ReadFailed, BarrierArrived, BarrierLost, Release, Leave, NextStep, Count
};
using Coverage = std::set<std::pair<State, Input>>;

enum class Thread { None, Caller, CatchUp, Subscription };

struct World {
    explicit World(const Config& config) : c(&config) {}
    const Config* c;
    Join join{kKeptLimit};
    Ledger ledger;
    uint64_t inputs = 0;  // digest of every input the join and the ledger were fed, in order: their state follows
    // The store and the writers (two steps: a write stored, then announced; writes do not overlap).
    int stored = 0;
    int next_write = 1;
    int unannounced = 0;
    bool other_published = false;
    // The subscriber connection and what it is sent.
    std::deque<Message> queue;
    bool down = false;
    int losses = 0;
    std::map<int, uint64_t> barriers;  // pending: token → round
    int next_token = 1;
    int tasks = 0;                     // hand-overs posted to the subscription thread
    Thread holder = Thread::None;      // who holds the hand-over
    int restarts = 0;
    // The subscribing thread: begin, start the round, read (and publish the barrier), end the
    // read, answer, release, hand over.
    int caller = 0;
    uint64_t caller_round = 0;
    int caller_read = -1;  // the barrier's token until the read, then the write it read
    int caller_token = 0;  // two steps: the barrier to publish after the read
    bool caller_failed = false;
    int failures = 0;
    // The catch-up thread: asked (a round due, a loss, a catch-up owed), it runs the join's due
    // round, then the catch-up of the listeners that take the events live.
    bool catch_up_requested = false;
    int catch_up = 0;  // 0 idle, 1 read, 2 barrier to publish (two steps), 3 read to end, 4 hand over, 5 listeners
    uint64_t catch_up_round = 0;
    int catch_up_kind = 0;  // the round under way: Join::Round
    int catch_up_read = -1;
    int catch_up_token = 0;
    // The listeners' catch-up: its read, the deliveries it must not have seen pass, its barrier.
    int live_read = -1;
    bool live_two_steps_pending = false;  // two steps: read, barrier not yet published
    uint64_t live_since = 0;
    int live_token = 0;
    std::map<int, std::pair<int, std::optional<uint64_t>>> live_barriers;  // token → read, deliveries at read
    // The listener.
    bool begun = false;
    bool live = false;
    bool left = false;
    std::vector<int> handed;
    size_t handed_at_leave = 0;
    std::vector<int> announced_since_begin;
    int others_since_begin = 0;
    int others_after_read = 0;  // published after Subscribe's read: the listener must have them
    bool lost = false;

    uint64_t Key() const {
        std::vector<int64_t> fields{stored, next_write, unannounced, other_published, down, losses, next_token, tasks,
                                    int(holder), restarts, caller, int64_t(caller_round), caller_read, caller_token,
                                    caller_failed, failures, catch_up_requested, catch_up, int64_t(catch_up_round), catch_up_kind,
                                    catch_up_read, catch_up_token, live_read, live_two_steps_pending,
                                    int64_t(live_since), live_token, begun, live, left, lost, int64_t(handed_at_leave),
                                    others_since_begin, others_after_read};
        for (const auto& m : queue) fields.insert(fields.end(), {-1, m.kind, m.number});
        for (const auto& [token, round] : barriers) fields.insert(fields.end(), {-2, token, int64_t(round)});
        for (const auto& [token, read] : live_barriers)
            fields.insert(fields.end(), {-5, token, read.first, read.second ? int64_t(*read.second) : -1});
        fields.push_back(-3);
        fields.insert(fields.end(), handed.begin(), handed.end());
        fields.push_back(-4);
        fields.insert(fields.end(), announced_since_begin.begin(), announced_since_begin.end());
        LedgerFields(fields);
        uint64_t key = inputs;
        for (int64_t field : fields) key = Fold(key, static_cast<uint64_t>(field));
        return key;
    }
    // The ledger's state as far as it can tell: what it delivered, what the listener was last
    // handed, which writes' announcements the listener would drop, whether a catch-up is owed.
    void LedgerFields(std::vector<int64_t>& fields) const {
        const Ledger::Delivered delivered = ledger.Read();
        fields.insert(fields.end(), {-6, delivered.last.timestamp, int64_t(delivered.last.place),
                                     int64_t(delivered.last.value), delivered.last.carries_value,
                                     int64_t(delivered.count), int64_t(delivered.count_at_loss),
                                     delivered.newest_timestamp});
        const std::optional<QevVimoWriteId> last = ledger.LastHanded(kListener);
        fields.push_back(last ? int64_t(last->value) : -1);
        if (ledger.HasGuards())
            for (int write = 0; write <= c->writes; ++write) {
                Ledger probe(ledger);
                const auto all = std::make_shared<const std::map<int, std::string>>(
                    std::map<int, std::string>{{kListener, ""}});
                fields.push_back(probe.WithoutRepeats(all, IdOf(*c, write, true))->empty());
            }
        fields.push_back(Ledger(ledger).TakeOwedCatchUp());
    }
    static uint64_t Fold(uint64_t digest, uint64_t value) {
        digest ^= value + 0x9E3779B97F4A7C15ULL + (digest << 6) + (digest >> 2);
        return digest * 0xBF58476D1CE4E5B9ULL;
    }
};

enum class Action {
    Write, Store, Announce, PublishOther, GoDown, ComeBack, Deliver, RunTask, SubscriptionHands,
    Begin, StartRound, Restart, Read, ReadFails, PublishBarrier, EndRead, Answer, Release, CallerHands,
    CatchUpStarts, CatchUpRestarts, CatchUpReads, CatchUpReadFails, CatchUpPublishesBarrier, CatchUpEndsRead,
    CatchUpHands, ListenersCatchUpReads, ListenersCatchUpPublishesBarrier, Leave,
};

const char* NameOf(Action action) {
    static const char* const names[] = {
        "Write", "Store", "Announce", "PublishOther", "GoDown", "ComeBack", "Deliver", "RunTask", "SubscriptionHands",
        "Begin", "StartRound", "Restart", "Read", "ReadFails", "PublishBarrier", "EndRead", "Answer", "Release",
        "CallerHands", "CatchUpStarts", "CatchUpRestarts", "CatchUpReads", "CatchUpReadFails",
        "CatchUpPublishesBarrier", "CatchUpEndsRead", "CatchUpHands", "ListenersCatchUpReads",
        "ListenersCatchUpPublishesBarrier", "Leave"};
    return names[static_cast<int>(action)];
}

class Explorer : public testing::EveryOrder<Explorer, World, Action, std::unordered_set<uint64_t>> {
    friend class testing::EveryOrder<Explorer, World, Action, std::unordered_set<uint64_t>>;

public:
    Explorer(const Config& config, Coverage& coverage) : m_c(config), m_coverage(coverage) {}

    // Every run; the first fault found, described, or empty.
    std::string Run() {
        World start(m_c);
        Explore(start);
        return Fault();
    }

private:
    bool Barriers() const { return m_c.mode != Mode::NoBarrier; }
    bool TwoSteps() const { return m_c.mode == Mode::TwoSteps; }

    std::vector<Action> Enabled(const World& w) const {
        std::vector<Action> a;
        // The writers.
        if (!TwoSteps() && w.next_write <= m_c.writes) a.push_back(Action::Write);
        if (TwoSteps() && w.unannounced == 0 && w.next_write <= m_c.writes) a.push_back(Action::Store);
        if (TwoSteps() && w.unannounced != 0) a.push_back(Action::Announce);
        if (m_c.other && !w.other_published) a.push_back(Action::PublishOther);
        // The subscriber connection.
        if (m_c.loss && w.losses < (m_c.second_loss ? 2 : 1) && !w.down && w.begun && !w.left) a.push_back(Action::GoDown);
        if (w.down && w.holder != Thread::Subscription) a.push_back(Action::ComeBack);
        // The subscription thread: messages and tasks, one at a time; a hand-over it holds first.
        if (w.holder == Thread::Subscription) {
            a.push_back(Action::SubscriptionHands);
        } else {
            if (!w.queue.empty()) a.push_back(Action::Deliver);
            if (w.tasks > 0) a.push_back(Action::RunTask);
        }
        // The subscribing thread.
        switch (w.caller) {
            case 0: a.push_back(Action::Begin); break;
            case 1: a.push_back(Action::StartRound); break;
            case 2:
                a.push_back(Action::Read);
                if (m_c.failure && w.failures == 0) a.push_back(Action::ReadFails);
                if (m_c.restart && w.restarts == 0) a.push_back(Action::Restart);
                break;
            case 3: a.push_back(TwoSteps() ? Action::PublishBarrier : Action::EndRead); break;
            case 4: a.push_back(Action::EndRead); break;
            case 5: a.push_back(Action::Answer); break;
            case 6: a.push_back(Action::Release); break;
            case 7:
                if (w.holder == Thread::Caller) a.push_back(Action::CallerHands);
                break;
        }
        // The catch-up thread.
        if (w.catch_up == 0 && w.catch_up_requested) a.push_back(Action::CatchUpStarts);
        if (w.catch_up == 1) {
            a.push_back(Action::CatchUpReads);
            if (m_c.failure && w.failures == 0) a.push_back(Action::CatchUpReadFails);
            if (m_c.restart && w.restarts == 0) a.push_back(Action::CatchUpRestarts);
        }
        if (w.catch_up == 2) a.push_back(Action::CatchUpPublishesBarrier);
        if (w.catch_up == 3) a.push_back(Action::CatchUpEndsRead);
        if (w.catch_up == 4 && w.holder == Thread::CatchUp) a.push_back(Action::CatchUpHands);
        if (w.catch_up == 5)
            a.push_back(w.live_two_steps_pending ? Action::ListenersCatchUpPublishesBarrier
                                                 : Action::ListenersCatchUpReads);
        // The listener leaves once Subscribe is done with it.
        if (m_c.leave && !w.left && w.caller >= 7) a.push_back(Action::Leave);
        return a;
    }

    void Publish(World& w, Message m) {
        if (!Barriers()) return Deliver(w, m);  // handed over as it is published
        if (!w.down) w.queue.push_back(m);
    }
    void NewBarrier(World& w, uint64_t round, int& token) {
        if (!Barriers()) return;
        token = w.next_token++;
        w.barriers[token] = round;
    }
    void Note(World& w, const std::string& input) {
        for (char ch : input) w.inputs = World::Fold(w.inputs, static_cast<uint8_t>(ch));
        w.inputs = World::Fold(w.inputs, ';');
    }
    // Records which (state, input) pair the join is fed.
    Join& Feed(World& w, Input input) {
        m_coverage.emplace(w.join.state(), input);
        return w.join;
    }
    void RequestCatchUp(World& w) {
        if (Barriers()) w.catch_up_requested = true;  // a provider without barriers has no catch-up thread
    }

    // The owner's handling of what an input asks.
    void Take(World& w, Join::Step step, Thread thread) {
        if (step.round_due) RequestCatchUp(w);
        if (step.hand_over) {
            if (w.holder != Thread::None || w.tasks != 0) Fail(w, "two threads hold the hand-over");
            w.holder = thread;
        }
    }
    void HandStep(World& w, bool on_subscription_thread) {
        Note(w, on_subscription_thread ? "NS" : "N");
        Join::Next next = Feed(w, Input::NextStep).NextStep(on_subscription_thread);
        switch (next.action) {
            case Join::Next::Action::Hand:
                w.handed.push_back(*next.event);
                return;
            case Join::Next::Action::ContinueOnSubscriptionThread:
                if (on_subscription_thread) Fail(w, "the subscription thread was sent to itself");
                w.holder = Thread::None;
                ++w.tasks;
                return;
            case Join::Next::Action::GoLive:
                w.live = true;
                w.ledger.GoLive(kListener, next.last, next.guards);
                if (next.catch_up_due) {
                    w.ledger.OweCatchUp();
                    RequestCatchUp(w);
                }
                w.holder = Thread::None;
                return;
            case Join::Next::Action::Stop:
                if (next.round_due) RequestCatchUp(w);
                w.holder = Thread::None;
                return;
        }
    }
    // The data point's handling of a message, on the subscription thread (or the publisher's).
    void Deliver(World& w, const Message& m) {
        if (m.kind == Message::Barrier) {
            auto pending = w.barriers.find(m.number);
            if (pending == w.barriers.end()) return;
            const uint64_t round = pending->second;
            w.barriers.erase(pending);
            Note(w, "B" + std::to_string(round));
            Take(w, Feed(w, Input::BarrierArrived).BarrierPassed(round, true), Thread::Subscription);
            return;
        }
        if (m.kind == Message::CatchUpBarrier) {
            auto pending = w.live_barriers.find(m.number);
            if (pending == w.live_barriers.end()) return;
            const auto [read, at_read] = pending->second;
            w.live_barriers.erase(pending);
            DeliverCatchUp(w, read, at_read.value_or(w.ledger.Read().count));
            return;
        }
        const bool listening = w.begun && !w.left;
        if (listening) {
            if (m.kind == Message::Value) w.announced_since_begin.push_back(m.number);
            if (m.kind == Message::Other) {
                ++w.others_since_begin;
                w.others_after_read += m.number;
            }
        }
        if (m.kind == Message::Other) {
            if (w.live && !w.left) w.handed.push_back(kOther);
            else if (listening) {
                Note(w, "O");
                Take(w, Feed(w, Input::Keep).KeepOther(kOther, 1), Thread::Subscription);
            }
            return;
        }
        const QevVimoWriteId id = IdOf(m_c, m.number, true);
        if (listening && !w.live) {
            Note(w, "V" + std::to_string(m.number));
            Take(w, Feed(w, Input::Keep).KeepValue(id, m.number, 1), Thread::Subscription);
        }
        // The live listeners, without those whose guard the message spends.
        auto listeners = std::make_shared<const ListenerMap>();
        if (w.live && !w.left) listeners = std::make_shared<const ListenerMap>(ListenerMap{{kListener, ""}});
        if (w.ledger.HasGuards()) listeners = w.ledger.WithoutRepeats(std::move(listeners), id);
        if (w.ledger.NoteMessage(id)) RequestCatchUp(w);
        if (listeners->count(kListener)) w.handed.push_back(m.number);
    }
    // The catch-up's value reaches the live listeners that were last handed another, unless a
    // message came since (`since`: the deliveries then); a joining listener only notes it passed.
    void DeliverCatchUp(World& w, int read, uint64_t since) {
        if (w.ledger.Read().count != since) return;
        const QevVimoWriteId id = IdOf(m_c, read, false);
        if (w.begun && !w.live && !w.left) {
            Note(w, "C");
            Feed(w, Input::CatchUpPassed).CatchUpPassed();
        }
        if (w.live && !w.left) {
            const std::optional<QevVimoWriteId> last = w.ledger.LastHanded(kListener);
            if (!last || *last != id) {
                if (TwoSteps()) w.ledger.Guard(kListener, id);
                w.handed.push_back(read);
            }
        }
        w.ledger.NoteCatchUp(id);
    }
    // The listeners' catch-up (CatchUpListeners): skipped when a message since the loss is newer
    // than any lost one and none is owed; the value fetched only when someone lacks it.
    void ListenersCatchUpReads(World& w) {
        const Ledger::Delivered delivered = w.ledger.Read();
        const bool owed = w.ledger.TakeOwedCatchUp();
        const bool listeners = w.begun && !w.left;
        if ((delivered.SinceLoss() && !delivered.Behind() && !owed) || !listeners) {
            w.catch_up = 0;
            return;
        }
        w.live_since = delivered.count;
        w.live_read = w.stored;
        const QevVimoWriteId id = IdOf(m_c, w.stored, false);
        const std::optional<QevVimoWriteId> last = w.ledger.LastHanded(kListener);
        const bool wanted = delivered.Behind() || !w.live || !last || *last != id;
        w.live_token = wanted ? w.next_token++ : 0;
        if (wanted) w.live_barriers[w.live_token] = {w.live_read, std::nullopt};
        if (TwoSteps() && wanted) {
            w.live_barriers[w.live_token].second = w.live_since;
            w.live_two_steps_pending = true;
            return;
        }
        if (wanted) Publish(w, {Message::CatchUpBarrier, w.live_token});
        w.catch_up = 0;
    }

    void Apply(World& w, Action action) {
        switch (action) {
            case Action::Write:
                w.stored = w.next_write++;
                Publish(w, {Message::Value, w.stored});
                break;
            case Action::Store:
                w.stored = w.unannounced = w.next_write++;
                break;
            case Action::Announce:
                Publish(w, {Message::Value, w.unannounced});
                w.unannounced = 0;
                break;
            case Action::PublishOther:
                w.other_published = true;
                Publish(w, {Message::Other, w.caller >= 3 ? 1 : 0});
                break;
            case Action::GoDown:
                w.down = true;
                w.queue.clear();
                ++w.losses;
                break;
            case Action::ComeBack: {
                // On the subscription thread: pending barriers pass without their message, the
                // loss is told before any later message, and the provider asks for a catch-up.
                w.down = false;
                w.lost = true;
                std::map<int, uint64_t> pending;
                pending.swap(w.barriers);
                for (const auto& [token, round] : pending) {
                    Note(w, "L" + std::to_string(round));
                    Take(w, Feed(w, Input::BarrierLost).BarrierPassed(round, false), Thread::Subscription);
                }
                w.live_barriers.clear();  // lost with the messages: this loss brings another catch-up
                w.ledger.NoteLoss();
                if (w.begun && !w.live && !w.left) {
                    Note(w, "M");
                    Take(w, Feed(w, Input::MessagesLost).MessagesLost(), Thread::Subscription);
                }
                RequestCatchUp(w);
                break;
            }
            case Action::Deliver: {
                const Message m = w.queue.front();
                w.queue.pop_front();
                Deliver(w, m);
                break;
            }
            case Action::RunTask:
                --w.tasks;
                w.holder = Thread::Subscription;
                break;
            case Action::SubscriptionHands: HandStep(w, true); break;
            case Action::Begin:
                w.begun = true;
                w.caller = 1;
                break;
            case Action::StartRound:
            case Action::Restart: {
                if (action == Action::Restart) {
                    ++w.restarts;
                    w.barriers.erase(w.caller_read);  // the read starts over: its barrier is cancelled
                }
                Note(w, "S");
                w.caller_round = Feed(w, Input::StartSubscribe).StartRound(Join::Round::Subscribe);
                if (w.caller_round == 0) Fail(w, "Subscribe's round refused");
                int token = 0;
                NewBarrier(w, w.caller_round, token);
                w.caller_read = token;  // the token until the read
                w.caller = 2;
                break;
            }
            case Action::Read: {
                const int token = w.caller_read;
                w.caller_read = w.stored;
                if (TwoSteps()) w.caller_token = token;
                else if (Barriers()) Publish(w, {Message::Barrier, token});
                w.caller = 3;
                if (!Barriers()) Apply(w, Action::EndRead);  // no write between a read and its end
                break;
            }
            case Action::ReadFails:
                ++w.failures;
                w.barriers.erase(w.caller_read);  // cancelled
                w.caller_failed = true;
                Note(w, "F" + std::to_string(w.caller_round));
                Take(w, Feed(w, Input::ReadFailed).ReadFailed(w.caller_round, Barriers()), Thread::Caller);
                w.caller = 6;
                break;
            case Action::PublishBarrier:
                Publish(w, {Message::Barrier, w.caller_token});
                w.caller = 4;
                break;
            case Action::EndRead:
                Note(w, "E" + std::to_string(w.caller_round) + ":" + std::to_string(w.caller_read));
                Take(w, Feed(w, Barriers() ? Input::ReadEnded : Input::ReadEndedNoBarrier)
                            .ReadEnded(w.caller_round, IdOf(m_c, w.caller_read, false), TwoSteps(), Barriers(),
                                       w.caller_read),
                     Thread::Caller);
                w.caller = 5;
                break;
            case Action::Answer:
                if (m_c.answer) w.handed.push_back(w.caller_read);
                w.caller = 6;
                break;
            case Action::Release: {
                Note(w, "R");
                std::optional<QevVimoWriteId> answer;
                if (!w.caller_failed) answer = IdOf(m_c, w.caller_read, false);
                Take(w, Feed(w, Input::Release).Release(answer), Thread::Caller);
                w.caller = 7;
                break;
            }
            case Action::CallerHands: HandStep(w, false); break;
            case Action::CatchUpStarts: {
                // OnResubscribed: the join's due round (Rejoin), then the listeners (CatchUpListeners).
                w.catch_up_requested = false;
                w.catch_up = 5;
                const std::optional<Join::Round> due = w.join.DueRound();
                if (due && !w.left) StartCatchUpRound(w, *due);
                else ListenersCatchUpReads(w);  // nothing due: Rejoin does nothing before it
                break;
            }
            case Action::CatchUpRestarts:
                ++w.restarts;
                w.barriers.erase(w.catch_up_read);
                StartCatchUpRound(w, static_cast<Join::Round>(w.catch_up_kind));
                break;
            case Action::CatchUpReads: {
                const int token = w.catch_up_read;
                w.catch_up_read = w.stored;
                if (!TwoSteps()) {
                    Publish(w, {Message::Barrier, token});
                    w.catch_up = 3;
                } else {
                    w.catch_up_token = token;
                    w.catch_up = 2;
                }
                break;
            }
            case Action::CatchUpReadFails:
                ++w.failures;
                w.barriers.erase(w.catch_up_read);
                Note(w, "F" + std::to_string(w.catch_up_round));
                Take(w, Feed(w, Input::ReadFailed).ReadFailed(w.catch_up_round, true), Thread::CatchUp);
                RequestCatchUp(w);  // the provider asks again later
                w.catch_up = 5;
                break;
            case Action::CatchUpPublishesBarrier:
                Publish(w, {Message::Barrier, w.catch_up_token});
                w.catch_up = 3;
                break;
            case Action::CatchUpEndsRead:
                Note(w, "E" + std::to_string(w.catch_up_round) + ":" + std::to_string(w.catch_up_read));
                Take(w, Feed(w, Input::ReadEnded)
                            .ReadEnded(w.catch_up_round, IdOf(m_c, w.catch_up_read, false), TwoSteps(), true,
                                       w.catch_up_read),
                     Thread::CatchUp);
                w.catch_up = w.holder == Thread::CatchUp ? 4 : 5;
                break;
            case Action::CatchUpHands:
                HandStep(w, false);
                if (w.holder != Thread::CatchUp) w.catch_up = 5;
                break;
            case Action::ListenersCatchUpReads: ListenersCatchUpReads(w); break;
            case Action::ListenersCatchUpPublishesBarrier:
                w.live_two_steps_pending = false;
                Publish(w, {Message::CatchUpBarrier, w.live_token});
                w.catch_up = 0;
                break;
            case Action::Leave:
                w.left = true;
                w.handed_at_leave = w.handed.size();
                if (!w.live) {
                    Note(w, "X");
                    Feed(w, Input::Leave).Leave();
                }
                w.ledger.Leave(kListener);
                break;
        }
        if ((w.holder != Thread::None) + w.tasks > 1) Fail(w, "two threads hold the hand-over");
    }

    void StartCatchUpRound(World& w, Join::Round round) {
        Note(w, "S" + std::to_string(static_cast<int>(round)));
        w.catch_up_kind = static_cast<int>(round);
        w.catch_up_round =
            Feed(w, round == Join::Round::Later ? Input::StartLater : Input::StartRecheck).StartRound(round);
        if (w.catch_up_round == 0) {
            w.catch_up = 5;
            return;
        }
        int token = 0;
        NewBarrier(w, w.catch_up_round, token);
        w.catch_up_read = token;
        w.catch_up = 1;
    }

    // What the listener must have seen once nothing is left to happen.
    void Check(const World& w) {
        if (w.left && w.handed.size() != w.handed_at_leave) return Fail(w, "handed after it left");
        if (!w.left && !w.live) return Fail(w, "the join never ended");
        std::vector<int> values;
        int others = 0;
        for (int h : w.handed) {
            if (h != kOther) values.push_back(h);
            others += h == kOther;
        }
        // Monotone, whatever happened: never repeated, reordered or older than one handed before.
        for (size_t i = 1; i < values.size(); ++i)
            if (values[i] <= values[i - 1]) return Fail(w, "a value repeated or older than one handed before");
        const bool answered = m_c.answer && !w.caller_failed;
        if (answered && (values.empty() || values.front() != w.caller_read)) return Fail(w, "the answer is not first");
        if (others > w.others_since_begin) return Fail(w, "an event handed twice");
        if (w.left) return;
        // The last value, whatever happened (a listener whose read failed and that missed nothing
        // has none to have).
        const int final_known = values.empty() ? (w.caller_failed ? -1 : w.caller_read) : values.back();
        if (final_known != w.stored && !(values.empty() && w.caller_failed && w.announced_since_begin.empty()))
            return Fail(w, "the last value was missed");
        // After a loss values may be collapsed: beside the above, each was written after the
        // answer's read. Without one: exactly the writes announced after it, and every event.
        const int floor = w.caller_failed ? 0 : w.caller_read;
        for (int v : values)
            if (v < floor || (v == floor && !answered && !w.caller_failed))
                return Fail(w, "a value older than the listener's read");
        if (w.lost) return;
        std::vector<int> expected;
        if (answered) expected.push_back(w.caller_read);
        for (int a : w.announced_since_begin)
            if (w.caller_failed || a > w.caller_read) expected.push_back(a);
        if (values != expected) return Fail(w, "values missed or handed twice");
        if (others < (w.caller_failed ? w.others_since_begin : w.others_after_read)) return Fail(w, "an event missed");
    }

    void Fail(const World& w, const std::string& what) {
        if (!Fault().empty()) return;
        std::string handed;
        for (int h : w.handed) handed += std::to_string(h) + " ";
        EveryOrder::Fail(what + " (" + Describe(m_c) + "); handed: " + handed);
    }

    const Config m_c;
    Coverage& m_coverage;
};

// Each order of events in one step, in two and without barriers, with distinct, repeated and
// constant time stamps, alone and with failures two at a time; the rarer dimensions (no answer,
// an event that is no value, notifications, a second writer, a read starting over) with fewer of
// them. The sanitizer builds, whose code is the same and many times slower, take one step with
// distinct time stamps and one failure at a time only: they look for faults of memory and
// threads, the regular build for faults of order (and checks that every state and input is met).
std::vector<Config> Configurations() {
    std::vector<Config> all;
    const bool sanitized = VIMO_SANITIZED_BUILD;
    const std::vector<Stamps> stamps =
        sanitized ? std::vector<Stamps>{Stamps::Distinct}
                  : std::vector<Stamps>{Stamps::Distinct, Stamps::Repeated, Stamps::Constant};
    for (Mode mode : {Mode::OneStep, Mode::TwoSteps, Mode::NoBarrier}) {
        if (sanitized && mode != Mode::OneStep) continue;
        const bool barriers = mode != Mode::NoBarrier;
        for (Stamps stamp : stamps)
            for (int failures : {0, 1, 2, 4, 3, 5, 6}) {  // loss 1, read failure 2, leave 4
                if (sanitized && (failures & (failures - 1)) != 0) continue;
                if (!barriers && (failures & 1)) continue;  // nothing is lost without a subscription thread
                Config c;
                c.mode = mode;
                c.stamps = stamp;
                c.loss = failures & 1;
                c.failure = failures & 2;
                c.leave = failures & 4;
                // A loss with another failure, or in two steps: one write less.
                if (c.loss && (failures != 1 || mode == Mode::TwoSteps)) c.writes = 1;
                all.push_back(c);
            }
        // With a loss and a failure (one write), where each can come.
        auto lossy = [&](Config c) {
            c.mode = mode;
            c.loss = barriers;
            c.failure = !sanitized || !barriers;
            if (c.loss && c.failure) c.writes = 1;
            all.push_back(c);
        };
        // Alone, and (unless sanitized, or `with_loss` is false) with a loss and one write.
        auto alone_and_lossy = [&](Config c, bool with_loss) {
            c.mode = mode;
            all.push_back(c);
            c.loss = barriers;
            c.writes = 1;
            if (with_loss && !sanitized) all.push_back(c);
        };
        Config c;
        c.answer = false;
        lossy(c);
        c = Config{};
        c.other = true;
        alone_and_lossy(c, mode != Mode::TwoSteps);
        // Announcements without values tell writes apart by their time stamps alone.
        c = Config{};
        c.notifications = true;
        lossy(c);
        // A read starting over.
        c = Config{};
        c.restart = true;
        alone_and_lossy(c, true);
        // A loss in the later round a loss brings, and while the hand-over is held (one step:
        // two steps take tens of seconds).
        c = Config{};
        c.mode = mode;
        c.writes = 1;
        c.loss = c.second_loss = true;
        if (mode == Mode::OneStep && !sanitized) all.push_back(c);
        // A second writer, whose writes repeat the first one's time stamps (two steps: the
        // writers take turns, since crossing announcements are the live path's to repair).
        c = Config{};
        c.mode = mode;
        c.writers = 2;
        c.stamps = Stamps::Repeated;
        c.loss = barriers;
        if (mode == Mode::TwoSteps) c.writes = 1;
        all.push_back(c);
    }
    return all;
}

const char* NameOf(State state) {
    static const char* const names[] = {
        "Joined", "Reading", "ReadingPastBarrier", "AwaitingBarrier", "AwaitingBarrierTwoSteps", "AwaitingRecheck",
        "Rechecking", "RecheckingPastBarrier", "AwaitingRecheckBarrier", "Lost", "Settled", "DoneAwaitingBarrier",
        "DoneAwaitingBarrierTwoSteps", "DoneAwaitingRecheck", "DoneRechecking", "DoneRecheckingPastBarrier",
        "DoneAwaitingRecheckBarrier", "RoundDue", "ReadingLater", "ReadingLaterPastBarrier", "HandingOver",
        "LostWhileHanding", "Live", "Left"};
    return names[static_cast<int>(state)];
}

TEST(JoinInterleavingTest, EveryOrderOfTheEventsKeepsTheDeliveryContract) {
    size_t states = 0;
    Coverage coverage;
    for (const Config& c : Configurations()) {
        Explorer explorer(c, coverage);
        EXPECT_EQ(explorer.Run(), "");
        EXPECT_GT(explorer.Ends(), 0u) << Describe(c);
        states += explorer.States();
    }
    RecordProperty("states", std::to_string(states));
    if (VIMO_SANITIZED_BUILD) return;
    // Every joining state is reached, and a loss comes in each (where its order still counts, the
    // loss changes it; where it is lost already, the loss is ignored); every input is fed.
    const std::vector<State> joining{
        State::Joined, State::Reading, State::ReadingPastBarrier, State::AwaitingBarrier,
        State::AwaitingBarrierTwoSteps, State::AwaitingRecheck, State::Rechecking, State::RecheckingPastBarrier,
        State::AwaitingRecheckBarrier, State::Lost, State::Settled, State::DoneAwaitingBarrier,
        State::DoneAwaitingBarrierTwoSteps, State::DoneAwaitingRecheck, State::DoneRechecking,
        State::DoneRecheckingPastBarrier, State::DoneAwaitingRecheckBarrier, State::RoundDue, State::ReadingLater,
        State::ReadingLaterPastBarrier, State::HandingOver, State::LostWhileHanding};
    for (State state : joining) {
        const bool lost = coverage.count({state, Input::MessagesLost}) || coverage.count({state, Input::BarrierLost});
        EXPECT_TRUE(lost) << "no loss in " << NameOf(state);
    }
    for (int input = 0; input < static_cast<int>(Input::Count); ++input) {
        const bool fed = std::any_of(coverage.begin(), coverage.end(),
                                     [&](const auto& pair) { return pair.second == static_cast<Input>(input); });
        EXPECT_TRUE(fed) << "input " << input << " never fed";
    }
}

// Kept events beyond the limit tell nothing about order: they go, and a later round is due once
// Subscribe is done with the listener.
TEST(JoinInterleavingTest, KeptEventsPastTheLimitAskForALaterRound) {
    QevVimoWriteId first;
    first.timestamp = 1;
    Join join(10);
    const uint64_t round = join.StartRound(Join::Round::Subscribe);
    QevVimoWriteId later = first;
    later.timestamp = 2;
    EXPECT_FALSE(join.KeepValue(later, 2, 6).round_due);
    EXPECT_FALSE(join.KeepValue(later, 3, 6).round_due);  // past the limit, before Subscribe is done
    EXPECT_EQ(join.state(), Join::State::Lost);
    EXPECT_FALSE(join.ReadEnded(round, first, false, true, 1).hand_over);  // overtaken
    const Join::Step released = join.Release(first);
    EXPECT_TRUE(released.round_due);
    EXPECT_FALSE(released.hand_over);
    ASSERT_EQ(join.DueRound(), Join::Round::Later);
    const uint64_t again = join.StartRound(Join::Round::Later);
    EXPECT_FALSE(join.BarrierPassed(again, true).hand_over);
    EXPECT_TRUE(join.ReadEnded(again, later, false, true, 9).hand_over);
    const Join::Next value = join.NextStep(false);
    ASSERT_EQ(value.action, Join::Next::Action::Hand);
    EXPECT_EQ(*value.event, 9);  // the later round's value, then nothing kept
    EXPECT_EQ(join.NextStep(false).action, Join::Next::Action::GoLive);
}

// A live listener drops its read value's own announcement once: a later write announced with the
// same identity (a notification of the same time stamp, quality and place) still reaches it.
TEST(JoinInterleavingTest, AGuardDropsTheReadValuesOwnAnnouncementOnce) {
    QevVimoWriteId read;
    read.timestamp = 5;
    read.place = 7;
    read.carries_value = true;
    read.value = 1;
    QevVimoWriteId notice = read;
    notice.carries_value = false;
    Ledger ledger;
    ledger.GoLive(kListener, read, {read});
    ASSERT_TRUE(ledger.HasGuards());
    const auto all = std::make_shared<const ListenerMap>(ListenerMap{{kListener, ""}});
    EXPECT_TRUE(ledger.WithoutRepeats(all, notice)->empty());  // the read value's own
    EXPECT_FALSE(ledger.HasGuards());
    EXPECT_EQ(ledger.WithoutRepeats(all, notice)->size(), 1u);  // a later write's
}

// A thread other than the subscription thread hands over what was kept when its read ended; the
// subscription thread the rest. A catch-up that went by is owed once live.
TEST(JoinInterleavingTest, TheReadingThreadHandsOverWhatWasKeptWhenItsReadEnded) {
    QevVimoWriteId read;
    read.timestamp = 1;
    read.carries_value = true;
    Join join(1000);
    const uint64_t round = join.StartRound(Join::Round::Subscribe);
    EXPECT_FALSE(join.BarrierPassed(round, true).hand_over);  // one step: nothing before it
    QevVimoWriteId later = read;
    later.value = 2;
    join.KeepValue(later, 2, 1);
    join.ReadEnded(round, read, false, true, 1);
    later.value = 3;
    join.KeepValue(later, 3, 1);
    join.CatchUpPassed();
    ASSERT_TRUE(join.Release(read).hand_over);
    Join::Next next = join.NextStep(false);
    ASSERT_EQ(next.action, Join::Next::Action::Hand);
    EXPECT_EQ(*next.event, 2);
    EXPECT_EQ(join.NextStep(false).action, Join::Next::Action::ContinueOnSubscriptionThread);
    next = join.NextStep(true);
    ASSERT_EQ(next.action, Join::Next::Action::Hand);
    EXPECT_EQ(*next.event, 3);
    next = join.NextStep(true);
    ASSERT_EQ(next.action, Join::Next::Action::GoLive);
    EXPECT_TRUE(next.catch_up_due);
    ASSERT_TRUE(next.last.has_value());
    EXPECT_EQ(next.last->value, 3u);
}

}  // namespace
}  // namespace zorv::vimo
