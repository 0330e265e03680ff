// Killed connections and server restarts, on private servers so the shared ones are undisturbed.

#include <gtest/gtest.h>

#include <thread>

#include "TestServers.h"
#include "redis/Errors.h"
#include "redis/Redis.h"

namespace zorv::redis::testing {
namespace {

using namespace std::chrono_literals;

long long connections_received(const ConnectionOptions& node) {
    std::string stats = admin(node, {"INFO", "stats"}).text;
    const std::string field = "total_connections_received:";
    return std::stoll(stats.substr(stats.find(field) + field.size()));
}

class PrivateServerTest : public ::testing::Test {
protected:
    ConnectionOptions options() const {
        ConnectionOptions options = server.options();
        options.socket_timeout = 500ms;
        return options;
    }

    PrivateServer server;
};

TEST_F(PrivateServerTest, KilledConnectionsAreReplacedBeforeTheNextCommand) {
    ConnectionPoolOptions pool;
    pool.size = 2;
    Redis redis(options(), pool);
    redis.mset({{"k", "v"}});
    EXPECT_GE(admin(options(), {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).integer, 1);
    EXPECT_EQ(redis.get("k"), "v");
    EXPECT_EQ(redis.get("k"), "v");
}

TEST_F(PrivateServerTest, CommandsWorkAgainAfterAServerRestart) {
    Redis redis(options(), ConnectionPoolOptions{});
    redis.mset({{"k", "v"}});
    server.stop();
    EXPECT_THROW(redis.get("k"), IoError);
    server.start();
    EXPECT_EQ(redis.get("k"), std::nullopt);  // a new server without the old data
    redis.mset({{"k", "w"}});
    EXPECT_EQ(redis.get("k"), "w");
}

TEST_F(PrivateServerTest, ConnectionsOutlivingTheirLifetimeOrIdleTimeAreReplaced) {
    struct Case {
        const char* name;
        std::chrono::milliseconds lifetime;
        std::chrono::milliseconds idle_time;
        long long connections_for_three_commands;
    };
    const std::vector<Case> cases{{"unlimited", 0ms, 0ms, 1}, {"lifetime", 20ms, 0ms, 3}, {"idle time", 0ms, 20ms, 3}};
    for (const auto& c : cases) {
        ConnectionPoolOptions pool;
        pool.connection_lifetime = c.lifetime;
        pool.connection_idle_time = c.idle_time;
        Redis redis(options(), pool);
        const long long before = connections_received(options());
        for (int i = 0; i < 3; ++i) {
            redis.exists("k");
            std::this_thread::sleep_for(30ms);  // lets the connection age past the limit under test
        }
        // The second INFO's own connection counts too.
        EXPECT_EQ(connections_received(options()) - before - 1, c.connections_for_three_commands) << c.name;
    }
}

class PrivateSubscriberTest : public PrivateServerTest {
protected:
    // A new subscriber on `channel` that has taken its confirmation; messages go to `received`.
    Subscriber subscribed(Redis& redis, const std::string& channel) {
        Subscriber subscriber = redis.subscriber();
        subscriber.on_message([this](const std::string&, std::string_view message) { received.emplace_back(message); });
        subscriber.subscribe(channel);
        subscriber.consume();
        return subscriber;
    }

    void expect_delivery(Redis& redis, Subscriber& subscriber, const std::string& channel) {
        received.clear();
        EXPECT_EQ(redis.publish(channel, "after"), 1);
        subscriber.consume();
        EXPECT_EQ(received, std::vector<std::string>{"after"});
    }

    std::vector<std::string> received;
};

TEST_F(PrivateSubscriberTest, AKilledSubscriberRaisesClosedErrorAndStaysUnusable) {
    Redis redis(options(), ConnectionPoolOptions{});
    Subscriber subscriber = subscribed(redis, "ch");
    EXPECT_EQ(admin(options(), {"CLIENT", "KILL", "TYPE", "pubsub"}).integer, 1);
    EXPECT_THROW(subscriber.consume(), ClosedError);
    EXPECT_THROW(subscriber.consume(), ClosedError);
    EXPECT_THROW(subscriber.subscribe("other"), ClosedError);

    Subscriber renewed = subscribed(redis, "ch");
    expect_delivery(redis, renewed, "ch");
}

TEST_F(PrivateSubscriberTest, ARestartedServerRaisesIoErrorAndANewSubscriberWorks) {
    Redis redis(options(), ConnectionPoolOptions{});
    Subscriber subscriber = subscribed(redis, "ch");
    server.stop();
    EXPECT_THROW(subscriber.consume(), IoError);
    EXPECT_THROW(redis.subscriber(), IoError);  // nothing listens while the server is down
    server.start();

    Subscriber renewed = subscribed(redis, "ch");
    expect_delivery(redis, renewed, "ch");
}

}  // namespace
}  // namespace zorv::redis::testing
