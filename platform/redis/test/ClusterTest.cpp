// The cluster client against the shared 3-master cluster (VIMO_TEST_CLUSTER).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "CommandCases.h"
#include "FakeServer.h"
#include "KeySlot.h"
#include "TestServers.h"
#include "redis/Errors.h"
#include "redis/RedisCluster.h"

namespace zorv::redis::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Builds a new cluster client for each test and keeps the addresses of the three masters beside
// it. The routing tests write through the client, which is given one node as its seed, and then
// ask the nodes directly through admin(), so that the servers and not the client's own slot map
// say where a key lives. Keys start with the prefix, which keeps the KEYS patterns and counts to
// the test's own data.
class RedisClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string addresses = env("VIMO_TEST_CLUSTER");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to
        // dereference a null cluster.
        ASSERT_FALSE(addresses.empty()) << "VIMO_TEST_CLUSTER is not set: start the services with "
                                           "scripts/services.sh start && eval \"$(scripts/services.sh env)\"";
        nodes = parse_addresses(addresses);
        ASSERT_EQ(nodes.size(), 3u) << addresses;
        ConnectionOptions seed = nodes[1];
        seed.socket_timeout = 5s;  // a busy machine may answer late; no check here is about it
        ConnectionPoolOptions pool;
        pool.size = 3;
        pool.wait_timeout = 5s;
        // Built per test, so a test starts with no slot map loaded; the first check of
        // TheServerOfAKeyIsTheNodeThatServesItsSlot depends on that.
        cluster = std::make_unique<RedisCluster>(seed, pool);
        prefix = key_prefix();
    }

    std::vector<ConnectionOptions> nodes;
    std::unique_ptr<RedisCluster> cluster;
    std::string prefix;
};

TEST_F(RedisClusterTest, BinaryValues) { check_binary_values(*cluster, prefix); }
TEST_F(RedisClusterTest, SetWithTimeToLiveAndOnlyIfAbsent) { check_set_px_nx(*cluster, prefix); }
TEST_F(RedisClusterTest, ExpireAndPexpire) { check_expire(*cluster, prefix); }
TEST_F(RedisClusterTest, CompareAndDeleteScript) { check_compare_and_delete(*cluster, prefix); }
TEST_F(RedisClusterTest, ScriptsByDigest) { check_scripts(*cluster, prefix); }
TEST_F(RedisClusterTest, ErrorReplies) { check_error_replies(*cluster, prefix); }
TEST_F(RedisClusterTest, SubscriberTimeOutThenMessagesFromAnyNode) { check_subscriber(*cluster, prefix, false); }
TEST_F(RedisClusterTest, TransactionsOnTheNodeOfTheirHashTag) { check_transaction(*cluster, prefix); }
TEST_F(RedisClusterTest, ManyThreadsShareOneClient) { check_concurrent_use(*cluster, prefix); }
TEST_F(RedisClusterTest, BatchesInOneRoundTrip) { check_batches(*cluster, prefix); }
TEST_F(RedisClusterTest, PlacedReadsInTwoStepsPerNode) { check_placed_reads(*cluster, prefix, 6); }
TEST_F(RedisClusterTest, OverlongValuesAreDroppedNotHeld) {
    // The server may take longer than the fixture's time-out for a 64 MiB reply on a busy machine.
    ConnectionOptions seed = nodes[1];
    // The time-out belongs to the options a client is built from, so the longer wait takes a
    // second client; the fixture's stays unused here.
    seed.socket_timeout = 10s;
    RedisCluster patient(seed, ConnectionPoolOptions{});
    check_overlong_values(patient, prefix);
}

TEST_F(RedisClusterTest, KeysSpreadOverTheNodesThatServeTheirSlots) {
    std::vector<std::string> keys;
    for (int i = 0; i < 60; ++i) keys.push_back(prefix + "spread:" + std::to_string(i));
    // One pair per call: the 60 keys fall into different slots, and an MSET across slots is
    // refused.
    for (const auto& key : keys) cluster->mset({{key, key}});

    std::size_t found = 0;
    for (const auto& node : nodes) {
        Reply stored = admin(node, {"KEYS", prefix + "spread:*"});
        // With 60 keys over three masters, a node left empty by chance is practically impossible
        // (about 3 * (2/3)^60).
        EXPECT_GT(stored.elements.size(), 0u) << node.port;
        found += stored.elements.size();
    }
    EXPECT_EQ(found, keys.size());  // each key exactly once, on the node the cluster says
    for (const auto& key : keys) {
        EXPECT_EQ(cluster->get(key), key);
        EXPECT_EQ(cluster->del(key), 1);
    }
}

// Where a key's commands go, known without asking a node: the configured node until the slot map
// is loaded, then the node that serves the key's slot.
TEST_F(RedisClusterTest, TheServerOfAKeyIsTheNodeThatServesItsSlot) {
    std::vector<std::string> keys;
    for (int i = 0; i < 30; ++i) keys.push_back(prefix + "server:" + std::to_string(i));
    // Must come before the first mset, which loads the slot map; until then the answer is the
    // seed, nodes[1].
    EXPECT_EQ(cluster->server_of(keys[0]), nodes[1].address());
    for (const auto& key : keys) cluster->mset({{key, key}});
    std::set<std::string> servers;
    for (const auto& key : keys) {
        for (const auto& node : nodes) {
            // A master that does not serve the slot answers EXISTS with a MOVED error, not with 1,
            // so the comparison runs for the owner alone.
            if (admin(node, {"EXISTS", key}).integer == 1) {
                EXPECT_EQ(cluster->server_of(key), node.address()) << key;
            }
        }
        servers.insert(cluster->server_of(key));
        EXPECT_EQ(cluster->del(key), 1);
    }
    // Shows that the 30 keys reached all three nodes; a client that named the seed for every key
    // would leave one entry here.
    EXPECT_EQ(servers.size(), nodes.size());
}

TEST_F(RedisClusterTest, KeysOfOneHashTagLiveOnOneNode) {
    // The braces enclose the whole prefix, so the digits appended later lie outside the hashed
    // part and leave the slot unchanged.
    const std::string tag = "{" + prefix + "tag}";
    for (int i = 0; i < 10; ++i) cluster->mset({{tag + std::to_string(i), "v"}});
    std::size_t nodes_with_keys = 0;
    // Braces are literal characters in a Redis glob pattern, so the tag can be used in it as it
    // stands.
    for (const auto& node : nodes)
        if (!admin(node, {"KEYS", tag + "*"}).elements.empty()) ++nodes_with_keys;
    EXPECT_EQ(nodes_with_keys, 1u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(cluster->del(tag + std::to_string(i)), 1);
}

TEST_F(RedisClusterTest, SlotsAgreeWithTheServer) {
    // The s suffix keeps the bytes after an embedded NUL. KEYSLOT only computes, so one node can
    // answer for keys it does not serve.
    for (const std::string& key : {"123456789"s, "foo"s, "{user1000}.following"s, "foo{}{bar}"s, "foo{{bar}}zap"s,
                                  "foo{bar}{zap}"s, "}{x}"s, "a{\0b}c"s, "\xff\0\x01"s, ""s, prefix})
        EXPECT_EQ(detail::key_slot(key), admin(nodes[0], {"CLUSTER", "KEYSLOT", key}).integer) << key;
}

TEST_F(RedisClusterTest, MultiSlotCommandsAreRejected) {
    const std::string a = prefix + "a";
    std::string b = prefix + "b";
    // Two keys share one of the 16384 slots only rarely; if they do, b becomes prefix + "b0", then
    // "b1", until the slots differ.
    for (int i = 0; detail::key_slot(b) == detail::key_slot(a); ++i) b = prefix + "b" + std::to_string(i);
    try {
        cluster->mset({{a, "1"}, {b, "2"}});
        ADD_FAILURE() << "a multi-slot MSET was sent";
    } catch (const ReplyError& e) {
        ADD_FAILURE() << "the server had to reject it: " << e.what();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("different cluster slots"), std::string::npos) << e.what();
    }
    // Neither key may exist, which rules out an MSET split by slot and carried out in part.
    EXPECT_EQ(cluster->exists(a), 0);
    EXPECT_EQ(cluster->exists(b), 0);
    // EVAL goes by its first key; the server rejects keys of another slot.
    try {
        // The script touches no key: declaring keys of two slots is enough for the refusal.
        cluster->eval_integer("return 1", {a, b}, {});
        ADD_FAILURE() << "no error";
    } catch (const ReplyError& e) {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(std::string(e.what()).rfind("CROSSSLOT", 0), 0u) << e.what();
    }
}

TEST(RedisClusterSeed, AnUnreachableSeedRaisesIoError) {
    RefusingPort port;
    ConnectionOptions seed;
    seed.port = port.port();
    // Construction stands outside EXPECT_THROW and so must succeed with nothing listening; the
    // failure is due at the first command.
    RedisCluster cluster(seed, ConnectionPoolOptions{});
    EXPECT_THROW(cluster.get("k"), IoError);
}

}  // namespace
}  // namespace zorv::redis::testing
