// MOVED, ASK and TRYAGAIN, made by moving slots of a private cluster (the shared one is left
// alone). Each test moves a slot of its own from the node that serves it to the next node (and
// back). What a transaction ran where is seen by the nodes themselves (CommandLog).

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "ClusterExecutor.h"
#include "CommandLog.h"
#include "KeySlot.h"
#include "RepeatingWriter.h"
#include "TestServers.h"
#include "redis/Errors.h"
#include "redis/RedisCluster.h"

namespace zorv::redis::testing {
namespace {

using namespace std::chrono_literals;

class ClusterMigrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { private_cluster = new PrivateCluster(); }
    static void TearDownTestSuite() {
        delete private_cluster;
        private_cluster = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(private_cluster, nullptr);
        nodes = private_cluster->nodes();
        ConnectionPoolOptions pool;
        pool.size = 2;
        pool.wait_timeout = 5s;
        cluster = std::make_unique<RedisCluster>(nodes[0], pool);
        // A slot of its own for every run of every test (a moved slot stays moved).
        static int runs = 0;
        tag = "{" + key_prefix() + std::to_string(++runs) + "}";
        slot = detail::key_slot(tag);
        source = private_cluster->owner_of(slot);
        target = (source + 1) % nodes.size();
    }

    // First half of a slot move: the target imports, the source migrates; then `keys` move.
    void start_moving(const std::vector<std::string>& keys) {
        private_cluster->begin_slot_move(slot, source, target);
        private_cluster->migrate(source, target, keys);
    }

    // Second half: the rest of the slot's keys move, and every node learns that the target serves it.
    void finish_moving() { private_cluster->end_slot_move(slot, source, target); }

    static PrivateCluster* private_cluster;
    std::vector<ConnectionOptions> nodes;
    std::unique_ptr<RedisCluster> cluster;
    std::string tag;
    int slot = 0;
    std::size_t source = 0;
    std::size_t target = 0;
};

PrivateCluster* ClusterMigrationTest::private_cluster = nullptr;

// A run of the log as text: "node N: ASKING" or "node N: MULTI SET k v | PUBLISH c v EXEC".
std::string describe(const CommandLog::Run& run) {
    std::string text = "node " + std::to_string(run.node) + ": " + (run.transaction ? "MULTI " : "");
    for (std::size_t i = 0; i < run.commands.size(); ++i) {
        if (i > 0) text += " | ";
        for (std::size_t k = 0; k < run.commands[i].size(); ++k) text += (k > 0 ? " " : "") + run.commands[i][k];
    }
    return text + (run.transaction ? " EXEC" : "");
}

// The runs other than the client's CLUSTER SLOTS and the test's INFO, as text.
std::vector<std::string> described(const std::vector<CommandLog::Run>& runs) {
    std::vector<std::string> texts;
    for (const CommandLog::Run& run : runs) {
        const std::string& name = run.commands.at(0).at(0);
        if (run.transaction || (name != "CLUSTER" && name != "INFO")) texts.push_back(describe(run));
    }
    return texts;
}

// A call on a thread of its own: its result, or the text of the `Error` it raised.
class BackgroundCall {
public:
    explicit BackgroundCall(std::function<std::string()> call)
        : m_thread([this, call = std::move(call)] {
              std::string result;
              try {
                  result = call();
              } catch (const Error& e) {
                  result = e.what();
              }
              std::lock_guard<std::mutex> lock(m_mutex);
              m_done = true;
              m_result = result;
          }) {}
    ~BackgroundCall() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Whether `progress` came true (polled, at most 30 s) while the call still ran.
    bool RunsUntil(const std::function<bool()>& progress) {
        const bool progressed = wait_until(30s, [&] { return Done() || progress(); });
        return progressed && !Done();
    }
    // What it gave, waiting for its end.
    std::string Outcome() {
        if (m_thread.joinable()) m_thread.join();
        return m_result;
    }
    // What it gave, or that it still runs; waits for nothing.
    std::string SoFar() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done ? m_result : "(still running)";
    }

private:
    bool Done() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }

    std::mutex m_mutex;
    bool m_done = false;
    std::string m_result;
    std::thread m_thread;
};

TEST_F(ClusterMigrationTest, ATransactionMetWithAskRunsWholeOnTheTarget) {
    const std::string key = tag + "record";
    const std::string channel = tag + "announce";
    cluster->mset({{key, "old"}});
    start_moving({key});

    CommandLog log(nodes);
    const std::vector<Reply> replies = cluster->atomic(key, {{"SET", key, "new"}, {"PUBLISH", channel, "new"}});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].text, "OK");
    // The source refused the SET (ASK) and ran nothing; the target ran both, after ASKING on the
    // same connection.
    const std::vector<CommandLog::Run> runs = log.runs();
    const std::string at = "node " + std::to_string(target) + ": ";
    EXPECT_EQ(described(runs), (std::vector<std::string>{at + "ASKING",
                                                         at + "MULTI SET " + key + " new | PUBLISH " + channel +
                                                             " new EXEC"}));
    if (runs.size() == 2) {
        EXPECT_EQ(runs[0].client, runs[1].client);
    }
    finish_moving();
    EXPECT_EQ(cluster->get(key), "new");
}

TEST_F(ClusterMigrationTest, ATransactionMetWithMovedRunsWholeOnTheNewOwner) {
    const std::string key = tag + "record";
    const std::string channel = tag + "announce";
    cluster->mset({{key, "old"}});  // the client's slot map names the source
    private_cluster->move_slot(slot, source, target);

    CommandLog log(nodes);
    const std::vector<Reply> replies = cluster->atomic(key, {{"SET", key, "new"}, {"PUBLISH", channel, "new"}});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].text, "OK");
    EXPECT_EQ(described(log.runs()), (std::vector<std::string>{"node " + std::to_string(target) + ": MULTI SET " +
                                                               key + " new | PUBLISH " + channel + " new EXEC"}));
    EXPECT_EQ(cluster->get(key), "new");
}

// A writer runs {SET key, PUBLISH channel} transactions back to back while the slot moves back
// and forth. Each move waits for writes while the slot is migrating (ASK) and after it moved
// (MOVED, the writer's map still names the old owner), so both refusals are met every time. The
// nodes must have run every transaction whole and once: its SET never alone, never apart from
// its PUBLISH.
TEST_F(ClusterMigrationTest, TransactionsRunWholeWhileTheSlotMovesBackAndForth) {
    const std::string key = tag + "record";
    const std::string channel = tag + "announce";
    cluster->mset({{key, "initial"}});
    CommandLog log(nodes);

    std::size_t next = 0;  // the writer's alone
    RepeatingWriter writer(
        [&] {
            const std::string value = std::to_string(next++);
            cluster->atomic(key, {{"SET", key, value}, {"PUBLISH", channel, value}});
        },
        1000000);
    std::size_t owner = source;
    for (int move = 0; move < 6; ++move) {
        const std::size_t next_owner = owner == source ? target : source;
        private_cluster->move_slot(slot, owner, next_owner,
                                   [&] { EXPECT_EQ(writer.wait_for_more(2), "") << "while migrating"; });
        EXPECT_EQ(writer.wait_for_more(2), "") << "after the move";
        owner = next_owner;
    }
    EXPECT_EQ(writer.stop(), "");

    std::size_t transactions = 0;
    for (const CommandLog::Run& run : log.runs()) {
        for (const auto& command : run.commands) {
            const bool write = command.size() >= 2 && command[0] == "SET" && command[1] == key;
            const bool announcement = command.size() >= 2 && command[0] == "PUBLISH" && command[1] == channel;
            if (!write && !announcement) continue;  // e.g. the key's RESTORE-ASKING of a migration
            if (write) ++transactions;
            ASSERT_TRUE(run.transaction && run.commands.size() == 2 && run.commands[0].at(0) == "SET" &&
                        run.commands[1].at(0) == "PUBLISH" && run.commands[0].at(2) == run.commands[1].at(2))
                << describe(run);
        }
    }
    EXPECT_EQ(transactions, writer.writes());
}

TEST_F(ClusterMigrationTest, MovedIsFollowedAndTheSlotMapIsRefreshed) {
    const std::string key = tag + "moved";
    cluster->mset({{key, "v"}});
    start_moving({key});
    finish_moving();

    const long long source_gets = command_calls(nodes[source], "get");
    const long long target_gets = command_calls(nodes[target], "get");
    EXPECT_EQ(cluster->get(key), "v");  // to the source, MOVED, then to the target
    EXPECT_EQ(cluster->get(key), "v");  // straight to the target
    EXPECT_EQ(command_calls(nodes[source], "get") - source_gets, 1);
    EXPECT_EQ(command_calls(nodes[target], "get") - target_gets, 2);
}

TEST_F(ClusterMigrationTest, AskIsFollowedWithoutChangingTheSlotMap) {
    const std::string moved = tag + "moved";
    const std::string staying = tag + "staying";
    cluster->mset({{moved, "m"}});
    cluster->mset({{staying, "s"}});
    start_moving({moved});

    const long long asking = command_calls(nodes[target], "asking");
    const long long source_gets = command_calls(nodes[source], "get");
    const long long target_gets = command_calls(nodes[target], "get");
    EXPECT_EQ(cluster->get(moved), "m");
    EXPECT_EQ(cluster->get(moved), "m");
    EXPECT_EQ(cluster->get(staying), "s");
    // Each GET went to the source first, as the map still names it; only the moved key was asked
    // for on the target, each time with ASKING.
    EXPECT_EQ(command_calls(nodes[source], "get") - source_gets, 3);
    EXPECT_EQ(command_calls(nodes[target], "get") - target_gets, 2);
    EXPECT_EQ(command_calls(nodes[target], "asking") - asking, 2);

    // A new key of a migrating slot is created on the target.
    const std::string created = tag + "created";
    cluster->mset({{created, "c"}});
    finish_moving();
    EXPECT_EQ(cluster->get(created), "c");
    EXPECT_EQ(cluster->get(staying), "s");
}

// A script goes by its key as a command does: ASK, then MOVED, followed to the node that holds the
// key, each run once there (a node that does not hold the script yet ran nothing before its text).
TEST_F(ClusterMigrationTest, AScriptFollowsAskAndMovedAndRunsOnce) {
    const std::string key = tag + "counter";
    const Script script("return redis.call('INCRBY', KEYS[1], ARGV[1]) -- " + tag);
    cluster->mset({{key, "0"}});
    EXPECT_EQ(cluster->script_integer(script, key, {"1"}), 1);  // on the source
    start_moving({key});
    EXPECT_EQ(cluster->script_integer(script, key, {"10"}), 11);  // ASK
    finish_moving();
    EXPECT_EQ(cluster->script_integer(script, key, {"100"}), 111);  // MOVED
    EXPECT_EQ(admin(nodes[target], {"GET", key}).text, "111");
}

// A slot between owners for longer than a burst of redirections lasts: the source has handed it to
// the target, which still imports it, so each answers MOVED naming the other (as when an operator
// tells the source first). A write, as a command and as a transaction, keeps following them with
// growing pauses until the move ends, then lands once. A client whose time-out runs out first
// raises what it always did, and its write ran nowhere.
TEST_F(ClusterMigrationTest, AWriteWhileTheSlotIsBetweenOwnersLandsOnceTheMoveEnds) {
    const Script increment("return redis.call('INCR', KEYS[1])");
    // The name the nodes count each write's attempts by, and the write.
    const std::vector<std::tuple<const char*, const char*, std::function<void(CommandClient&, const std::string&)>>>
        cases{
            {"script", "evalsha", [&](CommandClient& client, const std::string& key) {
                 client.script_integer(increment, key, {});
             }},
            {"transaction", "incr", [](CommandClient& client, const std::string& key) {
                 client.atomic(key, {{"INCR", key}, {"PUBLISH", key + "announce", "1"}});
             }},
        };
    for (const auto& [name, counted, write] : cases) {
        SCOPED_TRACE(name);
        // A slot of its own for each case.
        const std::string key = "{" + key_prefix() + name + "}counter";
        const int case_slot = detail::key_slot(key);
        const std::size_t from = private_cluster->owner_of(case_slot);
        const std::size_t to = (from + 1) % nodes.size();
        cluster->mset({{key, "0"}});
        private_cluster->begin_slot_move(case_slot, from, to);
        private_cluster->migrate(from, to, {key});
        EXPECT_EQ(admin(nodes[from], {"CLUSTER", "SETSLOT", std::to_string(case_slot), "NODE",
                                      private_cluster->node_id(to)})
                      .text,
                  "OK");
        auto attempts = [&, counted = std::string(counted)] {
            return command_calls(nodes[from], counted) + command_calls(nodes[to], counted);
        };
        const long long attempts_before = attempts();

        // The time-out is the write's budget for following redirections: far more than it needs here.
        ConnectionOptions patient = nodes[0];
        patient.socket_timeout = 60s;
        RedisCluster writing(patient, ConnectionPoolOptions{});
        BackgroundCall writer([&, &write = write] {
            write(writing, key);
            return std::string();
        });
        // More attempts than a write that follows 16 redirections makes at most.
        EXPECT_TRUE(writer.RunsUntil([&] { return attempts() - attempts_before > 17; }))
            << "the write ended while the slot was between owners: " << writer.SoFar();

        ConnectionOptions hasty = nodes[0];
        hasty.socket_timeout = 1s;
        RedisCluster giving_up(hasty, ConnectionPoolOptions{});
        const auto began = std::chrono::steady_clock::now();
        try {
            write(giving_up, key);
            ADD_FAILURE() << "a write with a 1 s time-out landed while the slot was between owners";
        } catch (const ReplyError& e) {
            ADD_FAILURE() << "raised as a reply error: " << e.what();
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Too many cluster redirections; the last was: MOVED ", 0), 0u)
                << e.what();
        }
        EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms) << "gave up before its time-out";

        private_cluster->end_slot_move(case_slot, from, to);
        EXPECT_EQ(writer.Outcome(), "");
        EXPECT_EQ(admin(nodes[to], {"GET", key}).text, "1");
    }
}

// A slot that never settles while a write with a short time-out goes to it: the write must end
// with an error within its time-out (plus kSlack, for a busy machine), having run nowhere. Each
// case is far from that bound without one deadline for the whole call: "handed to a node that
// stopped answering" waits the time-out three times over (the reload asks the new owner, then the
// seed, then the attempt waits for the new owner once more); "keys split by the move" retries
// TRYAGAIN 6 times whatever its time-out, where 10 ms doubling pauses that count against 100 ms
// leave room for 4 attempts at most.
TEST_F(ClusterMigrationTest, AWriteEndsWithinItsTimeOutWhileTheSlotNeverSettles) {
    constexpr auto kSlack = 2s;
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        bool split;            // only `moved` migrates (TRYAGAIN); else both, and `from` hands the slot over
        bool freeze;           // the new owner and the seed stop answering
        long long max_attempts;  // of the write at `from`; 0: not counted
    };
    const std::vector<Case> cases{
        {"between owners, MOVED back and forth", 1000ms, false, false, 0},
        {"handed to a node that stopped answering", 1500ms, false, true, 0},
        {"keys split by the move, TRYAGAIN", 100ms, true, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string case_tag = "{" + key_prefix() + c.name + "}";
        const std::string moved = case_tag + "moved";
        const std::string staying = case_tag + "staying";
        const int case_slot = detail::key_slot(case_tag);
        const std::size_t from = private_cluster->owner_of(case_slot);
        const std::size_t to = (from + 1) % nodes.size();
        const std::size_t seed = (from + 2) % nodes.size();
        ConnectionOptions hasty = nodes[seed];
        hasty.socket_timeout = c.timeout;
        RedisCluster client(hasty, ConnectionPoolOptions{});
        // Also loads the client's slot map, and its connection to `from`, while every node answers.
        ASSERT_TRUE(wait_until(10s, [&] {
            try {
                client.mset({{moved, "1"}, {staying, "2"}});
                return true;
            } catch (const Error&) {
                return false;
            }
        }));
        private_cluster->begin_slot_move(case_slot, from, to);
        private_cluster->migrate(from, to,
                                 c.split ? std::vector<std::string>{moved} : std::vector<std::string>{moved, staying});
        if (!c.split) {
            ASSERT_EQ(admin(nodes[from], {"CLUSTER", "SETSLOT", std::to_string(case_slot), "NODE",
                                          private_cluster->node_id(to)})
                          .text,
                      "OK");
        }
        struct Thawing {
            ~Thawing() {
                for (std::size_t node : frozen) private_cluster->thaw(node);
            }
            std::vector<std::size_t> frozen;
        } thawing;
        if (c.freeze) {
            thawing.frozen = {to, seed};
            for (std::size_t node : thawing.frozen) private_cluster->freeze(node);
        }
        const long long attempts_before = command_calls(nodes[from], "mset");

        const auto began = std::chrono::steady_clock::now();
        try {
            client.atomic(moved, {{"MSET", moved, "x", staying, "y"}, {"PUBLISH", case_tag + "announce", "x"}});
            ADD_FAILURE() << "the write landed while the slot never settled";
        } catch (const Error& e) {
            if (!c.split) {
                EXPECT_EQ(dynamic_cast<const ReplyError*>(&e), nullptr) << "a refusal: " << e.what();
            }
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_LT(took.count(), std::chrono::milliseconds(c.timeout + kSlack).count()) << "ms taken";
        if (c.max_attempts > 0) {
            EXPECT_LE(command_calls(nodes[from], "mset") - attempts_before, c.max_attempts);
        }

        for (std::size_t node : thawing.frozen) private_cluster->thaw(node);
        private_cluster->end_slot_move(case_slot, from, to);
        const Reply values = admin(nodes[to], {"MGET", moved, staying});
        ASSERT_EQ(values.elements.size(), 2u);
        EXPECT_EQ(values.elements[0].text, "1");
        EXPECT_EQ(values.elements[1].text, "2");
    }
}

// Two calls of a client whose slot map is not loaded yet, while its seed stopped answering: one
// loads the map and the other waits for that load, but only within its own time-out (without a
// deadline for the whole call it waited for the other's reply, then for its own: twice as long).
TEST_F(ClusterMigrationTest, CallsWaitingForEachOthersSlotMapLoadEndWithinTheirTimeOut) {
    constexpr auto kTimeout = 3s;
    constexpr auto kSlack = 2s;
    const std::size_t seed = 0;
    ConnectionOptions hasty = nodes[seed];
    hasty.socket_timeout = kTimeout;
    RedisCluster client(hasty, ConnectionPoolOptions{});
    struct Thawing {
        ~Thawing() { private_cluster->thaw(seed); }
        std::size_t seed;
    } thawing{seed};
    private_cluster->freeze(seed);

    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    auto call = [&](const std::string& key) {
        started.wait();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_THROW(client.get(key), Error);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    };
    auto first = std::async(std::launch::async, call, tag + "first");
    auto second = std::async(std::launch::async, call, tag + "second");
    go.set_value();
    for (auto* result : {&first, &second})
        EXPECT_LT(result->get().count(), std::chrono::milliseconds(kTimeout + kSlack).count()) << "ms taken";
}

// Keys of one slot split by its migration: the source answers TRYAGAIN until the move ends. A call
// retries as long as its time-out allows (far more often than the 6 attempts a third of a second
// gave), then raises the refusal; a command, and a transaction whole, ran nothing on either node.
TEST_F(ClusterMigrationTest, TryAgainIsRetriedUntilTheTimeOutThenRaised) {
    constexpr auto kTimeout = 1s;
    constexpr auto kSlack = 2s;
    const std::string moved = tag + "a";
    const std::string staying = tag + "b";
    const std::string channel = tag + "announce";
    cluster->mset({{moved, "1"}});
    cluster->mset({{staying, "2"}});
    start_moving({moved});
    ConnectionOptions hasty = nodes[0];
    hasty.socket_timeout = kTimeout;
    RedisCluster client(hasty, ConnectionPoolOptions{});

    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"command", [&] { client.mset({{moved, "x"}, {staying, "y"}}); }},
        {"transaction",
         [&] { client.atomic(moved, {{"MSET", moved, "x", staying, "y"}, {"PUBLISH", channel, "m"}}); }},
    };
    for (const auto& [name, call] : cases) {
        CommandLog log(nodes);
        const long long attempts = command_calls(nodes[source], "mset");
        const auto start = std::chrono::steady_clock::now();
        try {
            call();
            ADD_FAILURE() << name << ": no error";
        } catch (const ReplyError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("TRYAGAIN", 0), 0u) << name << ": " << e.what();
        } catch (const TimeoutError&) {
            // The time-out ran out while a retry was being sent: on a busy machine, as good an end.
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // It stops once a pause (100 ms at most) would end past the time-out.
        EXPECT_GE(took, kTimeout - detail::ClusterExecutor::kLongestRetryDelay) << name;
        EXPECT_LT(took, kTimeout + kSlack) << name;
        // Retried (how often depends on how busy the machine is), and for longer than the few brief
        // retries that end before a migration does.
        EXPECT_GT(command_calls(nodes[source], "mset") - attempts, 1) << name;
        EXPECT_EQ(described(log.runs()), std::vector<std::string>{}) << name;
    }
    finish_moving();
    EXPECT_EQ(cluster->get(moved), "1");
    EXPECT_EQ(cluster->get(staying), "2");
}

// A script over keys of one slot (say a record, its lease and its marker, which share a hash tag)
// meets TRYAGAIN while a migration has moved some of them: it is retried until the move ends, then
// runs once, on the new owner, over all of them.
TEST_F(ClusterMigrationTest, AScriptOverKeysSplitByAMoveRunsOnceTheMoveEnds) {
    const std::string moved = tag + "record";
    const std::string staying = tag + "hold";
    cluster->mset({{moved, "1"}});
    cluster->mset({{staying, "held"}});
    start_moving({moved});
    const long long attempts_before = command_calls(nodes[source], "eval");

    ConnectionOptions patient = nodes[0];
    patient.socket_timeout = 60s;  // the call's budget: far more than the move needs here
    RedisCluster client(patient, ConnectionPoolOptions{});
    BackgroundCall caller([&] {
        return std::to_string(client.eval_integer(
            "if redis.call('GET', KEYS[2]) ~= ARGV[1] then return -1 end "
            "redis.call('DEL', KEYS[2]) return redis.call('INCR', KEYS[1])",
            {moved, staying}, {"held"}));
    });
    // More attempts than the 6 that a third of a second allowed before.
    EXPECT_TRUE(caller.RunsUntil([&] { return command_calls(nodes[source], "eval") - attempts_before > 7; }))
        << "the script ended while its keys were split: " << caller.SoFar();
    finish_moving();
    const std::string outcome = caller.Outcome();
    EXPECT_EQ(outcome, "2");
    EXPECT_EQ(admin(nodes[target], {"GET", moved}).text, "2");
    EXPECT_EQ(admin(nodes[target], {"EXISTS", staying}).integer, 0);
}

}  // namespace
}  // namespace zorv::redis::testing
