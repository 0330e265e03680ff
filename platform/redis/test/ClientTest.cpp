// The one-server client against the shared Redis server (VIMO_TEST_REDIS).

#include <gtest/gtest.h>

#include <memory>

#include "CommandCases.h"
#include "TestServers.h"
#include "redis/Errors.h"
#include "redis/Redis.h"

namespace zorv::redis::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test a new client and key prefix, which most tests pass on to a shared check_*
// function.
class RedisClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string address = env("VIMO_TEST_REDIS");
        // A fatal failure here makes gtest skip the test body, so no test dereferences the null
        // client.
        ASSERT_FALSE(address.empty()) << "VIMO_TEST_REDIS is not set: start the services with "
                                         "scripts/services.sh start && eval \"$(scripts/services.sh env)\"";
        ConnectionOptions options = parse_address(address);
        options.socket_timeout = 5s;  // a busy machine may answer late; no check here is about it
        ConnectionPoolOptions pool;
        pool.size = 3;
        pool.wait_timeout = 5s;
        redis = std::make_unique<Redis>(options, pool);
        prefix = key_prefix();
    }

    std::unique_ptr<Redis> redis;
    std::string prefix;
};

TEST_F(RedisClientTest, BinaryValues) { check_binary_values(*redis, prefix); }
TEST_F(RedisClientTest, SetWithTimeToLiveAndOnlyIfAbsent) { check_set_px_nx(*redis, prefix); }
TEST_F(RedisClientTest, ExpireAndPexpire) { check_expire(*redis, prefix); }
TEST_F(RedisClientTest, CompareAndDeleteScript) { check_compare_and_delete(*redis, prefix); }
TEST_F(RedisClientTest, ScriptsByDigest) { check_scripts(*redis, prefix); }
TEST_F(RedisClientTest, ErrorReplies) { check_error_replies(*redis, prefix); }
TEST_F(RedisClientTest, SubscriberTimeOutThenMessages) { check_subscriber(*redis, prefix, true); }
TEST_F(RedisClientTest, Transactions) { check_transaction(*redis, prefix); }
TEST_F(RedisClientTest, ManyThreadsShareOneClient) { check_concurrent_use(*redis, prefix); }
TEST_F(RedisClientTest, BatchesInOneRoundTrip) { check_batches(*redis, prefix); }
TEST_F(RedisClientTest, PlacedReadsInOneRoundTrip) { check_placed_reads(*redis, prefix, 1); }
TEST_F(RedisClientTest, OverlongValuesAreDroppedNotHeld) {
    // The server may take longer than the fixture's time-out for a 64 MiB reply on a busy machine.
    ConnectionOptions options = parse_address(env("VIMO_TEST_REDIS"));
    // Twice the fixture's 5 s, which is why this test builds its own client instead of using the
    // shared one.
    options.socket_timeout = 10s;
    Redis patient(options, ConnectionPoolOptions{});
    check_overlong_values(patient, prefix);
}

TEST_F(RedisClientTest, ClusterRedirectionsAreNotFollowedOnOneServer) {
    // A one-server client reports what the server says, e.g. when pointed at a cluster node.
    EXPECT_EQ(redis->eval_integer("return 1", {}, {}), 1);
    try {
        // error_reply makes the script's result an error reply, so the server sends a MOVED text
        // although it is no cluster node.
        redis->eval_integer("return redis.error_reply('MOVED 1 127.0.0.1:1')", {}, {});
        // Without this, a call that returned normally would pass the test unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const ReplyError& e) {
        // The whole text must arrive unchanged; a client that tried to follow the redirection
        // would not end with this error.
        EXPECT_STREQ(e.what(), "MOVED 1 127.0.0.1:1");
    }
}

// Redis databases have separate key spaces, so a key written through a client for database 3 must
// be missing from database 0. A client that ignored the option would find it in both.
TEST(RedisClientOptions, NonZeroDatabaseIsSelected) {
    const std::string address = env("VIMO_TEST_REDIS");
    ASSERT_FALSE(address.empty()) << "VIMO_TEST_REDIS is not set";
    ConnectionOptions db0 = parse_address(address);
    ConnectionOptions db3 = db0;
    // The options are otherwise a copy of db0, so the database number alone can explain a
    // different result.
    db3.db = 3;
    Redis in_db0(db0, ConnectionPoolOptions{});
    Redis in_db3(db3, ConnectionPoolOptions{});
    const std::string key = key_prefix() + "db";
    in_db3.mset({{key, "3"}});
    EXPECT_EQ(in_db0.get(key), std::nullopt);
    EXPECT_EQ(in_db3.get(key), "3");
    // Removed through the client that wrote it, as a delete in database 0 would not reach it.
    in_db3.del(key);

    ConnectionOptions unknown_user = db0;
    unknown_user.user = "no-such-user";
    unknown_user.password = "secret";
    // Built outside EXPECT_THROW, so the test also relies on the constructor not throwing for bad
    // credentials: the refusal must surface at the first command.
    Redis refused(unknown_user, ConnectionPoolOptions{});
    EXPECT_THROW(refused.get(key), ReplyError);  // AUTH was sent and refused
}

}  // namespace
}  // namespace zorv::redis::testing
