// Killed connections and server restarts, on private servers so the shared ones are undisturbed.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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

// drain() empties the connection while the callback is busy; consume() hands over what it took
// first, in order, and then what came later; a full queue drops messages, counts them and reports
// them where they were lost; a failure met by drain() comes after the messages it took.
TEST_F(PrivateSubscriberTest, DrainTakesWhatArrivesWhileTheCallbackIsBusy) {
    Redis redis(options(), ConnectionPoolOptions{});
    Subscriber subscriber = subscribed(redis, "ch");
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false, released = false;
    subscriber.on_message([&](const std::string&, std::string_view message) {
        std::unique_lock<std::mutex> lock(mutex);
        received.emplace_back(message);
        if (message != "first") return;
        busy = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    std::thread consumer([&] {
        for (int i = 0; i < 4; ++i) subscriber.consume();
    });
    EXPECT_EQ(redis.publish("ch", "first"), 1);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return busy; }));
    }
    const std::uint64_t receptions = subscriber.receptions();
    for (const char* message : {"2", "3", "4"}) redis.publish("ch", message);
    const std::size_t three_messages = 3 * std::string("*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$1\r\n2\r\n").size();
    std::size_t taken = 0;
    for (int i = 0; i < 500 && taken < three_messages; ++i) {
        taken += subscriber.drain();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(taken, three_messages);
    EXPECT_EQ(subscriber.receptions(), receptions);  // consume() was busy, not reading
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    consumer.join();
    EXPECT_EQ(received, (std::vector<std::string>{"first", "2", "3", "4"}));
    EXPECT_THROW(subscriber.consume(), TimeoutError);

    // A full queue: the messages are dropped and counted; later ones arrive as usual.
    subscriber.set_queue_limit(1);
    for (const char* message : {"5", "6"}) redis.publish("ch", message);
    taken = 0;
    for (int i = 0; i < 500 && taken < 2 * three_messages / 3; ++i) {
        taken += subscriber.drain();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(subscriber.dropped(), 2u);
    std::vector<std::uint64_t> drops;
    subscriber.on_dropped([&](std::uint64_t count) { drops.push_back(count); });
    subscriber.consume();  // where they were lost
    EXPECT_EQ(drops, std::vector<std::uint64_t>{2});
    subscriber.set_queue_limit(Subscriber::kDefaultQueueLimit);
    received.clear();
    expect_delivery(redis, subscriber, "ch");
    EXPECT_EQ(drops.size(), 1u);

    // A connection closed after two messages: both are handed over, then the failure.
    for (const char* message : {"7", "8"}) redis.publish("ch", message);
    EXPECT_EQ(admin(options(), {"CLIENT", "KILL", "TYPE", "pubsub"}).integer, 1);
    taken = 0;
    for (int i = 0; i < 500 && taken < 2 * three_messages / 3; ++i) {
        taken += subscriber.drain();
        std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 10; ++i) subscriber.drain();  // and the end of the connection
    received.clear();
    subscriber.consume();
    subscriber.consume();
    EXPECT_EQ(received, (std::vector<std::string>{"7", "8"}));
    EXPECT_THROW(subscriber.consume(), ClosedError);
}

}  // namespace
}  // namespace zorv::redis::testing
