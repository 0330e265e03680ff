// Creations whose first write, with its "CREATED_DPS" announcement, reached the server although its
// reply was lost. A record written under the creation's hold (an inline value) is known to have
// been written, and the creation stands. Else the rollback removes the data point and announces
// the removal, so other processes do not go on listing a data point that does not exist. On a private server behind a
// proxy that drops the reply, since these announcements reach every listener of a server.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TestServers.h"
#include "meta/MdVimoNumber.h"
#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "provider/qevVimoLocalFileProvider.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "qevVimo.h"
#include "support/DataPointWorldBase.h"
#include "support/LocalFiles.h"
#include "support/ReplyDroppingProxy.h"

namespace zorv::vimo::testing {
namespace {

using zorv::redis::testing::PrivateServer;
using namespace std::chrono_literals;

// What another process hears on the fixed channels: created and deleted URIs.
class Announcements : public QevVimoDataPointProviderListener {
public:
    void OnMessage(const std::string& channel, std::string_view message) override {
        if (channel == "CREATED_DPS") created.Put(QevVimoUtil::GetMessageFromGeneralMessage(message));
    }
    void OnDeleted(const Uri& uri) override { deleted.Put(uri.string()); }
    Inbox<std::string> created;
    Inbox<std::string> deleted;
};

// The object store's stand-in, remembering the keys written to it: what a rollback must not leave.
class KeyRecordingFiles : public test::QevVimoLocalFileProvider {
public:
    int32_t WriteValueRaw(const Uri& uri, const std::string& key_name, const char* value, size_t value_size,
                          size_t slice_size, const ExpirePolicy& policy) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_keys.push_back(key_name);
        }
        return QevVimoLocalFileProvider::WriteValueRaw(uri, key_name, value, value_size, slice_size, policy);
    }
    std::vector<std::string> Keys() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_keys;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_keys;
};

struct Placement {
    const char* name;
    size_t remote_limit;  // 0: inline, record and announcement in one transaction
};

class CreationRollbackTest : public ::testing::TestWithParam<Placement> {
protected:
    void SetUp() override {
        // A lost reply shows as a time-out: of the storage client's (the record) or of the
        // subscriber client's (a publication).
        auto settings = std::make_shared<VimoDbConfiguration>(*saved_settings);
        settings->db_socket_timeout_ms = 300;
        settings->db_subscriber_socket_timeout_ms = 300;
        QevVimoGlobal::SetVimoDbConfiguration(settings);
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        through_proxy = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, "127.0.0.1",
                                                                              static_cast<uint16_t>(proxy.Port()));
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, through_proxy);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(through_proxy);
        QevVimoProviderFactory::RegisterExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS, files);
        QevVimoGlobal::SetValueSizeLimitRemoteFs(GetParam().remote_limit);
        observer = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, "127.0.0.1",
                                                                         static_cast<uint16_t>(server.port()));
        observer->StartSubscription();
        observer->Subscribe(Uri("qev.vimo:///rollback/observer"), announcements);
        vimo = std::make_shared<QevVimo>(configuration);
    }
    void TearDown() override {
        observer->Unsubscribe(Uri("qev.vimo:///rollback/observer"), announcements);
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoGlobal::SetValueSizeLimitRemoteFs(0);
        QevVimoGlobal::SetVimoDbConfiguration(saved_settings);
    }

    const std::shared_ptr<VimoDbConfiguration> saved_settings = QevVimoGlobal::GetVimoDbConfiguration();
    TemporaryConfigStore store;
    PrivateServer server;
    ReplyDroppingProxy proxy{"127.0.0.1", server.port()};
    std::shared_ptr<impl::QevVimoRedisDataPointProvider> through_proxy;
    std::shared_ptr<impl::QevVimoRedisDataPointProvider> observer;
    std::shared_ptr<KeyRecordingFiles> files = std::make_shared<KeyRecordingFiles>();
    std::shared_ptr<Announcements> announcements = std::make_shared<Announcements>();
    std::shared_ptr<QevVimo> vimo;
};

TEST_P(CreationRollbackTest, LostReplyToTheCreationIsFollowedByADeletion) {
    auto metadata = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
    metadata->setInstanceName("RollbackDouble");
    metadata->default_value_ = 2.5;
    TemporaryConfigStore::SaveMetadata(metadata);
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri("qev.vimo:///rollback/dp"));

    // The request that carries the creation's announcement: inline, the record's write (the
    // server knows its script already, so the first request runs it); else the announcement's own.
    zorv::redis::testing::admin(server.options(), {"SCRIPT", "LOAD", impl::RecordWriteScript().text()});
    proxy.DropReplyTo("CREATED_DPS");
    const bool inline_value = GetParam().remote_limit == 0;
    if (inline_value) {
        // The record's write ran under the creation's lease, which it released: the marker it left
        // tells that it ran, and the creation stands.
        const auto created = vimo->CreateDataPoint<double>(uri, "RollbackDouble");
        ASSERT_TRUE(proxy.WaitUntilDropped(0ms));
        EXPECT_DOUBLE_EQ(created->ReadValue(false)->GetValue(), 2.5);
        EXPECT_TRUE(announcements->created.Take([&](const std::string& text) { return text == uri.string(); }));
        return;
    }
    EXPECT_THROW(vimo->CreateDataPoint<double>(uri, "RollbackDouble"), QevVimoStorageError);
    ASSERT_TRUE(proxy.WaitUntilDropped(0ms));
    // The creation was announced: the server ran the command whose reply was lost.
    const auto same_uri = [&](const std::string& text) { return text == uri.string(); };
    ASSERT_TRUE(announcements->created.Take(same_uri));

    // Announcements arrive in the order they were published: a removal published before the
    // marker has arrived once the marker has.
    const std::string marker = "qev.vimo:///rollback/marker";
    observer->Publish("DELETED_DPS", QevVimoUtil::ConstructGeneralMessage(1, marker));
    ASSERT_TRUE(announcements->deleted.Take([&](const std::string& text) { return text == marker; }));
    EXPECT_TRUE(announcements->deleted.Take(same_uri, 0ms)) << "the rolled-back creation was not announced as deleted";

    // Nothing of the rolled-back value is left: no record, no object.
    EXPECT_FALSE(vimo->DataPointExists(uri));
    const std::vector<std::string> objects = files->Keys();
    EXPECT_EQ(objects.size(), GetParam().remote_limit == 0 ? 0u : 1u);
    for (const std::string& key : objects) EXPECT_FALSE(PathExists(LocalFileOf(key))) << "object " << key << " left";
    auto again = vimo->CreateDataPoint<double>(uri, "RollbackDouble");
    EXPECT_DOUBLE_EQ(again->ReadValue(false)->GetValue(), 2.5);
}

INSTANTIATE_TEST_SUITE_P(Placements, CreationRollbackTest,
                         ::testing::Values(Placement{"Inline", 0}, Placement{"ObjectStore", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::vimo::testing
