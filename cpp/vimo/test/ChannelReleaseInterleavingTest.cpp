// A data point channel subscribed, released and subscribed again, driven through every order of
// its events up to a bound: two listeners of the process (the second subscribes once the first
// left, so it races the release; or from inside a callback, where Subscribe does not wait), a
// writer publishing, the subscription thread sending SUBSCRIBE and UNSUBSCRIBE in the order they
// were asked for and taking the server's replies in order, the server running the commands and
// the publications in some order, and the connection lost and back. The channel's decisions come
// from QevVimoChannelSubscription; the rest is modelled as the provider and its thread behave.
// Each run is checked: a listener that saw the channel live hears every message published from
// then on, once and in order, until it leaves; one that stopped waiting, from its catch-up on;
// once everything settled the server and the thread hold the channel exactly while a listener
// does (a reconnection subscribes only a channel that has listeners).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qevVimoChannelSubscription.h"
#include "support/EveryOrder.h"

namespace zorv::vimo {
namespace {

using Channel = QevVimoChannelSubscription;
using State = Channel::State;

struct Config {
    int messages = 2;
    bool loss = false;      // the connection lost and back, once
    bool inside = false;    // the second listener subscribes from inside a callback (no wait)
    bool b_leaves = false;  // the second listener leaves too
};

std::string Describe(const Config& c) {
    return "messages " + std::to_string(c.messages) + (c.loss ? ", loss" : "") +
           (c.inside ? ", second inside a callback" : "") + (c.b_leaves ? ", second leaves" : "");
}

enum class Phase { Idle, Waiting, Live, GaveUp, Left };

struct Listener {
    Phase phase = Phase::Idle;
    int heard_from = -1;  // every message from this one on is owed (-1: not known yet)
    std::vector<int> heard;
};

struct Reply {
    enum Kind { Confirmation, Unsubscribed, Message } kind;
    int number;  // the message
};

struct World {
    Channel channel;
    uint64_t generations = 0;
    bool down = false;  // the provider's view: the subscriber failed, no channel live
    Listener a, b;
    int published = 0;
    // The subscription thread: requests in order, the generation it keeps the channel with, the
    // generations of the SUBSCRIBEs sent on the connection whose confirmations are still to come.
    std::deque<std::optional<uint64_t>> requests;  // a generation: SUBSCRIBE; empty: UNSUBSCRIBE
    std::optional<uint64_t> kept;
    std::deque<uint64_t> unconfirmed;
    bool connected = true;
    bool lost_once = false;
    bool catch_up_due = false;  // the reconnection's catch-up, once every channel is confirmed again
    // The server: the commands sent and not run yet, whether the connection subscribes the
    // channel, the replies on their way.
    std::deque<bool> commands;  // true: SUBSCRIBE
    bool server_subscribed = false;
    std::deque<Reply> replies;

    std::vector<int64_t> Key() const {
        std::vector<int64_t> key{int(channel.state()), int64_t(channel.generation()), int64_t(generations), down,
                                 published, connected, lost_once, catch_up_due, server_subscribed,
                                 kept ? int64_t(*kept) : -1};
        for (const Listener* l : {&a, &b}) {
            key.insert(key.end(), {-1, int(l->phase), l->heard_from});
            key.insert(key.end(), l->heard.begin(), l->heard.end());
        }
        key.push_back(-2);
        for (const auto& r : requests) key.push_back(r ? int64_t(*r) : -1);
        key.push_back(-3);
        for (uint64_t g : unconfirmed) key.push_back(int64_t(g));
        key.push_back(-4);
        for (bool c : commands) key.push_back(c);
        key.push_back(-5);
        for (const Reply& r : replies) key.insert(key.end(), {r.kind, r.number});
        return key;
    }
};

enum class Action {
    Publish, ASubscribes, BSubscribes, Waited, GivesUp, ALeaves, BLeaves, ThreadSends, ServerRuns, ThreadTakes,
    ConnectionLost, Reconnects
};

const char* NameOf(Action action) {
    static const char* const names[] = {"Publish",     "ASubscribes", "BSubscribes", "Waited",
                                        "GivesUp",     "ALeaves",     "BLeaves",     "ThreadSends",
                                        "ServerRuns",  "ThreadTakes", "ConnectionLost", "Reconnects"};
    return names[static_cast<int>(action)];
}

// The races the runs must have met (at least once over every configuration).
struct Races {
    bool subscribe_while_releasing = false;  // Need while the release is not yet run by the server
    bool message_for_released = false;       // a message taken while the channel is released
    bool lost_with_release_queued = false;   // the connection lost while an UNSUBSCRIBE waits
};

class Explorer : public testing::EveryOrder<Explorer, World, Action, std::set<std::vector<int64_t>>> {
    friend class testing::EveryOrder<Explorer, World, Action, std::set<std::vector<int64_t>>>;

public:
    Explorer(const Config& c, Races& races) : m_c(c), m_races(races) {}

    // Every run; the first fault found, described, or empty.
    std::string Run() {
        Explore(World{});
        return Fault();
    }

private:
    static bool Present(const Listener& l) { return l.phase != Phase::Idle && l.phase != Phase::Left; }
    static bool Listening(const World& w) { return Present(w.a) || Present(w.b); }

    std::vector<Action> Enabled(const World& w) const {
        std::vector<Action> a;
        if (w.published < m_c.messages) a.push_back(Action::Publish);
        if (w.a.phase == Phase::Idle) a.push_back(Action::ASubscribes);
        if (w.a.phase == Phase::Left && w.b.phase == Phase::Idle) a.push_back(Action::BSubscribes);
        for (const Listener* l : {&w.a, &w.b})
            if (l->phase == Phase::Waiting) {
                // Live: the wait ends so; otherwise it may run out (or the subscriber go down).
                a.push_back(w.channel.state() == State::Live ? Action::Waited : Action::GivesUp);
                break;
            }
        if (Present(w.a) && w.a.phase != Phase::Waiting) a.push_back(Action::ALeaves);
        if (m_c.b_leaves && Present(w.b) && w.b.phase != Phase::Waiting) a.push_back(Action::BLeaves);
        if (!w.requests.empty()) a.push_back(Action::ThreadSends);
        if (w.connected && !w.commands.empty()) a.push_back(Action::ServerRuns);
        if (w.connected && !w.replies.empty()) a.push_back(Action::ThreadTakes);
        if (m_c.loss && !w.lost_once && w.a.phase != Phase::Idle) a.push_back(Action::ConnectionLost);
        if (!w.connected) a.push_back(Action::Reconnects);
        return a;
    }

    // The provider's Subscribe of a listener: the channel's first listener asks for it; the
    // caller then waits for it to be live (not at all inside a callback or while the subscriber is
    // down: the listener catches up once the channel is live).
    void Subscribe(World& w, Listener& l, bool inside) {
        const bool first = !Listening(w);
        if (first && (!w.requests.empty() || !w.commands.empty())) m_races.subscribe_while_releasing = true;
        l.phase = Phase::Waiting;
        if (first) Do(w, w.channel.Need(++w.generations));
        if (w.channel.state() == State::Live) {
            l.phase = Phase::Live;
            l.heard_from = w.published;
        } else if (w.down || inside) {
            GiveUp(w, l);
        }
    }
    void GiveUp(World& w, Listener& l) {
        l.phase = Phase::GaveUp;
        w.channel.GiveUp();
    }
    void Leave(World& w, Listener& l) {
        l.phase = Phase::Left;
        if (!Listening(w)) Do(w, w.channel.Release());
    }
    // The owner's handling of a step: the requests go to the thread in the order decided; a
    // channel that went live wakes its waiters (Waited) and catches up a listener that stopped
    // waiting: its read comes after the confirmation, so it covers every message before.
    void Do(World& w, const Channel::Step& step) {
        if (step.subscribe) w.requests.push_back(w.channel.generation());
        if (step.unsubscribe) w.requests.push_back(std::nullopt);
        if (step.catch_up)
            for (Listener* l : {&w.a, &w.b})
                if (l->phase == Phase::GaveUp) l->heard_from = w.published;
    }

    void Apply(World& w, Action action) {
        switch (action) {
            case Action::Publish: {
                const int number = w.published++;
                if (w.connected && w.server_subscribed) w.replies.push_back({Reply::Message, number});
                return;
            }
            case Action::ASubscribes: return Subscribe(w, w.a, false);
            case Action::BSubscribes: return Subscribe(w, w.b, m_c.inside);
            case Action::Waited:
            case Action::GivesUp: {
                Listener& l = w.a.phase == Phase::Waiting ? w.a : w.b;
                if (action == Action::GivesUp) return GiveUp(w, l);
                l.phase = Phase::Live;
                l.heard_from = w.published;
                return;
            }
            case Action::ALeaves: return Leave(w, w.a);
            case Action::BLeaves: return Leave(w, w.b);
            case Action::ThreadSends: {
                const std::optional<uint64_t> request = w.requests.front();
                w.requests.pop_front();
                w.kept = request;
                if (!w.connected) return;  // the new connection subscribes what is kept then
                w.commands.push_back(request.has_value());
                if (request) w.unconfirmed.push_back(*request);
                return;
            }
            case Action::ServerRuns: {
                const bool subscribe = w.commands.front();
                w.commands.pop_front();
                w.server_subscribed = subscribe;
                w.replies.push_back({subscribe ? Reply::Confirmation : Reply::Unsubscribed, 0});
                return;
            }
            case Action::ThreadTakes: {
                const Reply reply = w.replies.front();
                w.replies.pop_front();
                if (reply.kind == Reply::Confirmation) {
                    const uint64_t generation = w.unconfirmed.front();
                    w.unconfirmed.pop_front();
                    w.down = false;
                    Do(w, w.channel.Confirmed(generation));
                    if (w.catch_up_due && w.unconfirmed.empty()) CatchUpAll(w);
                } else if (reply.kind == Reply::Message) {
                    if (w.channel.state() == State::Released) m_races.message_for_released = true;
                    // The provider's lists: the channel's present listeners; a data point hands a
                    // message to its listeners that joined (not to one still waiting to begin).
                    for (Listener* l : {&w.a, &w.b})
                        if (l->phase == Phase::Live || l->phase == Phase::GaveUp) l->heard.push_back(reply.number);
                }
                return;
            }
            case Action::ConnectionLost:
                for (const auto& request : w.requests)
                    if (!request) m_races.lost_with_release_queued = true;
                w.lost_once = true;
                w.connected = false;
                w.commands.clear();
                w.replies.clear();
                w.unconfirmed.clear();
                w.server_subscribed = false;
                w.down = true;
                w.channel.Failed();
                return;
            case Action::Reconnects:
                // The requests made meanwhile first: the new connection subscribes what is kept then.
                for (; !w.requests.empty(); w.requests.pop_front()) w.kept = w.requests.front();
                w.connected = true;
                w.catch_up_due = true;
                if (w.kept) {
                    w.commands.push_back(true);
                    w.unconfirmed.push_back(*w.kept);
                } else {
                    CatchUpAll(w);  // nothing to confirm: every channel is live again
                }
                return;
        }
    }
    // After a loss, once the new connection confirmed every channel: every listener catches up.
    void CatchUpAll(World& w) {
        w.catch_up_due = false;
        for (Listener* l : {&w.a, &w.b})
            if (Present(*l) && l->phase != Phase::Waiting) l->heard_from = w.published;
    }

    void Fail(const World&, const std::string& what) { EveryOrder::Fail(what + " (" + Describe(m_c) + ")"); }
    void Check(const World& w) {
        const bool listening = Listening(w);
        if (w.server_subscribed != listening) Fail(w, "the server holds the channel while no listener does, or not while one does");
        if (w.kept.has_value() != listening) Fail(w, "the thread keeps the channel while no listener does, or not while one does");
        for (const Listener* l : {&w.a, &w.b}) {
            if (l->phase == Phase::Idle) continue;
            for (size_t i = 1; i < l->heard.size(); ++i)
                if (l->heard[i] <= l->heard[i - 1]) Fail(w, "a listener heard a message twice or out of order");
            if (l->heard_from < 0) {
                if (Present(*l)) Fail(w, "a listener was never caught up");
                continue;
            }
            // Up to its leaving: everything published while it was present.
            const int until = l->phase == Phase::Left ? (l->heard.empty() ? l->heard_from : l->heard.back() + 1)
                                                      : w.published;
            for (int m = l->heard_from; m < until; ++m)
                if (std::find(l->heard.begin(), l->heard.end(), m) == l->heard.end())
                    Fail(w, "a listener missed message " + std::to_string(m));
        }
    }

    const Config m_c;
    Races& m_races;
};

TEST(ChannelReleaseInterleavingTest, EveryOrderKeepsDeliveryExactAndTheChannelBounded) {
    size_t ends = 0;
    Races races;
    for (int messages : {1, 2, 3})
        for (bool loss : {false, true})
            for (bool inside : {false, true})
                for (bool b_leaves : {false, true}) {
                    Config c{messages, loss, inside, b_leaves};
                    Explorer explorer(c, races);
                    const std::string fault = explorer.Run();
                    EXPECT_TRUE(fault.empty()) << fault;
                    ends += explorer.Ends();
                }
    EXPECT_GT(ends, 1000u);  // the bound explores races, not a handful of runs
    EXPECT_TRUE(races.subscribe_while_releasing);
    EXPECT_TRUE(races.message_for_released);
    EXPECT_TRUE(races.lost_with_release_queued);
}

// The decisions of the table that the runs above rest on, one by one.
TEST(ChannelReleaseInterleavingTest, AConfirmationOfAReleasedSubscriptionSaysNothing) {
    Channel channel;
    EXPECT_TRUE(channel.Need(1).subscribe);
    EXPECT_FALSE(channel.Need(2).subscribe);  // refused: it has listeners
    EXPECT_TRUE(channel.Release().unsubscribe);
    EXPECT_FALSE(channel.Release().unsubscribe);
    EXPECT_TRUE(channel.Need(2).subscribe);
    EXPECT_FALSE(channel.Confirmed(1).live);  // the first subscription's, released since
    EXPECT_EQ(channel.state(), State::Subscribing);
    channel.GiveUp();
    const Channel::Step live = channel.Confirmed(2);
    EXPECT_TRUE(live.live);
    EXPECT_TRUE(live.catch_up);
    EXPECT_FALSE(channel.Confirmed(2).live);  // confirmed already
    channel.Failed();
    EXPECT_EQ(channel.state(), State::Subscribing);
    channel.GiveUp();
    channel.Failed();  // a wait given up is still owed its catch-up
    EXPECT_TRUE(channel.Confirmed(2).catch_up);
}

}  // namespace
}  // namespace zorv::vimo
