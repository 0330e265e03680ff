// MOVED, ASK and TRYAGAIN, made by moving slots of a private cluster (the shared one is left
// alone). Each test moves a slot of its own from the node that serves it to the next node.

#include <gtest/gtest.h>

#include <memory>

#include "KeySlot.h"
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
        const std::string s = std::to_string(slot);
        expect_ok(admin(nodes[target], {"CLUSTER", "SETSLOT", s, "IMPORTING", private_cluster->node_id(source)}));
        expect_ok(admin(nodes[source], {"CLUSTER", "SETSLOT", s, "MIGRATING", private_cluster->node_id(target)}));
        migrate(keys);
    }

    void migrate(const std::vector<std::string>& keys) {
        for (const auto& key : keys)
            expect_ok(admin(nodes[source], {"MIGRATE", nodes[target].host, std::to_string(nodes[target].port), key,
                                            "0", "5000"}));
    }

    // Second half: the rest of the slot's keys move, and every node learns that the target serves it.
    void finish_moving(const std::vector<std::string>& remaining_keys = {}) {
        migrate(remaining_keys);
        const std::string id = private_cluster->node_id(target);
        for (std::size_t i : {target, source, 3 - target - source})
            expect_ok(admin(nodes[i], {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id}));
    }

    static void expect_ok(const Reply& reply) {
        EXPECT_EQ(reply.type, Reply::Type::Status) << reply.text;
        EXPECT_EQ(reply.text, "OK");
    }

    static PrivateCluster* private_cluster;
    std::vector<ConnectionOptions> nodes;
    std::unique_ptr<RedisCluster> cluster;
    std::string tag;
    int slot = 0;
    std::size_t source = 0;
    std::size_t target = 0;
};

PrivateCluster* ClusterMigrationTest::private_cluster = nullptr;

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
    finish_moving({staying});
    EXPECT_EQ(cluster->get(created), "c");
    EXPECT_EQ(cluster->get(staying), "s");
}

TEST_F(ClusterMigrationTest, TryAgainIsRetriedBrieflyThenRaised) {
    const std::string moved = tag + "a";
    const std::string staying = tag + "b";
    cluster->mset({{moved, "1"}});
    cluster->mset({{staying, "2"}});
    start_moving({moved});

    // Keys split over source and target: the source answers TRYAGAIN until the move ends.
    const long long attempts = command_calls(nodes[source], "mset");
    const auto start = std::chrono::steady_clock::now();
    try {
        cluster->mset({{moved, "x"}, {staying, "y"}});
        ADD_FAILURE() << "no error";
    } catch (const ReplyError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("TRYAGAIN", 0), 0u) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_GT(command_calls(nodes[source], "mset") - attempts, 1);
}

}  // namespace
}  // namespace zorv::redis::testing
