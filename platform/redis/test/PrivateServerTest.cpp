// Killed connections and server restarts, on private servers so the shared ones are undisturbed.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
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

// A pooled connection that the server closed while it sat idle costs no failure: a read goes again
// on a new connection, a write finds it closed before it is sent (one poll) and runs once on a new one.
TEST_F(PrivateServerTest, KilledConnectionsAreReplacedBeforeTheNextCommand) {
    ConnectionPoolOptions pool;
    pool.size = 2;
    Redis redis(options(), pool);
    redis.mset({{"k", "v"}});
    struct Case {
        const char* counted;  // the command whose calls the server counts
        std::function<void()> call;
    };
    const std::vector<Case> cases{
        {"get", [&] { EXPECT_EQ(redis.get("k"), "v"); }},
        {"set", [&] { EXPECT_TRUE(redis.set("k", "w", 0ms, false)); }},
        {"mset", [&] { redis.mset({{"k", "x"}}); }},
        {"exec", [&] { redis.atomic("k", {{"SET", "k", "y"}, {"PUBLISH", "channel", "y"}}); }},
    };
    for (const Case& c : cases) {
        EXPECT_GE(admin(options(), {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).integer, 1) << c.counted;
        const long long before = command_calls(options(), c.counted);
        c.call();
        EXPECT_EQ(command_calls(options(), c.counted) - before, 1) << c.counted;
    }
    EXPECT_EQ(redis.get("k"), "y");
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

// A connection lost after the server ran what it carried: here the server closes every connection
// whose reply outgrows its output limit, after running the commands and before any reply leaves.
// The connection was used a moment before, so the pool reuses it unchecked, where a resend would
// make up for a connection closed while idle: only reads go again (the last row shows that the
// road leads to a resend); the others, writes included, run once and raise, telling that they may
// have run.
TEST(PrivateServerResendTest, OnlyReadsAreSentAgainAfterALostConnection) {
    PrivateServer server({"--client-output-buffer-limit", "normal 1 0 0"});
    ASSERT_EQ(admin(server.options(), {"SET", "big", std::string(64 * 1024, 'x')}).type, Reply::Type::Status);
    // Held by the server, so that its digest alone is sent.
    static const Script kHeldScript("redis.call('incr', KEYS[1]) return redis.call('get', ARGV[1])");
    ASSERT_EQ(admin(server.options(), {"SCRIPT", "LOAD", kHeldScript.text()}).text, kHeldScript.digest());
    struct Case {
        const char* name;
        const char* counted;  // the command whose calls the server counts
        std::function<void(Redis&)> call;
        long long calls;
    };
    const std::vector<Case> cases{
        {"transaction", "exec", [](Redis& redis) { redis.atomic("n", {{"INCR", "n"}, {"GET", "big"}}); }, 1},
        {"pipeline with a publication", "publish",
         [](Redis& redis) { redis.pipeline({{"PUBLISH", "channel", "m"}, {"GET", "big"}}); }, 1},
        {"pipeline with a conditional set", "set",
         [](Redis& redis) { redis.pipeline({{"SET", "lock", "id", "PX", "60000", "NX"}, {"GET", "big"}}); }, 1},
        {"pipeline with a set", "set", [](Redis& redis) { redis.pipeline({{"SET", "k", "v"}, {"GET", "big"}}); }, 1},
        {"pipeline with a set and a time to live", "set",
         [](Redis& redis) { redis.pipeline({{"SET", "k", "v", "PX", "60000"}, {"GET", "big"}}); }, 1},
        {"pipeline with an MSET", "mset",
         [](Redis& redis) { redis.pipeline({{"MSET", "k", "v"}, {"GET", "big"}}); }, 1},
        {"script", "eval",
         [](Redis& redis) {
             redis.eval_integer("redis.call('incr', KEYS[1]) return redis.call('get', KEYS[2])", {"n", "big"}, {});
         },
         1},
        {"script by digest", "evalsha",
         [](Redis& redis) { redis.script_integer(kHeldScript, "n", {"big"}); }, 1},
        {"reads", "getrange", [](Redis& redis) { redis.pipeline({{"GETRANGE", "big", "0", "-1"}}); }, 2},
    };
    for (const Case& c : cases) {
        Redis redis(server.options(), ConnectionPoolOptions{});
        redis.exists("big");
        const long long before = command_calls(server.options(), c.counted);
        try {
            c.call(redis);
            ADD_FAILURE() << c.name << ": the lost connection raised nothing";
        } catch (const IoError& e) {
            EXPECT_TRUE(e.maybe_sent()) << c.name;
        }
        EXPECT_EQ(command_calls(server.options(), c.counted) - before, c.calls) << c.name;
        EXPECT_EQ(redis.exists("big"), 1) << c.name;  // a new connection takes the next command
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

    // Drains until `bytes` have been taken, or a bounded number of tries (5 s) passed; returns the
    // bytes taken.
    static std::size_t drain_until(Subscriber& subscriber, std::size_t bytes) {
        std::size_t taken = 0;
        for (int i = 0; i < 500 && taken < bytes; ++i) {
            taken += subscriber.drain();
            if (taken < bytes) std::this_thread::sleep_for(10ms);
        }
        return taken;
    }

    // The bytes of a message push on the connection.
    static std::size_t push_size(const std::string& channel, const std::string& message) {
        return ("*3\r\n$7\r\nmessage\r\n$" + std::to_string(channel.size()) + "\r\n" + channel + "\r\n$" +
                std::to_string(message.size()) + "\r\n" + message + "\r\n")
            .size();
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
    const std::size_t one_message = push_size("ch", "2");
    EXPECT_EQ(drain_until(subscriber, 3 * one_message), 3 * one_message);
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
    drain_until(subscriber, 2 * one_message);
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
    drain_until(subscriber, 2 * one_message);
    for (int i = 0; i < 10; ++i) subscriber.drain();  // and the end of the connection
    received.clear();
    subscriber.consume();
    subscriber.consume();
    EXPECT_EQ(received, (std::vector<std::string>{"7", "8"}));
    EXPECT_THROW(subscriber.consume(), ClosedError);
}

// A subscribe confirmation amid messages that do not fit the queue is kept: consume() reports the
// messages lost before it, hands it over, then reports those lost after it, and the channel it
// confirms delivers. consume() does not run while drain() takes the flood, as while its callback
// is busy.
TEST_F(PrivateSubscriberTest, AConfirmationAmidDroppedMessagesIsKept) {
    Redis redis(options(), ConnectionPoolOptions{});
    Subscriber subscriber = subscribed(redis, "flood");
    std::vector<std::string> events;
    subscriber.on_message([&](const std::string& channel, std::string_view message) {
        events.push_back(channel + ": " + std::string(message.substr(0, 5)));
    });
    subscriber.on_subscribed([&](const std::string& channel) { events.push_back("subscribed " + channel); });
    subscriber.on_dropped([&](std::uint64_t count) { events.push_back("dropped " + std::to_string(count)); });
    subscriber.set_queue_limit(1);

    const std::string message(1000, 'f');
    for (int i = 0; i < 5; ++i) ASSERT_EQ(redis.publish("flood", message), 1);
    subscriber.subscribe("new");
    ASSERT_TRUE(wait_until(5s, [&] {
        return admin(options(), {"PUBSUB", "NUMSUB", "new"}).elements.at(1).integer == 1;
    }));  // so the later messages come after the confirmation
    for (int i = 0; i < 5; ++i) ASSERT_EQ(redis.publish("flood", message), 1);
    const std::size_t confirmation = std::string("*3\r\n$9\r\nsubscribe\r\n$3\r\nnew\r\n:2\r\n").size();
    const std::size_t flood = 10 * push_size("flood", message) + confirmation;
    ASSERT_EQ(drain_until(subscriber, flood), flood);
    EXPECT_EQ(subscriber.dropped(), 10u);

    ASSERT_EQ(redis.publish("new", "after"), 1);
    for (int i = 0; i < 3; ++i) subscriber.consume();
    EXPECT_EQ(events, (std::vector<std::string>{"dropped 5", "subscribed new", "dropped 5", "new: after"}));
}

// The queue's limit counts the bytes of the messages it holds: many drains of small messages stay
// within a small limit, and a message that would take the queue past it is dropped.
TEST_F(PrivateSubscriberTest, TheQueueLimitCountsTheBytesQueued) {
    Redis redis(options(), ConnectionPoolOptions{});
    Subscriber subscriber = subscribed(redis, "ch");
    subscriber.set_queue_limit(std::size_t{1} << 20);
    std::vector<std::string> sent;
    for (int i = 0; i < 64; ++i) {  // 64 drains of 8 KiB each: half the limit
        sent.push_back(std::to_string(i) + std::string(8 * 1024, 'm'));
        EXPECT_EQ(redis.publish("ch", sent.back()), 1);
        ASSERT_EQ(drain_until(subscriber, push_size("ch", sent.back())), push_size("ch", sent.back())) << i;
    }
    EXPECT_EQ(subscriber.dropped(), 0u);
    const std::string too_large(600 * 1024, 'L');
    EXPECT_EQ(redis.publish("ch", too_large), 1);
    ASSERT_EQ(drain_until(subscriber, push_size("ch", too_large)), push_size("ch", too_large));
    EXPECT_EQ(subscriber.dropped(), 1u);

    std::vector<std::uint64_t> drops;
    subscriber.on_dropped([&](std::uint64_t count) { drops.push_back(count); });
    received.clear();
    for (std::size_t i = 0; i <= sent.size(); ++i) subscriber.consume();
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(drops, std::vector<std::uint64_t>{1});
}

}  // namespace
}  // namespace zorv::redis::testing
