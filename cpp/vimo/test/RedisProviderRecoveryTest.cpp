// The Redis providers against servers that fail: restarted, killing the subscriber's connection,
// unreachable, refusing writes. Every test starts private redis-server processes of its own, so
// the shared services are never disturbed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "LogCapture.h"
#include "RedisProviderTestSupport.h"
#include "KeySlot.h"
#include "TestServers.h"
#include "meta/MdVimoNumber.h"
#include "provider/qevVimoCallContext.h"
#include "thread_pool.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zorv::kesh::Uri;
using zorv::log::testing::LogCapture;
using zorv::redis::testing::PrivateCluster;
using zorv::redis::testing::PrivateServer;

const Uri kUri("qev.vimo:///recovery/dp");
const std::string kChannel = "/recovery/dp";

size_t CountStartingWith(const std::vector<std::string>& messages, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

// A provider subscribed to a data point channel and the fixed channels, with a message received.
// Nothing was lost: the listener was not asked to catch up.
struct LiveSubscription {
    LiveSubscription(RedisKind kind, const zorv::redis::ConnectionOptions& node)
        : provider(MakeProvider(kind, node.host, static_cast<uint16_t>(node.port))),
          listener(std::make_shared<RecordingListener>()) {
        provider->Subscribe(kUri, listener);
        provider->StartSubscription();
        EXPECT_TRUE(PublishUntilReceived(*provider, *listener, kChannel, "before"));
        EXPECT_EQ(listener->Count("resubscribed"), 0u);
    }
    // Catch-ups asked for since the channel went live.
    size_t CatchUpsAfterLive() { return listener->Count("resubscribed"); }
    // Messages on every channel it had are delivered again.
    void ExpectDeliveredAgain() {
        EXPECT_TRUE(PublishUntilReceived(*provider, *listener, kChannel, "after"));
        EXPECT_TRUE(PublishUntilReceived(*provider, *listener, "CREATED_DPS", "after"));
    }

    std::shared_ptr<impl::QevVimoDataPointProviderImplBase> provider;
    std::shared_ptr<RecordingListener> listener;
};

TEST(RedisProviderRecoveryTest, SubscriptionSurvivesAServerRestart) {
    PrivateServer server;
    LogCapture log("ThreadSubscriberConsumer");
    LiveSubscription live(RedisKind::Single, server.options());

    server.stop();
    // The first failure at DEBUG, the failed reconnection attempts while the server is down at TRACE.
    ASSERT_TRUE(WaitUntil(10s, [&] {
        return CountStartingWith(log.Messages(log4cplus::TRACE_LOG_LEVEL), "Subscriber error:") >= 1;
    }));
    server.start();
    live.ExpectDeliveredAgain();

    const auto debug = log.Messages(log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_EQ(CountStartingWith(debug, "Subscriber error:"), 1u);
    for (const auto& message : debug) EXPECT_THAT(message, ::testing::EndsWith(" Creating NEW subscriber."));
    EXPECT_GE(log.Count(log4cplus::TRACE_LOG_LEVEL, "New subscriber is subscribing to channel:" + kChannel), 1u);
}

TEST(RedisProviderRecoveryTest, SubscriptionSurvivesAKilledConnection) {
    PrivateServer server;
    LogCapture log("ThreadSubscriberConsumer");
    LiveSubscription live(RedisKind::Single, server.options());
    EXPECT_EQ(zorv::redis::testing::admin(server.options(), {"CLIENT", "KILL", "TYPE", "pubsub"}).integer, 1);
    ASSERT_TRUE(WaitUntil(5s, [&] {
        return CountStartingWith(log.Messages(log4cplus::DEBUG_LOG_LEVEL), "Subscriber error:") == 1;
    }));
    live.ExpectDeliveredAgain();
    // The loss is never silent: a WARN, and the listeners are told once, to catch up.
    EXPECT_TRUE(WaitUntil(5s, [&] { return live.CatchUpsAfterLive() >= 1; }));
    EXPECT_EQ(live.CatchUpsAfterLive(), 1u);
    EXPECT_EQ(CountStartingWith(log.Messages(log4cplus::WARN_LOG_LEVEL), "Subscriber connection was lost and 5 channels"),
              1u);
}

// A server that answers late (here: stopped for a second) delays a publication as it delays any
// command: the subscriber's short wait for messages does not bound the publisher's wait for its
// reply, so an announcement (of a creation, say) does not fail on a busy server.
TEST(RedisProviderRecoveryTest, APublicationWaitsForALateReplyAsAnyCommandDoes) {
    PrivateServer server;
    auto provider = MakeProvider(RedisKind::Single, "127.0.0.1", static_cast<uint16_t>(server.port()));
    provider->Publish(kChannel, "connected");  // the pooled connection exists before the server stops
    server.freeze();
    auto thaw = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(5 * kSubscriberSocketTimeout);
        server.thaw();
    });
    EXPECT_NO_THROW(provider->Publish(kChannel, "late"));
    thaw.get();
}

// A read that its server does not answer in time raises the time-out kind of the storage error,
// naming that server as the provider names where the data point's reads go; a server that is gone
// raises the plain storage error.
TEST(RedisProviderRecoveryTest, AReadTheServerDoesNotAnswerNamesTheServer) {
    PrivateServer server;
    auto provider = MakeProvider(RedisKind::Single, "127.0.0.1", static_cast<uint16_t>(server.port()));
    EXPECT_EQ(provider->ServerOf(kUri), "127.0.0.1:" + std::to_string(server.port()));
    ReadPolicy policy;
    policy.read_attempt_num = 1;
    policy.time_limit = 500ms;
    server.freeze();
    try {
        provider->ReadValue(kUri, policy);
        ADD_FAILURE() << "read";
    } catch (const QevVimoStorageTimeoutError& e) {
        EXPECT_EQ(e.Server(), provider->ServerOf(kUri));
        EXPECT_THAT(e.what(), HasSubstr("no reply within 500 ms"));
    }
    server.thaw();
    server.stop();
    try {
        provider->ReadValue(kUri, policy);
        ADD_FAILURE() << "read";
    } catch (const QevVimoStorageError& e) {
        EXPECT_EQ(dynamic_cast<const QevVimoStorageTimeoutError*>(&e), nullptr) << e.what();
    }
}

// Counts the messages of one channel, apart from the probes that tell it is live (a late probe is
// not a message); the first "block" holds the subscription thread until released.
class SlowListener : public QevVimoDataPointProviderListener {
public:
    void OnMessage(const std::string& channel, std::string_view message) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (channel != kChannel) return;
        if (message == "probe") {
            m_live = true;
            m_changed.notify_all();
        } else if (message == "block" && !m_released) {
            m_blocked = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
        } else if (message != "block") {
            // Numbered: a message that follows a gap must come after the loss was told.
            const long index = std::strtol(std::string(message.substr(0, message.find(' '))).c_str(), nullptr, 10);
            if (m_last_index >= 0 && index != m_last_index + 1) {
                ++m_gaps;
                if (!m_lost_told) ++m_untold_gaps;
            }
            m_last_index = index;
            m_lost_told = false;
            ++m_received;
            m_changed.notify_all();
        }
    }
    void OnMessagesLost() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lost_told = true;
    }
    void OnDeleted(const Uri&) override {}
    bool OnResubscribed(unsigned) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_catch_ups;
        return true;
    }
    // Publishes a probe each second until one arrives, at most 10 s. The channel is subscribed
    // once StartSubscription returns, so the first one normally does; a slow delivery leaves few
    // probes in flight (one that did not fit the subscriber's queue would count as dropped).
    bool WaitLive(QevVimoDataPointProvider& publisher) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            publisher.Publish(kChannel, "probe");
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_changed.wait_for(lock, 1s, [&] { return m_live; })) return true;
        }
        return false;
    }
    bool WaitBlocked() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_blocked; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // The next "block" holds the thread again.
    void Rearm() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = m_blocked = false;
    }
    long LastIndex() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last_index;
    }
    size_t Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    size_t CatchUps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_catch_ups;
    }
    // Gaps in the numbered messages, and those not told by OnMessagesLost before the message after them.
    size_t Gaps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_gaps;
    }
    size_t UntoldGaps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_untold_gaps;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_live = false, m_blocked = false, m_released = false;
    size_t m_received = 0, m_catch_ups = 0;
    long m_last_index = -1;
    bool m_lost_told = false;
    size_t m_gaps = 0, m_untold_gaps = 0;
};

// The bytes the server holds for its publish/subscribe clients, waiting to be sent.
size_t SubscriberOutputBytes(const zorv::redis::ConnectionOptions& node) {
    const std::string clients = zorv::redis::testing::admin(node, {"CLIENT", "LIST", "TYPE", "pubsub"}).text;
    size_t bytes = 0;
    for (size_t at = clients.find(" omem="); at != std::string::npos; at = clients.find(" omem=", at + 1))
        bytes += std::stoul(clients.substr(at + 6));
    return bytes;
}

// A listener blocked while far more arrives than the server keeps for a subscriber (8 MB): the
// subscription keeps the connection read, so the server never drops it; what does not fit the
// queue is dropped, counted in a WARN and caught up, and nothing goes missing uncounted; each
// gap is told to the listeners before the message after it (a join must not settle across one).
// The publisher goes on only once the server has passed on what it sent (at most 1 MB waiting for
// the subscriber, so far below the limit however the threads are scheduled); it waits seconds for
// that. A subscriber not read while its listener is busy never gets there, and the rest then
// arrives at once, past the server's limit.
TEST(RedisProviderRecoveryTest, ASlowListenerNeverGetsTheSubscriberDropped) {
    PrivateServer server({"--client-output-buffer-limit", "pubsub 8mb 0 0"});
    auto message = [](size_t index) {
        std::string text = std::to_string(index) + ' ';
        text.resize(10000, 'm');
        return text;
    };
    constexpr size_t kMessages = 3200;  // 32 MB: far more than the server's limit and the sockets' buffers
    constexpr size_t kBatch = 50;       // 0.5 MB between looks at the server's buffer
    constexpr size_t kHeldBytes = size_t{1} << 20;
    struct Case {
        const char* name;
        size_t queue_limit;
    };
    for (const Case& c : {Case{"queue large enough", size_t{256} << 20}, Case{"queue of 1 MiB", size_t{1} << 20}}) {
        SCOPED_TRACE(c.name);
        LogCapture log("ThreadSubscriberConsumer");
        auto provider = MakeProvider(RedisKind::Single, "127.0.0.1", static_cast<uint16_t>(server.port()),
                                     [&](VimoDbConfiguration& settings) {
                                         settings.db_subscriber_queue_limit_bytes = c.queue_limit;
                                     });
        auto listener = std::make_shared<SlowListener>();
        provider->Subscribe(kUri, listener);
        provider->StartSubscription();
        auto publisher = MakeProvider(RedisKind::Single, "127.0.0.1", static_cast<uint16_t>(server.port()));
        ASSERT_TRUE(listener->WaitLive(*publisher));
        const size_t catch_ups_at_live = listener->CatchUps();  // the one once the channel went live

        // Holds the listener while kMessages numbered from `first` are published.
        auto flood = [&](size_t first) {
            publisher->Publish(kChannel, "block");
            ASSERT_TRUE(listener->WaitBlocked());
            bool passed_on = true;
            for (size_t i = first; i < first + kMessages; ++i) {
                if (i % kBatch == 0 && passed_on)
                    passed_on = WaitUntil(10s, [&] { return SubscriberOutputBytes(server.options()) <= kHeldBytes; });
                publisher->Publish(kChannel, message(i));
            }
            EXPECT_TRUE(passed_on) << "the server held what it had for the subscriber for 10 s while the listener was busy";
            listener->Release();
        };
        flood(0);

        // Drops are logged at once, later ones within the warning interval (10 s).
        auto dropped = [&] {
            size_t count = 0;
            for (const auto& warning : log.Messages(log4cplus::WARN_LOG_LEVEL)) {
                const std::string prefix = "Subscriber fell behind: ";
                if (warning.rfind(prefix, 0) == 0) count += std::stoul(warning.substr(prefix.size()));
            }
            return count;
        };
        EXPECT_TRUE(WaitUntil(30s, [&] { return listener->Received() + dropped() == kMessages; }))
            << listener->Received() << " received, " << dropped() << " dropped";
        EXPECT_EQ(CountStartingWith(log.Messages(log4cplus::WARN_LOG_LEVEL), "Subscriber connection was lost"), 0u);
        EXPECT_EQ(listener->UntoldGaps(), 0u);
        if (c.queue_limit < kMessages * message(0).size()) {
            EXPECT_GT(dropped(), 0u);
            EXPECT_TRUE(WaitUntil(10s, [&] { return listener->CatchUps() >= catch_ups_at_live + 1; }));
            // Again at once: the catch-up is put off, the gaps are still told where they are.
            listener->Rearm();
            const size_t gaps_before = listener->Gaps();
            flood(kMessages);
            size_t next = 2 * kMessages;
            EXPECT_TRUE(WaitUntil(30s, [&] {
                publisher->Publish(kChannel, message(next++));
                return listener->LastIndex() >= static_cast<long>(2 * kMessages);
            }));
            EXPECT_GT(listener->Gaps(), gaps_before) << "the second flood dropped nothing";
            EXPECT_EQ(listener->UntoldGaps(), 0u) << "after the second flood";
        } else {
            EXPECT_EQ(dropped(), 0u);
            EXPECT_EQ(listener->CatchUps(), catch_ups_at_live);
        }
    }
}

// Tests that need a cluster of their own share one (starting it takes seconds).
class PrivateClusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_cluster = new PrivateCluster(); }
    static void TearDownTestSuite() {
        delete s_cluster;
        s_cluster = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_cluster, nullptr); }

    static PrivateCluster* s_cluster;
};
PrivateCluster* PrivateClusterTest::s_cluster = nullptr;

TEST_F(PrivateClusterTest, SubscriptionSurvivesAKilledConnection) {
    const auto seed = s_cluster->nodes().at(0);  // the subscriber's node
    LogCapture log("ThreadSubscriberConsumer");
    LiveSubscription live(RedisKind::Cluster, seed);
    EXPECT_EQ(zorv::redis::testing::admin(seed, {"CLIENT", "KILL", "TYPE", "pubsub"}).integer, 1);
    ASSERT_TRUE(WaitUntil(5s, [&] {
        return CountStartingWith(log.Messages(log4cplus::DEBUG_LOG_LEVEL), "Subscriber error:") == 1;
    }));
    live.ExpectDeliveredAgain();
}

// The subscriber's node, which is also the provider's configured node, goes down for good: the
// subscriber moves to another node of the slot map, subscribes again and has its listeners catch
// up; the provider's own publications go to a surviving node and reach it.
TEST(RedisProviderClusterFailoverTest, SubscriberMovesToAnotherNodeWhenItsNodeDies) {
    PrivateCluster cluster;  // of its own: a node of it is killed
    const auto nodes = cluster.nodes();
    LogCapture log("ThreadSubscriberConsumer");
    LiveSubscription live(RedisKind::Cluster, nodes.at(0));
    cluster.stop(0);
    EXPECT_TRUE(WaitUntil(10s, [&] { return live.CatchUpsAfterLive() >= 1; }));
    // Once, or again when a loaded cluster drops the new subscriber too while it settles; always
    // with every channel.
    const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
    EXPECT_GE(CountStartingWith(warnings, "Subscriber connection was lost and 5 channels"), 1u);
    EXPECT_EQ(CountStartingWith(warnings, "Subscriber connection was lost and"),
              CountStartingWith(warnings, "Subscriber connection was lost and 5 channels"));
    live.ExpectDeliveredAgain();
    live.provider->PublishAll({{kChannel, "together"}, {"CREATED_DPS", "together"}});
    EXPECT_TRUE(live.listener->WaitFor(kChannel + "|together"));
    EXPECT_TRUE(live.listener->WaitFor("CREATED_DPS|together"));
}

TEST_F(PrivateClusterTest, SlicesStayReachableWhileTheirSlotMoves) {
    const auto nodes = s_cluster->nodes();
    const std::string tag = "provider-move-" + std::to_string(::getpid());
    const std::string key = "{" + tag + "}raw";  // every slice in the slot of the tag
    const std::string slot = std::to_string(zorv::redis::detail::key_slot(tag));
    const size_t source = s_cluster->owner_of(std::stoi(slot));
    const size_t target = (source + 1) % nodes.size();
    auto admin_ok = [](const zorv::redis::ConnectionOptions& node, const zorv::redis::detail::Args& args) {
        EXPECT_EQ(zorv::redis::testing::admin(node, args).text, "OK");
    };
    auto migrate = [&](const std::string& slice) {
        admin_ok(nodes[source], {"MIGRATE", nodes[target].host, std::to_string(nodes[target].port), slice, "0", "5000"});
    };

    auto provider = MakeProvider(RedisKind::Cluster, nodes[0].host, static_cast<uint16_t>(nodes[0].port));
    ASSERT_EQ(provider->WriteValueRaw(kUri, key, "aaaabbbbcc", 10, 4, ExpirePolicy{}), 3);

    // Half-way: "_0" is on the target (reached through ASK), "_1" and "_2" still on the source.
    admin_ok(nodes[target], {"CLUSTER", "SETSLOT", slot, "IMPORTING", s_cluster->node_id(source)});
    admin_ok(nodes[source], {"CLUSTER", "SETSLOT", slot, "MIGRATING", s_cluster->node_id(target)});
    migrate(key + "_0");
    const long long asked = zorv::redis::testing::command_calls(nodes[target], "asking");
    EXPECT_EQ(provider->ReadValueRaw(kUri, key, 3, ReadPolicy{1}), "aaaabbbbcc");
    ASSERT_EQ(provider->WriteValueRaw(kUri, key, "ccccddddee", 10, 4, ExpirePolicy{}), 3);
    EXPECT_GE(zorv::redis::testing::command_calls(nodes[target], "asking"), asked + 2);

    // Done: every node names the target (MOVED from the source).
    migrate(key + "_1");
    migrate(key + "_2");
    for (size_t i : {target, source, 3 - target - source})
        admin_ok(nodes[i], {"CLUSTER", "SETSLOT", slot, "NODE", s_cluster->node_id(target)});
    EXPECT_EQ(provider->ReadValueRaw(kUri, key, 3, ReadPolicy{1}), "ccccddddee");
    provider->DeleteValueRaw(kUri, key, 3, 0);
    EXPECT_THROW(provider->ReadValueRaw(kUri, key, 3, ReadPolicy{1}), QevVimoDpUndefinedException);
}

class UnreachableServerTest : public ::testing::TestWithParam<RedisKind> {};

TEST_P(UnreachableServerTest, EveryOperationNamesItsFailure) {
    int port = 0;
    {
        PrivateServer server;  // a port that nothing listens on once it is gone
        port = server.port();
    }
    LogCapture log("QevVimoRedisDataPointProvider");
    auto provider = MakeProvider(GetParam(), "127.0.0.1", static_cast<uint16_t>(port));
    const std::string u = kUri.string();
    const std::string host = " Host:127.0.0.1:" + std::to_string(port);
    const std::string write = "Redis error:Redis client error writing data point value for data point uri: " + u + host +
                              " What: ";
    const double value = 1.0;

    struct Case {
        const char* name;
        std::function<void()> operation;
        std::string text;
    };
    const std::vector<Case> cases{
        {"ReadValue", [&] { provider->ReadValue(kUri, ReadPolicy{}); },
         "Redis error:Redis client error while get key value : /recovery/dp for data point: " + u + host + " What:"},
        {"WriteValue",
         [&] {
             provider->WriteValue(kUri, QevBasicDataType::DOUBLE, &value, sizeof value, 1, QevVimoDataLocation::VALUE,
                                  "", ExpirePolicy{});
         },
         write},
        {"WriteValueDataLocationKey",
         [&] {
             provider->WriteValueDataLocationKey(kUri, "a/k", 1, QevVimoDpQuality::OK, QevBasicDataType::STRING,
                                                 QevVimoDataLocation::EXTERNALDB, "", 1, RecordWrite::kUpdate);
         },
         write},
        {"WriteValueRaw", [&] { provider->WriteValueRaw(kUri, "k", "abc", 3, 2, ExpirePolicy{}); }, write},
        {"DeleteDataPoint", [&] { provider->DeleteDataPoint(kUri); },
         "Redis error:Redis client error while holding data point uri: " + u + host + " What:"},
        {"DeleteValueRaw", [&] { provider->DeleteValueRaw(kUri, "k", 2, 0); },
         "Redis error:Error deleting/expiring data point uri: " + u + " raw values.  Host:127.0.0.1:" +
             std::to_string(port) + " What:"},
        {"Publish", [&] { provider->Publish("CREATED_DPS", "m"); },
         "Redis error:Redis client error while publishing to channel: CREATED_DPS" + host + " What: "},
        {"Lock", [&] { provider->Lock(kUri, 1s, 1s); },
         "Redis error:Redis client error while obtaining lock for data point uri: " + u + host + " What: "},
        {"Unlock", [&] { provider->Unlock(kUri, "id"); },
         "Redis error:Redis client error while unlocking for data point uri: " + u + host + " What: "},
    };
    for (const Case& c : cases) {
        try {
            c.operation();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const QevVimoStorageError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.text)) << c.name;
        }
    }

    // The expiry operations only log.
    log.Clear();
    provider->Expire(kUri, ExpirePolicy{true, false, 1000, 0}, false);
    provider->Expire(kUri, ExpirePolicy{true, false, 1000, 0}, true);
    provider->DeleteOld(kUri);
    const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
    ASSERT_EQ(warnings.size(), 3u);
    const std::string expire = "Redis client error while trying to expire old data point value for data point uri: " + u +
                               " What: ";
    EXPECT_THAT(warnings[0], StartsWith(expire));
    EXPECT_THAT(warnings[1], StartsWith(expire + "QevVimoStorageError:Storage exception occurred: Redis error:"));
    EXPECT_THAT(warnings[2],
                StartsWith("Redis client error while trying to delete old data point value for data point uri: " + u +
                           " What: "));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreachableServerTest, ::testing::Values(RedisKind::Single, RedisKind::Cluster),
                         KindName);

TEST(RedisProviderFailedSliceTest, PooledFailuresAreRaisedOnceEveryTaskHasRun) {
    // A replica refuses writes (its master, port 1, never answers).
    PrivateServer replica({"--replicaof", "127.0.0.1", "1"});
    auto provider = MakeProvider(RedisKind::Single, "127.0.0.1", static_cast<uint16_t>(replica.port()));
    std::shared_ptr<thread_pool> pool = std::make_shared<thread_pool>(3);
    QevVimoCallContext::SetThreadPool(pool);
    LogCapture log("QevVimoRedisDataPointProvider");
    const std::string value(8, 'x');
    try {
        provider->WriteValueRaw(kUri, "k", value.data(), value.size(), 1, ExpirePolicy{});
        ADD_FAILURE() << "no exception";
    } catch (const QevVimoStorageError& e) {
        EXPECT_THAT(e.what(), HasSubstr("What: READONLY"));
    }
    // Every slice task had run (and logged its failure) before the call returned.
    EXPECT_EQ(CountStartingWith(log.Messages(log4cplus::DEBUG_LOG_LEVEL),
                                "Redis error:Redis client error writing data point value for data point uri: "),
              8u);
    std::shared_ptr<thread_pool> none;
    QevVimoCallContext::SetThreadPool(none);
}

}  // namespace
}  // namespace zorv::vimo::testing
