// Time-outs, the pool's wait time-out and the replacement of broken connections, against a
// loopback server that never answers (no Redis server involved).

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "FakeServer.h"
#include "TestServers.h"
#include "redis/Errors.h"
#include "redis/Redis.h"

namespace zorv::redis::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether thread `tid` of this process sleeps in a futex wait (a condition variable's or a mutex's):
// in a pool whose lock nobody holds for long, a borrow that waits for a free connection.
bool sleeps_in_futex(pid_t tid) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(call >> number) && number == SYS_futex;
}

ConnectionPoolOptions pool_of(std::size_t size, std::chrono::milliseconds wait_timeout) {
    ConnectionPoolOptions options;
    options.size = size;
    options.wait_timeout = wait_timeout;
    return options;
}

TEST(RedisPool, ACommandTimeOutDropsTheConnectionAndTheNextCommandReconnects) {
    SilentServer server;
    Redis redis(server.options(150ms), pool_of(1, 1s));

    try {
        redis.get("k");
        ADD_FAILURE() << "no error";
    } catch (const TimeoutError& e) {
        EXPECT_TRUE(e.maybe_sent()) << "the command went out and may have run";
        EXPECT_EQ(e.server(), server.options(150ms).address());
        EXPECT_EQ(redis.server_of("k"), e.server());
    }
    EXPECT_EQ(server.connections(), 1u);
    // The timed-out connection still owes a reply, so it must not be reused.
    EXPECT_THROW(redis.get("k"), TimeoutError);
    EXPECT_EQ(server.connections(), 2u);
}

TEST(RedisPool, WaitingForABusyPoolRaisesErrorAfterTheWaitTimeout) {
    SilentServer server;
    // The busy command holds the only connection until the server hangs up: a wait that ran until
    // then would take 30 s (its socket time-out), the pool's own wait time-out about 100 ms.
    Redis redis(server.options(30s), pool_of(1, 100ms));

    auto busy = std::async(std::launch::async, [&] { return redis.exists("k"); });
    ASSERT_TRUE(server.wait_for_requests(1, 5s));

    const auto start = Clock::now();
    try {
        redis.get("k");
        ADD_FAILURE() << "no error while the only connection was busy";
    } catch (const IoError& e) {
        ADD_FAILURE() << "pool wait time-out raised an I/O error: " << e.what();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("no free connection within 100 ms"), std::string::npos) << e.what();
    }
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 15s);
    EXPECT_EQ(server.connections(), 1u);  // the waiting command made no connection of its own
    server.hang_up();
    EXPECT_THROW(busy.get(), IoError);
}

TEST(RedisPool, AFreedConnectionWakesAWaiter) {
    SilentServer server;
    Redis redis(server.options(30s), pool_of(1, 0ms));  // 0: wait without limit

    auto first = std::async(std::launch::async, [&] { return redis.get("a"); });
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    std::promise<pid_t> second_thread;
    auto second = std::async(std::launch::async, [&] {
        second_thread.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        return redis.get("b");
    });
    // The second waits for the only connection, which the first holds until the server hangs up.
    const pid_t waiter = second_thread.get_future().get();
    ASSERT_TRUE(wait_until(10s, [&] { return sleeps_in_futex(waiter); }));
    server.hang_up();
    EXPECT_THROW(first.get(), IoError);
    // It got a (new) connection once the first was dropped.
    ASSERT_TRUE(server.wait_for_requests(2, 10s));
    server.hang_up();
    EXPECT_THROW(second.get(), IoError);
    EXPECT_EQ(server.connections(), 2u);
}

TEST(RedisPool, RefusedConnectionsRaiseIoError) {
    RefusingPort port;
    ConnectionOptions options;
    options.port = port.port();
    Redis redis(options, pool_of(1, 1s));
    for (int i = 0; i < 2; ++i) {  // the pool's place is free again after a failed connect
        try {
            redis.get("k");
            ADD_FAILURE() << "no error";
        } catch (const TimeoutError& e) {
            ADD_FAILURE() << "refused connection raised TimeoutError: " << e.what();
        } catch (const IoError& e) {
            EXPECT_NE(std::string(e.what()).find("cannot connect"), std::string::npos) << e.what();
            EXPECT_FALSE(e.maybe_sent());
        }
    }
    EXPECT_THROW(redis.subscriber(), IoError);
    EXPECT_THROW(redis.transaction(""), IoError);
}

TEST(RedisPool, PoolSizeZeroIsRejected) {
    EXPECT_THROW(Redis(ConnectionOptions{}, pool_of(0, 1s)), Error);
}

TEST(RedisSubscriber, ATimedOutConsumeLeavesTheSubscriberUsable) {
    SilentServer server;
    Redis redis(server.options(100ms), pool_of(1, 1s));
    Subscriber subscriber = redis.subscriber();
    subscriber.subscribe("ch");
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_THROW(subscriber.consume(), TimeoutError);
        EXPECT_GE(Clock::now() - start, 90ms);
    }
    EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace zorv::redis::testing
