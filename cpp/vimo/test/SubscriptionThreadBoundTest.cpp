// The subscription thread is shared by every data point of the process: a message whose value
// sits in a store that stopped answering, or whose slices are missing, must not hold the messages
// of other data points for more than 2 s; nor may the catch-up after a resubscription. The stores
// stay frozen while the other data points' values are awaited, and reads that ignored the
// subscription thread's limits would be held half a minute or more: right and wrong are far apart
// whatever the machine's load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "LogCapture.h"
#include "TestServers.h"
#include "meta/MdVimoNumber.h"
#include "meta/MdVimoString.h"
#include "support/DataPointWorld.h"
#include "support/ThreadGate.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;
using zorv::log::testing::LogCapture;
using zorv::redis::testing::PrivateServer;
using zorv::vimo::testing::DataPointWorld;
using zorv::vimo::testing::Inbox;
using zorv::vimo::testing::RequireEnv;
using zorv::vimo::testing::ThreadGate;
namespace meta = zorv::config::classes::meta;

namespace {

using Clock = std::chrono::steady_clock;

// The alias of an external Redis that the tests freeze (SIGSTOP): it still accepts connections.
constexpr const char* FROZEN_ALIAS = "frozen";
const std::string kFailedMessage = "Informing listener about new value of data point uri:";

// How long the test waits for what the subscription thread delivers while a store is frozen. A
// read that ignored the thread's limits would be held a minute by a frozen Redis (ProviderOn), for
// ever by the frozen object store.
constexpr std::chrono::seconds kPatience{15};

std::shared_ptr<impl::QevVimoRedisDataPointProvider> ProviderOn(const PrivateServer& server) {
    auto settings = std::make_shared<VimoDbConfiguration>(*QevVimoGlobal::GetVimoDbConfiguration());
    settings->db_socket_timeout_ms = 60000;
    return std::make_shared<impl::QevVimoRedisDataPointProvider>(
        std::make_shared<zorv::config::classes::QevVimoConfigClass>(), "127.0.0.1",
        static_cast<uint16_t>(server.port()), settings);
}

size_t CountStartingWith(const LogCapture& log, log4cplus::LogLevel level, const std::string& prefix) {
    const auto messages = log.Messages(level);
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                             [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

// An object store that accepted connections and then froze: the kernel completes connections
// into the backlog, nobody ever reads or answers (a read without a time limit waits for ever).
class FrozenEndpoint {
public:
    FrozenEndpoint() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_fd, 16) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listening socket");
        m_port = ntohs(address.sin_port);
    }
    ~FrozenEndpoint() { close(m_fd); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

template <class T>
class ValueListener : public QevVimoDpSubscription<T> {
public:
    explicit ValueListener(QevBasicDataType type) : QevVimoDpSubscription<T>(type) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<T>> value, Uri) override { values.Put(value->GetValue()); }
    void ValueStale(Uri) override {}
    void DpRemoved(Uri) override {}
    Inbox<T> values;
};

// Another subscriber of the provider whose catch-ups, while its gate is closed, hold the provider's
// catch-up thread (which catches up one listener after the other) until it is opened.
class CatchUpGate : public QevVimoDataPointProviderListener {
public:
    void OnMessage(const std::string&, std::string_view) override {}
    void OnDeleted(const Uri&) override {}
    bool OnResubscribed(unsigned) override {
        gate.Pass(std::chrono::seconds(60));
        return true;
    }

    ThreadGate gate;
};

template <class T>
struct Watched {
    Uri uri;
    std::shared_ptr<QevVimoDataPoint<T>> data_point;
    std::shared_ptr<ValueListener<T>> listener;
};

class SubscriptionThreadBoundTest : public ::testing::Test {
protected:
    void SetUp() override { Register(world.regular); }
    void TearDown() override { frozen_redis.thaw(); }

    // `regular` as the regular and publish/subscribe provider; the object store of this world is
    // the frozen endpoint, and the external Redis FROZEN_ALIAS the private server.
    void Register(const std::shared_ptr<impl::QevVimoRedisDataPointProvider>& regular) {
        auto remote = std::make_shared<impl::QevVimoRemoteFileProvider>(
            "us-east-1", frozen.Url(), RequireEnv("VIMO_TEST_S3_ACCESS_KEY"), RequireEnv("VIMO_TEST_S3_SECRET_KEY"),
            RequireEnv("VIMO_TEST_S3_BUCKET"));
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, regular);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(regular);
        QevVimoProviderFactory::RegisterExternalDataPointProvider(DataPointWorld::EXTERNAL_ALIAS, world.external);
        QevVimoProviderFactory::RegisterExternalDataPointProvider(FROZEN_ALIAS, ProviderOn(frozen_redis));
        QevVimoProviderFactory::RegisterExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS, remote);
        world.provider = regular;
    }

    // A new data point of a `Metadata` named "Bound" + name, with a listener of its own, its
    // channel live and what the listener got until then dropped.
    template <class T, class Metadata>
    Watched<T> Watch(const std::string& name, QevBasicDataType type, const std::string& server_alias = "") {
        auto metadata = std::make_shared<Metadata>();
        metadata->setInstanceName("Bound" + name);
        Watched<T> watched{DataPointWorld::NewUri(name), nullptr, std::make_shared<ValueListener<T>>(type)};
        watched.data_point = world.Create<T>(watched.uri, metadata, server_alias);
        watched.data_point->Subscribe(watched.listener, false);
        world.Probe(watched.uri);
        while (watched.listener->values.Take(std::chrono::milliseconds(0))) {
        }
        return watched;
    }

    FrozenEndpoint frozen;
    PrivateServer frozen_redis;
    DataPointWorld world;
};

TEST_F(SubscriptionThreadBoundTest, ASlowMessageNeverHoldsOtherDataPoints) {
    LogCapture log("QevVimoDataPoint");
    auto slow = Watch<std::string, meta::MdVimo<std::string>>("Slow", QevBasicDataType::STRING);
    auto fast = Watch<double, meta::MdVimoNumber<double>>("Fast", QevBasicDataType::DOUBLE);
    const std::string slow_channel = QevVimoUtil::UriToLowerCasePathAsString(slow.uri);

    struct Case {
        const char* name;
        QevVimoDataLocation location;
        std::string key;
        int32_t slices;
        int messages;
    };
    // Reads that waited for missing slices (12 attempts, 60 ms apart) would hold 50 messages half
    // a minute.
    const Case cases[] = {
        {"object store frozen", QevVimoDataLocation::REMOTEFS, "frozen-object", 0, 1},
        {"slices missing", QevVimoDataLocation::EXTERNALDB,
         QevVimoUtil::ConstructDataLocationKey(DataPointWorld::EXTERNAL_ALIAS, QevVimoUtil::NewUUID()), 3, 50},
        {"external Redis frozen", QevVimoDataLocation::EXTERNALDB,
         QevVimoUtil::ConstructDataLocationKey(FROZEN_ALIAS, QevVimoUtil::NewUUID()), 3, 1},
    };
    frozen_redis.freeze();
    double next = 1.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        auto message = QevVimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
            QevVimoPublishMessageType::VALUE, QevBasicDataType::STRING, c.key.data(), c.key.size(), QevVimoUtil::Now(),
            QevVimoDpQuality::OK, c.location, "", c.slices);
        for (int i = 0; i < c.messages; ++i)
            world.regular->Publish(slow_channel,
                                   std::string_view(message->getBuffer(), message->getSize()));
        fast.data_point->WriteValue(next, QevVimoUtil::Now(), false);
        auto received = fast.listener->values.Take(kPatience);
        ASSERT_TRUE(received) << "the slow message held the fast one";
        EXPECT_EQ(*received, next);
        EXPECT_FALSE(slow.listener->values.Take(std::chrono::milliseconds(0)));  // nothing made up
        EXPECT_EQ(CountStartingWith(log, log4cplus::WARN_LOG_LEVEL, kFailedMessage + slow_channel),
                  static_cast<size_t>(c.messages));
        next += 1.0;
    }
}

// A read with a deadline starts no request after it, so its requests' own limits bound the whole
// read however many slices it has; before the deadline it reads as usual.
TEST_F(SubscriptionThreadBoundTest, NoRequestStartsAfterTheReadDeadline) {
    const Uri uri = DataPointWorld::NewUri("Deadline");
    const std::string key = QevVimoUtil::NewUUID();
    const std::string value = "sixteen bytes!!!";
    const int32_t slices = world.external->WriteValueRaw(uri, key, value.data(), value.size(), 4, ExpirePolicy{});
    ASSERT_EQ(slices, 4);
    auto remote = QevVimoProviderFactory::GetExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS);
    std::string received;
    auto into = [&](size_t size) {
        received.assign(size, '\0');
        return received.data();
    };

    // A frozen object waited for would take the whole time limit, twice kPatience.
    ReadPolicy policy;
    policy.read_attempt_num = 1;
    policy.time_limit = 2 * kPatience;
    policy.deadline = Clock::now() - std::chrono::milliseconds(1);
    const auto start = Clock::now();
    EXPECT_THROW(world.external->ReadValueRaw(uri, key, slices, policy), QevVimoStorageError);
    EXPECT_THROW(world.external->ReadValueRawInto(uri, key, slices, policy, into), QevVimoStorageError);
    EXPECT_THROW(remote->ReadValueRaw(uri, "frozen-object", 0, policy), QevVimoStorageError);  // not waited for
    EXPECT_LT(Clock::now() - start, kPatience);

    policy.deadline = Clock::now() + std::chrono::seconds(5);
    EXPECT_EQ(world.external->ReadValueRaw(uri, key, slices, policy), value);
    world.external->ReadValueRawInto(uri, key, slices, policy, into);
    EXPECT_EQ(received, value);
    world.external->DeleteValueRaw(uri, key, slices, 0);
}

}  // namespace

// A catch-up whose store does not answer is tried again, each failure logged, until it succeeds
// or a newer message made it unnecessary; a message whose value could not be read from that store
// brought nothing newer.
TEST_F(SubscriptionThreadBoundTest, ACatchUpIsTriedAgainUntilTheStoreAnswers) {
    LogCapture log("QevVimoDataPoint");
    QevVimoGlobal::SetValueSizeLimitExternalDb(4);
    auto held = Watch<std::string, meta::MdVimo<std::string>>("Retried", QevBasicDataType::STRING, FROZEN_ALIAS);
    auto gate = std::make_shared<CatchUpGate>();
    world.regular->Subscribe(DataPointWorld::NewUri("gate"), gate);
    struct Opened {
        ~Opened() { gate.Open(); }  // however the test ends: the provider joins the thread
        ThreadGate& gate;
    } opened{gate->gate};
    const std::string failed = "Catching up data point uri: " + held.uri.string() + " after a resubscription failed";
    auto failures = [&] { return CountStartingWith(log, log4cplus::WARN_LOG_LEVEL, failed); };
    // A value written while the messages were lost (stored, never announced), then the loss
    // noticed while the store holding the value is frozen.
    auto lose_a_newer_value = [&](const std::string& value) {
        held.data_point->WriteValue(value, QevVimoUtil::Now(), true);
        frozen_redis.freeze();
        const size_t before = failures();
        world.regular->MessagesLost();
        ASSERT_TRUE(zorv::redis::testing::wait_until(std::chrono::seconds(20), [&] { return failures() > before; }));
    };

    lose_a_newer_value("written while the messages were lost");
    frozen_redis.thaw();
    EXPECT_EQ(held.listener->values.Take(std::chrono::seconds(15)), "written while the messages were lost");

    // A message since the loss ends the catch-up. It is delivered while the gate holds the catch-up
    // thread, so no retry can have read the record (and published its barrier) after the message
    // was published and before it was handed over: such a retry would hand the stored value on.
    held.data_point->WriteValue("also written while the messages were lost", QevVimoUtil::Now(), true);
    frozen_redis.freeze();
    gate->gate.Close();
    world.regular->MessagesLost();
    ASSERT_TRUE(gate->gate.WaitHeld(std::chrono::seconds(20)));
    const std::string by_message = "handed over by a message";
    auto message = QevVimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
        QevVimoPublishMessageType::VALUE, QevBasicDataType::STRING, by_message.data(), by_message.size(),
        QevVimoUtil::Now(), QevVimoDpQuality::OK, QevVimoDataLocation::VALUE, "", 0);
    world.regular->Publish(QevVimoUtil::UriToLowerCasePathAsString(held.uri),
                           std::string_view(message->getBuffer(), message->getSize()));
    EXPECT_EQ(held.listener->values.Take(std::chrono::seconds(10)), by_message);
    gate->gate.Open();
    frozen_redis.thaw();
    EXPECT_FALSE(held.listener->values.Take(std::chrono::seconds(3)));

    // The announcement of the value kept in the frozen store arrives late and cannot be read.
    const std::string announced_late = "announced while its store was frozen";
    lose_a_newer_value(announced_late);
    const auto record = world.provider->ReadValue(held.uri, ReadPolicy{});
    ASSERT_EQ(record->GetDataLocation(), QevVimoDataLocation::EXTERNALDB);
    const std::string key = record->GetDataLocationKey();
    auto announcement = QevVimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
        QevVimoPublishMessageType::VALUE, QevBasicDataType::STRING, key.data(), key.size(), record->GetTimestamp(),
        record->GetQuality(), QevVimoDataLocation::EXTERNALDB, "", record->GetNumberOfSlices());
    const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(held.uri);
    auto unread = [&] { return CountStartingWith(log, log4cplus::WARN_LOG_LEVEL, kFailedMessage + channel); };
    const size_t unread_before = unread();
    world.regular->Publish(channel, std::string_view(announcement->getBuffer(), announcement->getSize()));
    ASSERT_TRUE(zorv::redis::testing::wait_until(std::chrono::seconds(10), [&] { return unread() > unread_before; }));
    frozen_redis.thaw();
    EXPECT_EQ(held.listener->values.Take(std::chrono::seconds(15)), announced_late);
}

// After a resubscription every subscribed data point catches up; one whose value sits in a frozen
// store must not hold the messages of the others.
TEST_F(SubscriptionThreadBoundTest, CatchingUpWithAFrozenStoreNeverHoldsOtherDataPoints) {
    LogCapture data_point_log("QevVimoDataPoint");
    PrivateServer regular_server;  // its subscriber connection is killed
    auto regular = ProviderOn(regular_server);
    Register(regular);
    regular->StartSubscription();
    QevVimoGlobal::SetValueSizeLimitExternalDb(4);

    auto held = Watch<std::string, meta::MdVimo<std::string>>("Held", QevBasicDataType::STRING, FROZEN_ALIAS);
    auto fast = Watch<double, meta::MdVimoNumber<double>>("Fast", QevBasicDataType::DOUBLE);
    const std::string external_value = "a value in the external store";
    held.data_point->WriteValue(external_value, QevVimoUtil::Now(), false);
    ASSERT_EQ(held.listener->values.Take(), external_value);  // read from there while it answered
    // A newer value nobody was told of: the catch-up has to read it from the frozen store.
    held.data_point->WriteValue("written unannounced", QevVimoUtil::Now(), true);

    frozen_redis.freeze();
    LogCapture subscriber_log("ThreadSubscriberConsumer");
    EXPECT_EQ(zorv::redis::testing::admin(regular_server.options(), {"CLIENT", "KILL", "TYPE", "pubsub"}).integer, 1);
    // Messages published from now on reach the new subscriber after the catch-up.
    ASSERT_TRUE(zorv::redis::testing::wait_until(std::chrono::seconds(10), [&] {
        return CountStartingWith(subscriber_log, log4cplus::WARN_LOG_LEVEL, "Subscriber connection was lost") == 1;
    }));
    fast.data_point->WriteValue(42.0, QevVimoUtil::Now(), false);
    ASSERT_TRUE(fast.listener->values.Take([](double v) { return v == 42.0; }, kPatience))
        << "the catch-up held the fast data point";
    ASSERT_TRUE(zorv::redis::testing::wait_until(std::chrono::seconds(20), [&] {
        return CountStartingWith(data_point_log, log4cplus::WARN_LOG_LEVEL,
                                 "Catching up data point uri: " + held.uri.string() + " after a resubscription failed") >=
               1;
    }));
    EXPECT_FALSE(held.listener->values.Take(std::chrono::milliseconds(0)));
}
