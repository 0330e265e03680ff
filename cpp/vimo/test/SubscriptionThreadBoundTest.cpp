// The subscription thread is shared by every data point of the process: a message whose value
// sits in a store that stopped answering, or whose slices are missing, must not hold the messages
// of other data points for more than 2 s.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "meta/MdVimoNumber.h"
#include "meta/MdVimoString.h"
#include "support/DataPointWorld.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;
using zorv::vimo::testing::DataPointWorld;
using zorv::vimo::testing::Inbox;
using zorv::vimo::testing::RequireEnv;
namespace meta = zorv::config::classes::meta;

namespace {

// An object store that accepted connections and then froze: the kernel completes connections
// into the backlog, nobody ever reads or answers.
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

class SubscriptionThreadBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The object store of this world is the frozen one.
        auto remote = std::make_shared<impl::QevVimoRemoteFileProvider>(
            "us-east-1", frozen.Url(), RequireEnv("VIMO_TEST_S3_ACCESS_KEY"), RequireEnv("VIMO_TEST_S3_SECRET_KEY"),
            RequireEnv("VIMO_TEST_S3_BUCKET"));
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, world.regular);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(world.regular);
        QevVimoProviderFactory::RegisterExternalDataPointProvider(DataPointWorld::EXTERNAL_ALIAS, world.external);
        QevVimoProviderFactory::RegisterExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS, remote);
    }

    FrozenEndpoint frozen;
    DataPointWorld world;
};

TEST_F(SubscriptionThreadBoundTest, ASlowMessageNeverHoldsOtherDataPoints) {
    auto slow_metadata = std::make_shared<meta::MdVimo<std::string>>();
    slow_metadata->setInstanceName("BoundSlow");
    const Uri slow_uri = DataPointWorld::NewUri("slow");
    auto slow = world.Create<std::string>(slow_uri, slow_metadata);
    auto fast_metadata = std::make_shared<meta::MdVimoNumber<double>>();
    fast_metadata->setInstanceName("BoundFast");
    const Uri fast_uri = DataPointWorld::NewUri("fast");
    auto fast = world.Create<double>(fast_uri, fast_metadata);
    auto slow_listener = std::make_shared<ValueListener<std::string>>(QevBasicDataType::STRING);
    auto fast_listener = std::make_shared<ValueListener<double>>(QevBasicDataType::DOUBLE);
    slow->Subscribe(slow_listener, false);
    fast->Subscribe(fast_listener, false);
    world.Probe(slow_uri);
    world.Probe(fast_uri);
    while (fast_listener->values.Take(std::chrono::milliseconds(0))) {
    }

    struct Case {
        const char* name;
        QevVimoDataLocation location;
        std::string key;
        int32_t slices;
        int messages;
    };
    const Case cases[] = {
        {"object store frozen", QevVimoDataLocation::REMOTEFS, "frozen-object", 0, 1},
        {"slices missing", QevVimoDataLocation::EXTERNALDB,
         QevVimoUtil::ConstructDataLocationKey(DataPointWorld::EXTERNAL_ALIAS, QevVimoUtil::NewUUID()), 3, 4},
    };
    double next = 1.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = QevVimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
            QevVimoPublishMessageType::VALUE, QevBasicDataType::STRING, c.key.data(), c.key.size(), QevVimoUtil::Now(),
            QevVimoDpQuality::OK, c.location, "", c.slices);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < c.messages; ++i)
            world.regular->Publish(QevVimoUtil::UriToLowerCasePathAsString(slow_uri),
                                   std::string_view(message->getBuffer(), message->getSize()));
        fast->WriteValue(next, QevVimoUtil::Now(), false);
        auto received = fast_listener->values.Take(std::chrono::seconds(5));
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, next);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_FALSE(slow_listener->values.Take(std::chrono::milliseconds(0)));  // nothing made up
        next += 1.0;
    }
}

}  // namespace
