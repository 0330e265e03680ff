// The join of a listener, driven through every order of the events it can see, up to a bound, and
// each run checked against what a listener must see: every value written after its read handed
// once, in order, none missed; nothing older than what it was handed; nothing after it left; the
// join never stuck; the listener's calls never overlapping.
//
// The world around the join is modelled the way the data point and its providers behave: a writer
// storing and announcing each value (in one step on the server that also carries the
// announcements, or in two), the subscription thread handing messages and barriers over in the
// order the server sent them, the subscribing thread (its round: barrier, read, answer, done), the
// catch-up thread running new rounds, the subscriber connection lost and back, the listener
// leaving. Runs that reach the same state by another order are explored once.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "qevVimoJoin.h"

namespace zorv::vimo {
namespace {

constexpr size_t kKeptLimit = 1000;  // never reached here: the overflow has a test of its own
constexpr int kOther = -1;           // payload of an event that is no value

enum class Stamps { Distinct, Repeated, Constant };

struct Config {
    bool two_steps = false;
    bool answer = true;
    Stamps stamps = Stamps::Distinct;
    bool notifications = false;  // announcements carry no value
    int writes = 2;              // writes after the initial value
    bool other = false;          // one event that is no value
    bool loss = false;           // the subscriber lost and back, once
    bool failure = false;        // one read fails
    bool leave = false;          // the listener leaves, once
};

std::string Describe(const Config& c) {
    const char* stamps[] = {"distinct", "repeated", "constant"};
    return std::string(c.two_steps ? "two steps" : "one step") + (c.answer ? ", answered" : ", unanswered") +
           ", " + stamps[static_cast<int>(c.stamps)] + " time stamps" + (c.notifications ? ", notifications" : "") +
           ", writes " + std::to_string(c.writes) + (c.other ? ", other event" : "") + (c.loss ? ", loss" : "") +
           (c.failure ? ", read failure" : "") + (c.leave ? ", leave" : "");
}

// Write i: the initial value is 0; values differ, time stamps as configured.
QevVimoWriteId IdOf(const Config& c, int write, bool message) {
    QevVimoWriteId id;
    id.timestamp = c.stamps == Stamps::Distinct ? 100 + write : c.stamps == Stamps::Repeated ? 100 + write / 2 : 100;
    id.place = 7;
    id.carries_value = !(message && c.notifications);
    id.value = 1000 + static_cast<uint64_t>(write);
    return id;
}

struct Message {
    enum Kind { Value, Barrier, Other } kind;
    int number;  // the write, or the barrier's token
};

using Join = QevVimoJoin<int>;

enum class Thread { None, Caller, CatchUp, Subscription };

struct World {
    explicit World(const Config& config) : c(&config) {}
    const Config* c;
    Join join{kKeptLimit};
    uint64_t inputs = 0;  // digest of every input the join was fed, in order: its state follows from them
    // The store and the writer (one writer: each write stored, then announced).
    int stored = 0;
    int next_write = 1;
    int unannounced = 0;  // two steps: a write stored, its announcement not yet published
    bool other_published = false;
    // The subscriber connection and what it is sent.
    std::deque<Message> queue;
    bool down = false;
    int losses = 0;
    std::map<int, uint64_t> barriers;  // pending: token → round
    int next_token = 1;
    int tasks = 0;                     // hand-overs posted to the subscription thread
    Thread holder = Thread::None;      // who holds the hand-over
    // The subscribing thread: begin, start the round, read (and publish the barrier), end the
    // read, answer, release, hand over.
    int caller = 0;
    uint64_t caller_round = 0;
    int caller_read = -1;  // the barrier's token until the read, then the write it read
    int caller_token = 0;  // two steps: the barrier to publish after the read
    bool caller_failed = false;
    int failures = 0;
    // The catch-up thread.
    bool round_requested = false;
    int catch_up = 0;  // 0 idle, 1 read, 2 barrier to publish (two steps), 3 read to end
    uint64_t catch_up_round = 0;
    int catch_up_read = -1;
    int catch_up_token = 0;
    // The listener.
    bool begun = false;
    bool live = false;
    bool left = false;
    std::vector<QevVimoWriteId> live_guards;
    bool catch_up_owed = false;
    bool lost_while_live = false;
    std::vector<int> handed;
    size_t handed_at_leave = 0;
    std::vector<int> announced_since_begin;
    bool lost = false;

    uint64_t Key() const {
        std::vector<int64_t> fields{stored, next_write, unannounced, other_published, down, losses, next_token, tasks,
                                    int(holder), caller, int64_t(caller_round), caller_read, caller_token,
                                    caller_failed, failures, round_requested, catch_up, int64_t(catch_up_round),
                                    catch_up_read, catch_up_token, begun, live, left, catch_up_owed, lost_while_live,
                                    lost, int64_t(handed_at_leave), int64_t(live_guards.size())};
        for (const auto& m : queue) fields.insert(fields.end(), {-1, m.kind, m.number});
        for (const auto& [token, round] : barriers) fields.insert(fields.end(), {-2, token, int64_t(round)});
        fields.push_back(-3);
        fields.insert(fields.end(), handed.begin(), handed.end());
        fields.push_back(-4);
        fields.insert(fields.end(), announced_since_begin.begin(), announced_since_begin.end());
        uint64_t key = inputs;
        for (int64_t field : fields) key = Fold(key, static_cast<uint64_t>(field));
        return key;
    }
    static uint64_t Fold(uint64_t digest, uint64_t value) {
        digest ^= value + 0x9E3779B97F4A7C15ULL + (digest << 6) + (digest >> 2);
        return digest * 0xBF58476D1CE4E5B9ULL;
    }
};

enum class Action {
    Write, Store, Announce, PublishOther, GoDown, ComeBack, Deliver, RunTask, SubscriptionHands,
    Begin, StartRound, Read, ReadFails, PublishBarrier, EndRead, Answer, Release, CallerHands,
    CatchUpStarts, CatchUpReads, CatchUpReadFails, CatchUpPublishesBarrier, CatchUpEndsRead, CatchUpHands,
    Leave,
};

const char* NameOf(Action action) {
    static const char* const names[] = {
        "Write", "Store", "Announce", "PublishOther", "GoDown", "ComeBack", "Deliver", "RunTask", "SubscriptionHands",
        "Begin", "StartRound", "Read", "ReadFails", "PublishBarrier", "EndRead", "Answer", "Release", "CallerHands",
        "CatchUpStarts", "CatchUpReads", "CatchUpReadFails", "CatchUpPublishesBarrier", "CatchUpEndsRead",
        "CatchUpHands", "Leave"};
    return names[static_cast<int>(action)];
}

class Explorer {
public:
    explicit Explorer(const Config& config) : m_c(config) {}

    // Every run; the first fault found, described, or empty.
    std::string Run() {
        World start(m_c);
        Explore(start);
        return m_fault;
    }
    size_t States() const { return m_seen.size(); }
    size_t Ends() const { return m_ends; }

private:
    void Explore(const World& world) {
        if (!m_fault.empty() || !m_seen.insert(world.Key()).second) return;
        const std::vector<Action> actions = Enabled(world);
        if (actions.empty()) {
            ++m_ends;
            Check(world);
            return;
        }
        for (Action action : actions) {
            World next = world;
            std::string trail = m_trail;
            m_trail += std::string(NameOf(action)) + " ";
            Apply(next, action);
            Explore(next);
            m_trail = trail;
            if (!m_fault.empty()) return;
        }
    }

    std::vector<Action> Enabled(const World& w) const {
        std::vector<Action> a;
        // The writer.
        if (!m_c.two_steps && w.next_write <= m_c.writes) a.push_back(Action::Write);
        if (m_c.two_steps && w.unannounced == 0 && w.next_write <= m_c.writes) a.push_back(Action::Store);
        if (m_c.two_steps && w.unannounced != 0) a.push_back(Action::Announce);
        if (m_c.other && !w.other_published) a.push_back(Action::PublishOther);
        // The subscriber connection.
        if (m_c.loss && w.losses == 0 && !w.down && w.begun && !w.left) a.push_back(Action::GoDown);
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
                break;
            case 3: a.push_back(m_c.two_steps ? Action::PublishBarrier : Action::EndRead); break;
            case 4: a.push_back(Action::EndRead); break;
            case 5: a.push_back(Action::Answer); break;
            case 6: a.push_back(Action::Release); break;
            case 7:
                if (w.holder == Thread::Caller) a.push_back(Action::CallerHands);
                break;
        }
        // The catch-up thread.
        if (w.catch_up == 0 && w.round_requested) a.push_back(Action::CatchUpStarts);
        if (w.catch_up == 1) {
            a.push_back(Action::CatchUpReads);
            if (m_c.failure && w.failures == 0) a.push_back(Action::CatchUpReadFails);
        }
        if (w.catch_up == 2) a.push_back(Action::CatchUpPublishesBarrier);
        if (w.catch_up == 3) a.push_back(Action::CatchUpEndsRead);
        if (w.catch_up == 4 && w.holder == Thread::CatchUp) a.push_back(Action::CatchUpHands);
        // The listener leaves once Subscribe is done with it.
        if (m_c.leave && !w.left && w.caller >= 7) a.push_back(Action::Leave);
        return a;
    }

    void Publish(World& w, Message m) {
        if (!w.down) w.queue.push_back(m);
    }
    void NewBarrier(World& w, uint64_t round, int& token) {
        token = w.next_token++;
        w.barriers[token] = round;
    }
    void Note(World& w, const std::string& input) {
        for (char ch : input) w.inputs = World::Fold(w.inputs, static_cast<uint8_t>(ch));
        w.inputs = World::Fold(w.inputs, ';');
    }

    // The owner's handling of what an input asks.
    void Take(World& w, Join::Step step, Thread thread) {
        if (step.round_due) w.round_requested = true;
        if (step.hand_over) {
            if (w.holder != Thread::None || w.tasks != 0) Fail(w, "two threads hold the hand-over");
            w.holder = thread;
        }
    }
    void HandStep(World& w, bool on_subscription_thread) {
        Note(w, on_subscription_thread ? "NS" : "N");
        Join::Next next = w.join.NextStep(on_subscription_thread);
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
                w.live_guards = next.guards;
                w.catch_up_owed = next.catch_up_due;
                w.holder = Thread::None;
                return;
            case Join::Next::Action::Stop:
                w.holder = Thread::None;
                return;
        }
    }
    void Deliver(World& w) {
        const Message m = w.queue.front();
        w.queue.pop_front();
        if (m.kind == Message::Barrier) {
            auto pending = w.barriers.find(m.number);
            if (pending == w.barriers.end()) return;
            const uint64_t round = pending->second;
            w.barriers.erase(pending);
            Note(w, "B" + std::to_string(round));
            Take(w, w.join.BarrierPassed(round, true), Thread::Subscription);
            return;
        }
        if (!w.begun || w.left) return;
        if (m.kind == Message::Value) w.announced_since_begin.push_back(m.number);
        if (w.live) {
            if (m.kind == Message::Value) {
                const QevVimoWriteId id = IdOf(m_c, m.number, true);
                for (auto g = w.live_guards.begin(); g != w.live_guards.end(); ++g)
                    if (*g == id) {
                        w.live_guards.erase(g);
                        return;
                    }
            }
            w.handed.push_back(m.kind == Message::Value ? m.number : kOther);
            return;
        }
        if (m.kind == Message::Value) {
            Note(w, "V" + std::to_string(m.number));
            Take(w, w.join.KeepValue(IdOf(m_c, m.number, true), m.number, 1), Thread::Subscription);
        } else {
            Note(w, "O");
            Take(w, w.join.KeepOther(kOther, 1), Thread::Subscription);
        }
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
                Publish(w, {Message::Other, 0});
                break;
            case Action::GoDown:
                w.down = true;
                w.queue.clear();
                ++w.losses;
                break;
            case Action::ComeBack: {
                // On the subscription thread: pending barriers pass without their message, and the
                // loss is told before any later message.
                w.down = false;
                w.lost = true;
                if (w.live) w.lost_while_live = true;
                std::map<int, uint64_t> pending;
                pending.swap(w.barriers);
                for (const auto& [token, round] : pending) {
                    Note(w, "L" + std::to_string(round));
                    Take(w, w.join.BarrierPassed(round, false), Thread::Subscription);
                }
                if (w.begun && !w.live && !w.left) {
                    Note(w, "M");
                    Take(w, w.join.MessagesLost(), Thread::Subscription);
                }
                break;
            }
            case Action::Deliver: Deliver(w); break;
            case Action::RunTask:
                --w.tasks;
                w.holder = Thread::Subscription;
                break;
            case Action::SubscriptionHands: HandStep(w, true); break;
            case Action::Begin:
                w.begun = true;
                w.caller = 1;
                break;
            case Action::StartRound: {
                Note(w, "S");
                w.caller_round = w.join.StartRound(Join::Round::Subscribe);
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
                if (!m_c.two_steps) Publish(w, {Message::Barrier, token});
                else w.caller_token = token;
                w.caller = 3;
                break;
            }
            case Action::ReadFails:
                ++w.failures;
                w.barriers.erase(w.caller_read);  // cancelled
                w.caller_failed = true;
                Note(w, "F" + std::to_string(w.caller_round));
                Take(w, w.join.ReadFailed(w.caller_round, true), Thread::Caller);
                w.caller = 6;
                break;
            case Action::PublishBarrier:
                Publish(w, {Message::Barrier, w.caller_token});
                w.caller = 4;
                break;
            case Action::EndRead:
                Note(w, "E" + std::to_string(w.caller_round) + ":" + std::to_string(w.caller_read));
                Take(w, w.join.ReadEnded(w.caller_round, IdOf(m_c, w.caller_read, false), m_c.two_steps, true,
                                         w.caller_read),
                     Thread::Caller);
                w.caller = 5;
                break;
            case Action::Answer:
                if (m_c.answer) w.handed.push_back(w.caller_read);
                w.caller = 6;
                break;
            case Action::Release:
                Note(w, "R");
                Take(w, w.join.Release(), Thread::Caller);
                w.caller = 7;
                break;
            case Action::CallerHands: HandStep(w, false); break;
            case Action::CatchUpStarts: {
                w.round_requested = false;
                const std::optional<Join::Round> due = w.join.DueRound();
                if (!due) break;
                Note(w, "S" + std::to_string(static_cast<int>(*due)));
                w.catch_up_round = w.join.StartRound(*due);
                if (w.catch_up_round == 0) break;
                int token = 0;
                NewBarrier(w, w.catch_up_round, token);
                w.catch_up_read = token;
                w.catch_up = 1;
                break;
            }
            case Action::CatchUpReads: {
                const int token = w.catch_up_read;
                w.catch_up_read = w.stored;
                if (!m_c.two_steps) {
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
                Take(w, w.join.ReadFailed(w.catch_up_round, true), Thread::CatchUp);
                w.round_requested = true;  // the provider asks again later
                w.catch_up = 0;
                break;
            case Action::CatchUpPublishesBarrier:
                Publish(w, {Message::Barrier, w.catch_up_token});
                w.catch_up = 3;
                break;
            case Action::CatchUpEndsRead:
                Note(w, "E" + std::to_string(w.catch_up_round) + ":" + std::to_string(w.catch_up_read));
                Take(w, w.join.ReadEnded(w.catch_up_round, IdOf(m_c, w.catch_up_read, false), m_c.two_steps, true,
                                         w.catch_up_read),
                     Thread::CatchUp);
                w.catch_up = w.holder == Thread::CatchUp ? 4 : 0;
                break;
            case Action::CatchUpHands:
                HandStep(w, false);
                if (w.holder != Thread::CatchUp) w.catch_up = 0;
                break;
            case Action::Leave:
                w.left = true;
                w.handed_at_leave = w.handed.size();
                if (!w.live) {
                    Note(w, "X");
                    w.join.Leave();
                }
                break;
        }
        if ((w.holder != Thread::None) + w.tasks > 1) Fail(w, "two threads hold the hand-over");
    }

    // What the listener must have seen once nothing is left to happen.
    void Check(World w) {
        if (w.left) {
            if (w.handed.size() != w.handed_at_leave) Fail(w, "handed after it left");
            return;
        }
        if (!w.live) return Fail(w, "the join never ended");
        // What the data point does for its live listeners after a loss, and owes one that joined
        // while a catch-up passed: the stored value, unless the listener has it.
        std::vector<int> values;
        for (int h : w.handed)
            if (h != kOther) values.push_back(h);
        const bool answered = m_c.answer && !w.caller_failed;
        std::optional<int> known;
        if (!values.empty()) known = values.back();
        else if (!w.caller_failed) known = w.caller_read;
        if ((w.lost_while_live || w.catch_up_owed) && (!known || IdOf(m_c, *known, false) != IdOf(m_c, w.stored, false)))
            values.push_back(w.stored);
        for (size_t i = 1; i < values.size(); ++i)
            if (values[i] <= values[i - 1]) return Fail(w, "a value repeated or older than one handed before");
        if (answered && (values.empty() || values.front() != w.caller_read)) return Fail(w, "the answer is not first");
        const int final_known = values.empty() ? (w.caller_failed ? -1 : w.caller_read) : values.back();
        if (final_known != w.stored && !(values.empty() && w.caller_failed && w.announced_since_begin.empty()))
            return Fail(w, "the last value was missed");
        if (w.lost) return;  // after a loss values may be collapsed, never reordered
        std::vector<int> expected;
        if (answered) expected.push_back(w.caller_read);
        for (int a : w.announced_since_begin)
            if (w.caller_failed || a > w.caller_read) expected.push_back(a);
        if (values != expected) return Fail(w, "values missed or handed twice");
        int others = 0;
        for (int h : w.handed) others += h == kOther;
        if (others > 1) Fail(w, "an event handed twice");
    }

    void Fail(const World& w, const std::string& what) {
        if (!m_fault.empty()) return;
        std::string handed;
        for (int h : w.handed) handed += std::to_string(h) + " ";
        m_fault = what + " (" + Describe(m_c) + "); handed: " + handed +
                  "; actions: " + m_trail;
    }

    const Config m_c;
    std::unordered_set<uint64_t> m_seen;
    std::string m_trail;
    std::string m_fault;
    size_t m_ends = 0;
};

// Each order of events in one step and in two, with distinct, repeated and constant time stamps,
// alone and with failures two at a time; the rarer dimensions (no answer, an event that is no
// value, notifications) with fewer of them. The sanitizer builds, whose code is the same, take the
// distinct time stamps and one failure at a time only.
std::vector<Config> Configurations() {
    std::vector<Config> all;
    const std::vector<Stamps> stamps = VIMO_SANITIZED_BUILD
                                           ? std::vector<Stamps>{Stamps::Distinct}
                                           : std::vector<Stamps>{Stamps::Distinct, Stamps::Repeated, Stamps::Constant};
    for (bool two_steps : {false, true}) {
        for (Stamps stamp : stamps)
            for (int failures : {0, 1, 2, 4, 3, 5, 6}) {  // loss 1, read failure 2, leave 4
                if (VIMO_SANITIZED_BUILD && (failures & (failures - 1)) != 0) continue;
                Config c;
                c.two_steps = two_steps;
                c.stamps = stamp;
                c.loss = failures & 1;
                c.failure = failures & 2;
                c.leave = failures & 4;
                all.push_back(c);
            }
        Config c;
        c.two_steps = two_steps;
        c.answer = false;
        c.loss = true;
        c.failure = !VIMO_SANITIZED_BUILD;
        all.push_back(c);
        c = Config{};
        c.two_steps = two_steps;
        c.other = true;
        all.push_back(c);
        c.loss = true;
        if (!two_steps && !VIMO_SANITIZED_BUILD) all.push_back(c);
        // Announcements without values tell writes apart by their time stamps alone.
        c = Config{};
        c.two_steps = two_steps;
        c.notifications = true;
        c.loss = true;
        c.failure = !VIMO_SANITIZED_BUILD;
        all.push_back(c);
    }
    return all;
}

TEST(JoinInterleavingTest, EveryOrderOfTheEventsKeepsTheDeliveryContract) {
    size_t states = 0;
    for (const Config& c : Configurations()) {
        Explorer explorer(c);
        EXPECT_EQ(explorer.Run(), "");
        EXPECT_GT(explorer.Ends(), 0u) << Describe(c);
        states += explorer.States();
    }
    RecordProperty("states", std::to_string(states));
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
    EXPECT_EQ(join.state(), Join::State::AwaitingRound);
    EXPECT_FALSE(join.ReadEnded(round, first, false, true, 1).hand_over);  // overtaken
    const Join::Step released = join.Release();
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
    ASSERT_TRUE(join.Release().hand_over);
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
