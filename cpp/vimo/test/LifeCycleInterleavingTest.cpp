// Two operations on one data point (creation, deletion, a write through a kept object), run on two
// threads against the real servers, as two processes or as two threads of one process, in every
// order of their steps: each thread is held at every
// step of the life cycle (the library's step hook, and before it starts) and let go one step at a
// time, so every interleaving is run exactly, with no bet on timing. After each interleaving the
// outcomes and the end state are compared with the operations that take the data point's hold run
// one after another in the order they took it, and the announcements are checked: no value of the
// data point announced after its deletion unless a creation was announced between, and the last
// announcement of its existence tells the end state. On one server, with the publish/subscribe
// server apart, and on the cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/QevConfigClientTestHook.h"
#include "qevVimoLifeCycle.h"
#include "qevVimoSubscription.h"
#include "redis/Errors.h"
#include "redis/Redis.h"
#include "redis/RedisCluster.h"
#include "support/ChildProcess.h"
#include "support/DataPointWorld.h"
#include "support/StartupWorld.h"
#include "support/WhatOf.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;
using zorv::kesh::Uri;

constexpr auto kPatience = 30s;
constexpr const char* kOk = "<no exception>";

enum class Config { OneServer, Apart, Cluster };

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) {
    switch (info.param) {
        case Config::OneServer: return "OneServer";
        case Config::Apart: return "PubSubApart";
        default: return "Cluster";
    }
}

// Whether a data point exists and with which value type; the states the model walks through.
enum class State { Absent, Int64, String };

const char* StateName(State state) {
    return state == State::Absent ? "absent" : state == State::Int64 ? "INT64" : "STRING";
}

// Holds the two actor threads at their steps and lets one go at a time. The step hook sees every
// thread of the process; only the actors' steps on the data point under test are held.
class Conductor {
public:
    struct Event {
        int actor;
        std::optional<LifeCycleStep> step;  // empty: the actor's start
    };

    explicit Conductor(Uri uri) : m_uri(std::move(uri)) {}

    static thread_local int t_actor;

    // On an actor's thread: its step is reached; waits until the actor is let go.
    void Reach(const Uri& uri, std::optional<LifeCycleStep> step) {
        if (t_actor < 0 || (step && uri.string() != m_uri.string())) return;
        std::unique_lock<std::mutex> lock(m_mutex);
        Actor& actor = m_actors[t_actor];
        m_events.push_back(Event{t_actor, step});
        actor.waiting = true;
        actor.busy = step == LifeCycleStep::kHoldBusy;
        actor.moves_of_other = m_actors[1 - t_actor].moves;
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, kPatience, [&] { return actor.go; })) m_stuck = true;
        actor.go = false;
        actor.waiting = false;
    }
    void Finish() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_actors[t_actor].done = true;
        m_changed.notify_all();
    }
    // Waits until the actor is held at a step or done; false when it is neither in time.
    bool Settled(int index) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience,
                                  [&] { return m_actors[index].done || (m_actors[index].waiting && !m_actors[index].go); });
    }
    // Lets the actor take its next step and waits until it is held again or done.
    bool Move(int index) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_actors[index].go = true;
            ++m_actors[index].moves;
            m_changed.notify_all();
        }
        return Settled(index);
    }
    // The actors that can take a step: not done, and not waiting for the hold unless the other has
    // moved since it found the hold taken (or is done).
    std::vector<int> Movable() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<int> movable;
        for (int i = 0; i < 2; ++i) {
            const Actor& actor = m_actors[i];
            const Actor& other = m_actors[1 - i];
            if (actor.done) continue;
            if (actor.busy && !other.done && other.moves == actor.moves_of_other) continue;
            movable.push_back(i);
        }
        return movable;
    }
    bool AllDone() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_actors[0].done && m_actors[1].done;
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool Stuck() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stuck;
    }

private:
    struct Actor {
        bool waiting = false;
        bool go = false;
        bool done = false;
        bool busy = false;
        int moves = 0;
        int moves_of_other = 0;  // the other's moves when this one last reached a step
    };
    const Uri m_uri;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Actor m_actors[2];
    std::vector<Event> m_events;
    bool m_stuck = false;
};
thread_local int Conductor::t_actor = -1;

// One operation of an actor: its name and what it does; returns WhatOf's text.
struct Operation {
    enum Kind { CreateInt64, CreateString, Delete, DeleteAndCreateString, KeptWrite } kind;
};

const char* OperationName(Operation::Kind kind) {
    switch (kind) {
        case Operation::CreateInt64: return "create INT64";
        case Operation::CreateString: return "create STRING";
        case Operation::Delete: return "delete";
        case Operation::DeleteAndCreateString: return "delete, create STRING";
        default: return "write through a kept object";
    }
}

struct Pair {
    State initial;
    Operation::Kind first;
    Operation::Kind second;
    bool record = true;  // false: the data point's record is missing (as when it expired)
    // The actors as two threads of one process (they take turns inside it), or as two processes
    // (the second takes its turns apart, meeting the first on the server only).
    bool threads = false;
};

// A message of the data point as the subscriber heard it.
enum class Heard { Value, Del, Created, Deleted };

class LifeCycleInterleavingTest : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override {
        const Config config = GetParam();
        auto configuration = StartupWorld::ServicesConfiguration(config == Config::Cluster);
        const std::string redis = RequireEnv("VIMO_TEST_REDIS");
        std::string store = redis;
        if (config == Config::Apart) store = RequireEnv("VIMO_TEST_REDIS_EXT");
        if (config == Config::Cluster) {
            const std::string nodes = RequireEnv("VIMO_TEST_CLUSTER");
            store = nodes.substr(0, nodes.find(','));
        }
        const std::string kind = config == Config::Cluster ? ":CLUSTER" : ":SINGLE";
        configuration->set_redisServers({"0:" + store + kind});
        configuration->set_pubSubServerInfo("0:" + (config == Config::Apart ? redis : store) + kind);
        world.ImportClientConfiguration(*configuration);
        vimo = QevVimoFactory::GetInstance();
        records = Client(store, config == Config::Cluster);
        announcer = Client(config == Config::Apart ? redis : store, config == Config::Cluster);
        subscriber_client = std::make_shared<zorv::redis::Redis>(Options(config == Config::Apart ? redis : store),
                                                                  zorv::redis::ConnectionPoolOptions{});
        subscriber.emplace(subscriber_client->subscriber());
        subscriber->on_message([this](const std::string& channel, std::string_view message) {
            heard_raw.emplace_back(channel, std::string(message));
        });
        subscriber->on_subscribed([this](const std::string& channel) { subscribed = channel; });
        for (auto channel : {QevVimoSubscriptionChannel::CREATED_DPS, QevVimoSubscriptionChannel::DELETED_DPS})
            Subscribe(QevVimoSubscriptionChannel::GetChannelName(channel));
    }
    void TearDown() override { SetLifeCycleHook(nullptr); }

    static zorv::redis::ConnectionOptions Options(const std::string& address) {
        auto [host, port] = HostAndPort(address);
        zorv::redis::ConnectionOptions options;
        options.host = host;
        options.port = port;
        options.socket_timeout = 2s;
        return options;
    }
    static std::shared_ptr<zorv::redis::CommandClient> Client(const std::string& address, bool cluster) {
        if (cluster) return std::make_shared<zorv::redis::RedisCluster>(Options(address), zorv::redis::ConnectionPoolOptions{});
        return std::make_shared<zorv::redis::Redis>(Options(address), zorv::redis::ConnectionPoolOptions{});
    }

    void Subscribe(const std::string& channel) {
        subscribed.clear();
        subscriber->subscribe(channel);
        // Bounded by time, not by messages: the channels of creations and deletions carry those
        // of every other test on the same server.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (subscribed != channel && std::chrono::steady_clock::now() < deadline) Consume();
        ASSERT_EQ(subscribed, channel);
    }
    void Consume() {
        try {
            subscriber->consume();
        } catch (const zorv::redis::TimeoutError&) {
        }
    }

    // What was announced for `uri` since the last call, up to a sentinel published after it on
    // the node that publishes the data point's messages.
    std::vector<Heard> Announcements(const Uri& uri) {
        const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(uri);
        const std::string sentinel = "sentinel " + uri.string();
        announcer->eval_integer("redis.call('PUBLISH', ARGV[1], ARGV[2]) return 0", {uri.path()}, {channel, sentinel});
        std::vector<Heard> heard;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            Consume();
            while (!heard_raw.empty() && !ended) {
                auto [on, message] = heard_raw.front();
                heard_raw.pop_front();
                if (message == sentinel) {
                    ended = true;
                } else if (on == channel && !message.empty()) {
                    const auto type = static_cast<QevVimoPublishMessageType>(message[0]);
                    heard.push_back(type == QevVimoPublishMessageType::DEL ? Heard::Del : Heard::Value);
                } else if (message.size() > uri.string().size() &&
                           message.compare(message.size() - uri.string().size(), std::string::npos, uri.string()) == 0 &&
                           message[message.size() - uri.string().size() - 1] == ' ') {
                    heard.push_back(on == QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::CREATED_DPS)
                                        ? Heard::Created
                                        : Heard::Deleted);
                }
            }
        }
        EXPECT_TRUE(ended) << "the sentinel of " << uri.string() << " did not come";
        return heard;
    }

    State NodeState(const Uri& uri) {
        try {
            const auto node = QevVimoUtil::RetrieveConfiguration(uri, logger);
            if (!node) return State::Absent;
            return QevVimoUtil::RetrieveMetadataOf(*node, uri, logger)->getType() == QevBasicDataType::STRING
                       ? State::String
                       : State::Int64;
        } catch (const QevVimoUndefinedMetadataException&) {
            return State::Absent;
        }
    }
    State RecordState(const Uri& uri) {
        const auto record = records->get(uri.path());
        if (!record) return State::Absent;
        return record->size() > 10 && static_cast<int8_t>((*record)[10]) == static_cast<int8_t>(QevBasicDataType::STRING)
                   ? State::String
                   : State::Int64;
    }

    // Runs the pair along `prefix` (actor indices), then the first movable actor at each further
    // point; the points where the other could have moved are added to `pending`. Returns the
    // schedule it ran.
    std::vector<int> RunOnce(const Pair& pair, const std::vector<int>& prefix, std::deque<std::vector<int>>& pending) {
        const Uri uri = QevVimoUtil::MakeVimoUri(Uri("qev.vimo://" + UniquePrefix("lifecycle") + "/dp" +
                                                    std::to_string(++runs)));
        std::shared_ptr<QevVimoDataPoint<int64_t>> kept;
        if (pair.initial != State::Absent || pair.first == Operation::KeptWrite || pair.second == Operation::KeptWrite) {
            kept = vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
            if (pair.initial == State::Absent) vimo->DeleteDataPoint(uri);
            if (!pair.record) {
                EXPECT_EQ(records->del(uri.path()), 1);
            }
        }
        Subscribe(QevVimoUtil::UriToLowerCasePathAsString(uri));
        Announcements(uri);  // what the set-up announced

        Conductor conductor(uri);
        SetLifeCycleHook([&](const Uri& at, LifeCycleStep step) { conductor.Reach(at, step); });
        std::string outcome[2];
        auto run = [&](int index, Operation::Kind kind) {
            Conductor::t_actor = index;
            SetLeaseTurnsApart(index == 1 && !pair.threads);
            conductor.Reach(uri, std::nullopt);
            outcome[index] = WhatOf([&] {
                switch (kind) {
                    case Operation::CreateInt64: vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std"); break;
                    case Operation::CreateString: vimo->CreateDataPoint<std::string>(uri, "VimoStringStd"); break;
                    case Operation::Delete: vimo->DeleteDataPoint(uri); break;
                    case Operation::DeleteAndCreateString:
                        vimo->DeleteDataPoint(uri);
                        vimo->CreateDataPoint<std::string>(uri, "VimoStringStd");
                        break;
                    case Operation::KeptWrite: kept->WriteValue(42, QevVimoUtil::Now(), false); break;
                }
            });
            conductor.Finish();
        };
        std::thread first(run, 0, pair.first);
        std::thread second(run, 1, pair.second);
        std::vector<int> schedule;
        bool settled = conductor.Settled(0) && conductor.Settled(1);
        while (settled && !conductor.AllDone()) {
            const std::vector<int> movable = conductor.Movable();
            if (movable.empty()) {
                ADD_FAILURE() << "both actors wait for the hold";
                break;
            }
            int next = movable.front();
            if (schedule.size() < prefix.size()) {
                next = prefix[schedule.size()];
            } else if (movable.size() == 2) {
                std::vector<int> other = schedule;
                other.push_back(movable[1]);
                pending.push_back(other);
            }
            schedule.push_back(next);
            settled = conductor.Move(next);
        }
        SetLifeCycleHook(nullptr);
        if (!settled) ADD_FAILURE() << "an actor neither reached a step nor ended in time";
        // Lets go whoever is still held, so that the threads end.
        for (int i = 0; i < 2 && !conductor.AllDone(); ++i) conductor.Move(i);
        first.join();
        second.join();
        EXPECT_FALSE(conductor.Stuck());
        Check(pair, uri, conductor.Events(), outcome, schedule);
        if (kept) kept.reset();
        return schedule;
    }

    // The checks of one interleaving (see the file's head).
    void Check(const Pair& pair, const Uri& uri, const std::vector<Conductor::Event>& events,
               const std::string (&outcome)[2], const std::vector<int>& schedule) {
        std::ostringstream context;
        context << OperationName(pair.first) << " | " << OperationName(pair.second)
                << (pair.threads ? " (threads of one process)" : "") << ", from "
                << StateName(pair.initial) << (pair.record ? "" : " without record") << ", schedule";
        for (int step : schedule) context << ' ' << step;
        context << "; outcomes: [" << outcome[0] << "] [" << outcome[1] << "]";
        SCOPED_TRACE(context.str());
        const std::string name = uri.string();
        const std::string exists = "The Data point " + name + " already exists.";
        const std::string undefined = "The data point " + name + " with this name does not exist.";

        // The operations that take the hold, one after another in the order they took it.
        State state = pair.initial;
        std::vector<std::string> expected[2];
        size_t taken[2] = {0, 0};
        const Operation::Kind kinds[2] = {pair.first, pair.second};
        auto apply = [&](int actor) {
            const Operation::Kind kind = kinds[actor];
            const bool deleting = kind == Operation::Delete || (kind == Operation::DeleteAndCreateString && taken[actor] == 0);
            if (deleting) {
                expected[actor].push_back(state == State::Absent ? undefined : kOk);
                state = State::Absent;
            } else {
                const State made = kind == Operation::CreateInt64 ? State::Int64 : State::String;
                expected[actor].push_back(state == State::Absent ? kOk : exists);
                if (state == State::Absent) state = made;
            }
            ++taken[actor];
        };
        for (const auto& event : events)
            if (event.step == LifeCycleStep::kHoldTaken && kinds[event.actor] != Operation::KeptWrite) apply(event.actor);
        for (int actor = 0; actor < 2; ++actor) {
            if (kinds[actor] == Operation::KeptWrite) continue;
            // An actor's outcome is that of its last operation, or of the first that failed.
            std::string model = kOk;
            for (const std::string& result : expected[actor])
                if (result != kOk) {
                    model = result;
                    break;
                }
            if (kinds[actor] == Operation::DeleteAndCreateString && !expected[actor].empty() &&
                expected[actor].front() != kOk)
                model = expected[actor].front();
            EXPECT_EQ(outcome[actor], model) << "actor " << actor;
        }
        for (int actor = 0; actor < 2; ++actor) {
            if (kinds[actor] != Operation::KeptWrite) continue;
            EXPECT_TRUE(outcome[actor] == kOk || outcome[actor] == undefined ||
                        outcome[actor] == "Data point " + name + " holds a value of type STRING, not INT64")
                << outcome[actor];
        }

        // End state: as the model says; the record there exactly when the node is, of its type;
        // no hold left.
        const State node = NodeState(uri);
        EXPECT_EQ(StateName(node), std::string(StateName(state)));
        EXPECT_EQ(StateName(RecordState(uri)), std::string(StateName(node)));
        EXPECT_FALSE(records->get("{" + uri.path() + "}.hold").has_value());

        // Announcements.
        const std::vector<Heard> heard = Announcements(uri);
        bool deleted = false;
        std::optional<bool> last_existence;
        for (size_t i = 0; i < heard.size(); ++i) {
            switch (heard[i]) {
                case Heard::Created:
                    deleted = false;
                    last_existence = true;
                    break;
                case Heard::Deleted:
                    deleted = true;
                    last_existence = false;
                    break;
                case Heard::Value: {
                    const bool creations = i + 1 < heard.size() && heard[i + 1] == Heard::Created;
                    if (deleted && !creations && !ApartWriteBeforeRemoval(events, kinds))
                        ADD_FAILURE() << "a value announced after the deletion, message " << i;
                    break;
                }
                case Heard::Del: break;
            }
        }
        if (last_existence) {
            EXPECT_EQ(*last_existence, node != State::Absent) << "the last announcement";
        }
    }

    // With the publish/subscribe server apart, a write's announcement is a step after its record:
    // one whose record the deletion then removed may be heard after the deletion.
    bool ApartWriteBeforeRemoval(const std::vector<Conductor::Event>& events, const Operation::Kind (&kinds)[2]) {
        if (GetParam() != Config::Apart) return false;
        std::optional<size_t> written, removed;
        for (size_t i = 0; i < events.size(); ++i) {
            if (kinds[events[i].actor] == Operation::KeptWrite && events[i].step == LifeCycleStep::kRecordWritten &&
                !written)
                written = i;
            if (kinds[events[i].actor] != Operation::KeptWrite && events[i].step == LifeCycleStep::kRecordRemoved &&
                !removed)
                removed = i;
        }
        return written && removed && *written < *removed;
    }

    // Every interleaving of the pair; returns how many ran.
    int RunAll(const Pair& pair) {
        std::deque<std::vector<int>> pending{{}};
        int count = 0;
        while (!pending.empty() && count < 400) {
            const std::vector<int> prefix = pending.front();
            pending.pop_front();
            RunOnce(pair, prefix, pending);
            ++count;
            if (::testing::Test::HasFailure()) return count;  // the first failing interleaving tells enough
        }
        EXPECT_TRUE(pending.empty()) << "more interleavings than the bound";
        return count;
    }

    StartupWorld world;
    std::shared_ptr<QevVimo> vimo;
    std::shared_ptr<zorv::redis::CommandClient> records;    // the record store
    std::shared_ptr<zorv::redis::CommandClient> announcer;  // publishes on the announcements' server
    std::shared_ptr<zorv::redis::Redis> subscriber_client;
    std::optional<zorv::redis::Subscriber> subscriber;
    std::deque<std::pair<std::string, std::string>> heard_raw;
    std::string subscribed;
    int runs = 0;
    log4cplus::Logger logger = zorv::log::QevLogManager::GetLogger("LifeCycleInterleavingTest");
};

TEST_P(LifeCycleInterleavingTest, EveryOrderOfTwoOperationsKeepsTheLifeCycleWhole) {
    const std::vector<Pair> pairs{
        {State::Int64, Operation::CreateInt64, Operation::Delete},
        {State::Absent, Operation::CreateInt64, Operation::CreateInt64},
        {State::Absent, Operation::CreateInt64, Operation::CreateString},
        {State::Int64, Operation::Delete, Operation::Delete},
        {State::Int64, Operation::Delete, Operation::KeptWrite},
        {State::Int64, Operation::Delete, Operation::KeptWrite, false},
        {State::Absent, Operation::CreateInt64, Operation::KeptWrite},
        {State::Absent, Operation::CreateString, Operation::KeptWrite},
        {State::Int64, Operation::DeleteAndCreateString, Operation::KeptWrite},
        {State::Int64, Operation::CreateInt64, Operation::Delete, true, true},
        {State::Absent, Operation::CreateInt64, Operation::CreateString, true, true},
        {State::Int64, Operation::Delete, Operation::KeptWrite, false, true},
    };
    int total = 0;
    for (const Pair& pair : pairs) {
        const int count = RunAll(pair);
        std::cout << OperationName(pair.first) << " | " << OperationName(pair.second)
                  << (pair.threads ? " (threads of one process)" : "") << ": " << count
                  << " interleavings" << std::endl;
        total += count;
        if (HasFailure()) break;
    }
    std::cout << total << " interleavings in all" << std::endl;
}

// A process killed between two steps of a creation or deletion leaves its hold (until it lapses)
// and: a node without record (a creation killed after its node), or a record without node (a
// deletion killed after its node). Each state is made here as the kill leaves it, with a hold that
// lapses in 1.5 s; the next operation of another process waits for the lapse and ends clearly.
TEST_P(LifeCycleInterleavingTest, WhatAKilledProcessLeftIsHandledByTheNextOperation) {
    if (GetParam() != Config::OneServer) GTEST_SKIP() << "the same protocol on every configuration";
    enum class Left { Hold, NodeWithoutRecord, RecordWithoutNode };
    struct Case {
        const char* name;
        Left left;
        std::function<std::string(const Uri&)> next;
        std::string outcome;  // "%" stands for the URI
        State node;           // at the end
        State record;
    };
    const auto read_quality = [&](const Uri& uri) {
        return vimo->GetDataPoint<int64_t>(uri)->ReadValue(false)->GetQuality() == QevVimoDpQuality::OK ? "OK" : "BAD";
    };
    const std::vector<Case> cases{
        {"hold: a deletion", Left::Hold, [&](const Uri& uri) { return WhatOf([&] { vimo->DeleteDataPoint(uri); }); },
         kOk, State::Absent, State::Absent},
        {"hold: a creation", Left::Hold,
         [&](const Uri& uri) { return WhatOf([&] { vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std"); }); },
         "The Data point % already exists.", State::Int64, State::Int64},
        {"node without record: a read", Left::NodeWithoutRecord, [&](const Uri& uri) { return read_quality(uri); },
         "BAD", State::Int64, State::Absent},
        {"node without record: a write, then a read", Left::NodeWithoutRecord,
         [&](const Uri& uri) {
             vimo->GetDataPoint<int64_t>(uri)->WriteValue(7, QevVimoUtil::Now(), false);
             return std::to_string(vimo->GetDataPoint<int64_t>(uri)->ReadValue(false)->GetValue());
         },
         "7", State::Int64, State::Int64},
        {"node without record: a creation", Left::NodeWithoutRecord,
         [&](const Uri& uri) { return WhatOf([&] { vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std"); }); },
         "The Data point % already exists.", State::Int64, State::Absent},
        {"node without record: a deletion", Left::NodeWithoutRecord,
         [&](const Uri& uri) { return WhatOf([&] { vimo->DeleteDataPoint(uri); }); }, kOk, State::Absent, State::Absent},
        {"record without node: a deletion", Left::RecordWithoutNode,
         [&](const Uri& uri) { return WhatOf([&] { vimo->DeleteDataPoint(uri); }); }, kOk, State::Absent, State::Absent},
        {"record without node: a creation of another type, then a read", Left::RecordWithoutNode,
         [&](const Uri& uri) {
             const std::string created = WhatOf([&] { vimo->CreateDataPoint<std::string>(uri, "VimoStringStd"); });
             if (created != kOk) return created;
             return std::string(vimo->GetDataPoint<std::string>(uri)->ReadValue(false)->GetQuality() ==
                                        QevVimoDpQuality::OK
                                    ? "OK"
                                    : "BAD");
         },
         "OK", State::String, State::String},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uri uri = QevVimoUtil::MakeVimoUri(Uri("qev.vimo://" + UniquePrefix("killed") + "/dp" + std::to_string(++runs)));
        vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
        if (c.left == Left::NodeWithoutRecord) {
            ASSERT_EQ(records->del(uri.path()), 1);
        }
        if (c.left == Left::RecordWithoutNode) QevVimoUtil::RemoveDataPointConfiguration(uri, logger);
        ASSERT_TRUE(records->set("{" + uri.path() + "}.hold", "killed", 1500ms, true));

        std::string expected = c.outcome;
        if (const auto at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, uri.string());
        EXPECT_EQ(c.next(uri), expected);
        EXPECT_EQ(StateName(NodeState(uri)), std::string(StateName(c.node)));
        EXPECT_EQ(StateName(RecordState(uri)), std::string(StateName(c.record)));
    }
}

// Two threads of one process create and delete one data point over and over: they take turns
// inside the process, so no operation waits for its own process's lease to lapse, and every round
// leaves the data point whole.
TEST_P(LifeCycleInterleavingTest, TwoThreadsOfOneProcessTakeTurns) {
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri("qev.vimo://" + UniquePrefix("threads") + "/dp"));
    const std::string name = uri.string();
    constexpr int kRounds = 40;
    std::mutex mutex;
    std::chrono::milliseconds longest{0};
    std::vector<std::string> unexpected;
    auto run = [&] {
        for (int round = 0; round < kRounds; ++round) {
            for (bool create : {true, false}) {
                const auto start = std::chrono::steady_clock::now();
                const std::string outcome = WhatOf([&] {
                    if (create)
                        vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
                    else
                        vimo->DeleteDataPoint(uri);
                });
                const auto took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                const std::string other = create ? "The Data point " + name + " already exists."
                                                 : "The data point " + name + " with this name does not exist.";
                std::lock_guard<std::mutex> lock(mutex);
                longest = std::max(longest, took);
                if (outcome != kOk && outcome != other) unexpected.push_back(outcome);
            }
        }
    };
    std::thread first(run), second(run);
    first.join();
    second.join();
    EXPECT_LT(longest.count(), 5000) << "an operation waited for its own process";
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    EXPECT_EQ(StateName(RecordState(uri)), std::string(StateName(NodeState(uri))));
    EXPECT_FALSE(records->get("{" + uri.path() + "}.hold").has_value());
}

// An operation whose lease lapses at one of its steps (this process's lease clock moved past the
// lease's validity, and another process holding the data point's lease since) changes nothing
// after that step, fails saying what it changed, and leaves the other's lease alone. A lease lost
// on the server unseen by its process (a server that lost its keys) is still never released over
// another's. Every lease is taken with its validity.
TEST_P(LifeCycleInterleavingTest, AnOperationWhoseLeaseLapsedChangesNothingAfterIt) {
    struct Case {
        const char* name;
        State initial;
        bool record;
        Operation::Kind operation;
        LifeCycleStep at;
        bool clock_moved;      // false: the process cannot know (the server lost the key)
        std::string outcome;   // a part of the outcome's text
    };
    const std::string lapsed = "lapsed before its step; ";
    std::vector<Case> cases{
        {"create, once its lease is taken", State::Absent, true, Operation::CreateInt64, LifeCycleStep::kHoldTaken, true,
         lapsed + "nothing was changed"},
        {"create, once its node is made", State::Absent, true, Operation::CreateInt64, LifeCycleStep::kNodeCreated, true,
         lapsed + "its configuration node was made, its first value not written"},
        {"delete, once its lease is taken", State::Int64, true, Operation::Delete, LifeCycleStep::kHoldTaken, true,
         lapsed + "nothing was changed"},
        {"delete, once it read the record", State::Int64, true, Operation::Delete, LifeCycleStep::kRecordRead, true,
         lapsed + "nothing was changed"},
        {"delete, once its node is removed", State::Int64, true, Operation::Delete, LifeCycleStep::kNodeRemoved, true,
         lapsed + "its configuration node was removed, its record not"},
        {"a write without record, once it read the node", State::Int64, false, Operation::KeptWrite,
         LifeCycleStep::kNodeRead, true, lapsed + "nothing was changed"},
    };
    if (GetParam() == Config::Apart)
        cases.push_back({"delete, its lease lost unseen once its record is removed", State::Int64, true,
                         Operation::Delete, LifeCycleStep::kRecordRemoved, false, kOk});
    const std::string other = "another process";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uri uri = QevVimoUtil::MakeVimoUri(Uri("qev.vimo://" + UniquePrefix("lapse") + "/dp" + std::to_string(++runs)));
        const std::string hold = "{" + uri.path() + "}.hold";
        std::shared_ptr<QevVimoDataPoint<int64_t>> kept;
        if (c.initial != State::Absent) {
            kept = vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
            if (!c.record) {
                ASSERT_EQ(records->del(uri.path()), 1);
            }
        }
        bool fired = false;
        State node_then = State::Absent;
        std::optional<std::string> record_then;
        SetLifeCycleHook([&](const Uri& at, LifeCycleStep step) {
            if (at.string() != uri.string()) return;
            if (step == LifeCycleStep::kHoldTaken) {
                const long long left = records->eval_integer("return redis.call('PTTL', KEYS[1])", {hold}, {});
                EXPECT_GT(left, 0) << "a lease without expiry";
                EXPECT_LE(left, std::chrono::milliseconds(kLeaseValidity).count());
            }
            if (step != c.at || fired) return;
            fired = true;
            if (c.clock_moved) AdvanceLeaseClock(kLeaseValidity);
            records->set(hold, other, 10s, false);
            node_then = NodeState(uri);
            record_then = records->get(uri.path());
        });
        const std::string outcome = WhatOf([&] {
            switch (c.operation) {
                case Operation::CreateInt64: vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std"); break;
                case Operation::Delete: vimo->DeleteDataPoint(uri); break;
                default: kept->WriteValue(42, QevVimoUtil::Now(), false); break;
            }
        });
        SetLifeCycleHook(nullptr);
        ASSERT_TRUE(fired) << "the step was not reached; outcome: " << outcome;
        if (c.outcome == kOk) {
            EXPECT_EQ(outcome, kOk);
        } else {
            EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
            EXPECT_EQ(StateName(NodeState(uri)), std::string(StateName(node_then)));
            EXPECT_EQ(records->get(uri.path()), record_then);
        }
        EXPECT_EQ(records->get(hold), other) << "another's lease was released";
        records->del(hold);
    }
}

// An operation stalled past its lease (this process's clock moved past the validity), or whose
// lease the server lost unseen (its key gone), at a step or inside a configuration-store step,
// while another process deletes the data point and makes it again: the stalled operation's steps
// land late and change nothing of the new data point, which stays whole; the operation fails
// saying what it changed.
TEST_P(LifeCycleInterleavingTest, AStepThatLandsLateChangesNothingAnotherMade) {
    struct Case {
        const char* name;
        Operation::Kind operation;
        std::optional<LifeCycleStep> at;  // a step of the life cycle, or
        const char* store_step;           // one of the configuration store, as it begins
        bool clock_moved;                 // false: the server lost the lease unseen
        std::string outcome;              // a part of the outcome's text
    };
    const std::string unchanged = "lapsed before its step; nothing was changed";
    const std::vector<Case> cases{
        {"delete, its lease lost once taken", Operation::Delete, LifeCycleStep::kHoldTaken, nullptr, false, unchanged},
        {"delete, stalled once it read the record", Operation::Delete, LifeCycleStep::kRecordRead, nullptr, true,
         unchanged},
        {"delete, its lease lost once it read the node's owner", Operation::Delete, LifeCycleStep::kOwnerRead, nullptr,
         false, unchanged},
        {"delete, stalled inside the node's removal", Operation::Delete, std::nullopt, "DeleteConfigOwnedBy", true,
         unchanged},
        {"delete, its lease lost inside the node's removal", Operation::Delete, std::nullopt, "DeleteConfigOwnedBy",
         false, unchanged},
        {"create, stalled inside the node's making", Operation::CreateInt64, std::nullopt, "SaveTargetConfig", true,
         " already exists."},
    };
    ChildProcess peer({FACADE_PEER_PROCESS});
    auto ask = [&](const std::string& command) {
        EXPECT_TRUE(peer.WriteLine(command)) << command;
        return peer.ReadLine(std::chrono::seconds(30)).value_or("no answer");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uri uri =
            QevVimoUtil::MakeVimoUri(Uri("qev.vimo://" + UniquePrefix("late") + "/peer" + std::to_string(++runs)));
        const std::string node_path = QevVimoGlobal::GetTargetConfigDataPointsPath() + uri.path();
        if (c.operation == Operation::Delete) vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
        bool fired = false;
        // The other process's turn: this one's lease gone, the data point deleted (when there is one)
        // and made again with another value type.
        auto others_turn = [&] {
            fired = true;
            if (c.clock_moved) AdvanceLeaseClock(kLeaseValidity);
            records->del("{" + uri.path() + "}.hold");
            if (c.operation == Operation::Delete) {
                EXPECT_EQ(ask("delete " + uri.string()), "ok");
            }
            EXPECT_EQ(ask("create " + uri.string() + " VimoStringStd"), "ok");
        };
        if (c.at) {
            SetLifeCycleHook([&](const Uri& step_uri, LifeCycleStep step) {
                if (step_uri.string() == uri.string() && step == *c.at && !fired) others_turn();
            });
        } else {
            zorv::config::testing::SetStepHook([&](const std::string& operation, const Uri& node,
                                                   zorv::config::testing::StepPoint point) {
                if (operation == c.store_step && point == zorv::config::testing::StepPoint::kBegun &&
                    node.path() == node_path && !fired)
                    others_turn();
            });
        }
        const std::string outcome = WhatOf([&] {
            if (c.operation == Operation::Delete)
                vimo->DeleteDataPoint(uri);
            else
                vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
        });
        SetLifeCycleHook(nullptr);
        zorv::config::testing::SetStepHook(nullptr);
        ASSERT_TRUE(fired) << "the step was not reached; outcome: " << outcome;
        EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
        EXPECT_EQ(StateName(NodeState(uri)), std::string(StateName(State::String)));
        EXPECT_EQ(StateName(RecordState(uri)), std::string(StateName(State::String)));
        EXPECT_EQ(ask("delete " + uri.string()), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, LifeCycleInterleavingTest,
                         ::testing::Values(Config::OneServer, Config::Apart, Config::Cluster), ConfigName);

}  // namespace
}  // namespace zorv::vimo::testing
