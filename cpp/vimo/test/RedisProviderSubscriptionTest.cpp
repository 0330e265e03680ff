// Publish/subscribe of the Redis providers and the lifetime of their subscription thread, over
// the single server and the cluster.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "LogCapture.h"
#include "RedisProviderTestSupport.h"
#include "TestServers.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;
using zorv::kesh::Uri;
using zorv::log::testing::LogCapture;

size_t ThreadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

class RedisSubscriptionTest : public RedisProviderTest {
protected:
    void SetUp() override {
        RedisProviderTest::SetUp();
        m_listener = std::make_shared<RecordingListener>();
    }

    bool PublishUntilReceived(const std::string& channel, const std::string& message, const std::string& expected = "") {
        return testing::PublishUntilReceived(*m_provider, *m_listener, channel, message, expected);
    }

    std::shared_ptr<RecordingListener> m_listener;
};

TEST_P(RedisSubscriptionTest, FixedChannelsAreSubscribedAtStart) {
    const Uri uri = MakeUri("fixed");
    m_provider->Subscribe(uri, m_listener);
    m_provider->StartSubscription();
    const std::string deleted = QevVimoUtil::ConstructGeneralMessage(1, MakeUri("gone").string());
    EXPECT_TRUE(PublishUntilReceived("DELETED_DPS", deleted, "deleted|" + MakeUri("gone").string()));
    EXPECT_TRUE(PublishUntilReceived("CREATED_DPS", Unique("created")));
    EXPECT_TRUE(PublishUntilReceived("METADATA_UPDATE", Unique("metadata")));

    // CONFIG is not among them; StopSubscription changes nothing. Both are published on the
    // subscriber's own node, so they reach it in order: the marker comes after anything on CONFIG.
    m_provider->StopSubscription();
    m_provider->StartSubscription();  // a second start starts no second thread
    zorv::redis::testing::admin(m_node, {"PUBLISH", "CONFIG", Unique("config")});
    zorv::redis::testing::admin(m_node, {"PUBLISH", "CREATED_DPS", Unique("marker")});
    EXPECT_TRUE(m_listener->WaitFor("CREATED_DPS|" + Unique("marker")));
    EXPECT_EQ(m_listener->Count("CONFIG|" + Unique("config")), 0u);
    EXPECT_EQ(m_listener->Count("CREATED_DPS|" + Unique("marker")), 1u);
}

TEST_P(RedisSubscriptionTest, DataPointChannelIsItsLowerCasePath) {
    const Uri mixed_case("qev.vimo:///" + Key(MakeUri("motors")).substr(1) + "/Motors/A0");
    const std::string channel = QevVimoUtil::ToLower(mixed_case.path());
    m_provider->StartSubscription();
    m_provider->Subscribe(mixed_case, m_listener);
    EXPECT_TRUE(PublishUntilReceived(channel, "value"));
    EXPECT_TRUE(PublishUntilReceived(channel, ""));  // an empty message is a message too
}

// A listener that throws is logged once and keeps nothing from anybody: the other listener gets
// the same message, both get the next one, and the subscriber stays (no new one, no catch-up).
TEST_P(RedisSubscriptionTest, ListenerExceptionIsLoggedAndTheSubscriberStays) {
    LogCapture consumer_log("ThreadSubscriberConsumer");
    LogCapture provider_log("QevVimoRedisDataPointProvider");
    const Uri uri = MakeUri("throwing");
    const std::string channel = Key(uri);
    auto other = std::make_shared<RecordingListener>();
    m_provider->StartSubscription();
    m_provider->Subscribe(uri, m_listener);
    m_provider->Subscribe(uri, other);
    ASSERT_TRUE(PublishUntilReceived(channel, "first"));

    NewProvider()->Publish(channel, "throw");  // both listeners throw on it
    const std::string failure = "Listener OnMessage for channel:" + channel + " failed. What: listener failed";
    ASSERT_TRUE(WaitUntil(10s, [&] { return provider_log.Count(log4cplus::WARN_LOG_LEVEL, failure) == 2; }));
    ASSERT_TRUE(PublishUntilReceived(channel, "after"));
    EXPECT_TRUE(other->WaitFor(channel + "|after"));
    for (const auto& listener : {m_listener, other}) {
        EXPECT_EQ(listener->Count(channel + "|throw"), 1u);
        EXPECT_EQ(listener->Count("resubscribed"), 0u);
    }
    EXPECT_EQ(provider_log.Count(log4cplus::WARN_LOG_LEVEL, failure), 2u);
    for (const auto& message : consumer_log.Messages(log4cplus::DEBUG_LOG_LEVEL))
        EXPECT_EQ(message.rfind("Unknown error:", 0), std::string::npos) << message;
}

// The subscription thread is woken for a stop and for a new channel: neither waits out the
// subscriber's wait for messages, here far longer than the test may take.
TEST_P(RedisSubscriptionTest, NewChannelsAndDestructionDoNotWaitForTheSubscribersWait) {
    constexpr auto kLongWait = 30s;
    m_provider = MakeProvider(GetParam(), m_node.host, static_cast<uint16_t>(m_node.port),
                              [&](VimoDbConfiguration& settings) { settings.db_subscriber_socket_timeout_ms = kLongWait.count() * 1000; });
    m_provider->StartSubscription();
    m_provider->Subscribe(MakeUri("idle"), m_listener);
    ASSERT_TRUE(PublishUntilReceived("CREATED_DPS", Unique("running")));
    const Uri later = MakeUri("later");
    m_provider->Subscribe(later, std::make_shared<RecordingListener>());
    EXPECT_TRUE(m_provider->WaitUntilLive(later, 10s));  // the thread was idle in its wait
    const size_t threads = ThreadCount();
    const auto start = std::chrono::steady_clock::now();
    m_provider.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Joined; or, when the thread still held the provider from the message just handled, ended
    // on its own right after.
    EXPECT_TRUE(WaitUntil(2s, [&] { return ThreadCount() <= threads - 1; })) << ThreadCount() << " vs " << threads;
}

TEST_P(RedisSubscriptionTest, ListenerMayDropTheLastReferenceOnTheSubscriptionThread) {
    const size_t threads = ThreadCount();
    std::weak_ptr<QevVimoDataPointProvider> watched = m_provider;
    m_provider->StartSubscription();
    m_provider->Subscribe(MakeUri("dropper"), m_listener);
    ASSERT_TRUE(PublishUntilReceived("CREATED_DPS", Unique("warm-up")));

    auto publisher = NewProvider();
    m_listener->Keep(std::move(m_provider));  // now only the listener owns the provider
    // The next message handled drops it, on the subscription thread.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
        publisher->Publish("CREATED_DPS", "drop");
        WaitUntil(200ms, [&] { return watched.expired(); });
    }
    EXPECT_TRUE(watched.expired());
    // The thread was not joined from itself; it ends on its own. (A thread of an earlier test that
    // was still ending when the count was taken may be gone too.)
    EXPECT_TRUE(WaitUntil(5s, [&] { return ThreadCount() <= threads; })) << ThreadCount() << " vs " << threads;
}

// Holds the provider's last share, and lets it go when told of lost messages: on the
// subscription thread, in the provider's report of the loss.
class DroppingOnLossListener : public QevVimoDataPointProviderListener {
public:
    void OnMessage(const std::string&, std::string_view) override {}
    void OnDeleted(const Uri&) override {}
    void OnMessagesLost() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kept.reset();
    }
    void Keep(std::shared_ptr<QevVimoDataPointProvider> provider) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kept = std::move(provider);
    }

private:
    std::mutex m_mutex;
    std::shared_ptr<QevVimoDataPointProvider> m_kept;
};

// The provider then ends on its own subscription thread, in the middle of a round of that thread:
// nothing later of the round may reach it (the sanitizer build sees a use after free otherwise).
TEST(RedisSubscriptionLifetimeTest, TheLastReferenceMayGoWhileLostMessagesAreReported) {
    zorv::redis::testing::PrivateServer server;
    auto provider = MakeProvider(RedisKind::Single, "127.0.0.1", static_cast<uint16_t>(server.port()));
    std::weak_ptr<QevVimoDataPointProvider> watched = provider;
    provider->StartSubscription();
    const Uri uri("qev.vimo:///lifetime/losing");
    auto listener = std::make_shared<DroppingOnLossListener>();
    provider->Subscribe(uri, listener);
    ASSERT_TRUE(provider->WaitUntilLive(uri, 10s));
    listener->Keep(std::move(provider));  // now only the listener owns the provider

    zorv::redis::testing::admin(server.options(), {"CLIENT", "KILL", "TYPE", "pubsub"});
    EXPECT_TRUE(WaitUntil(15s, [&] { return watched.expired(); }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RedisSubscriptionTest, ::testing::Values(RedisKind::Single, RedisKind::Cluster),
                         KindName);

}  // namespace
}  // namespace zorv::vimo::testing
