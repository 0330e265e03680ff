// Writes of external (sliced) values that fail part way, with the regular server killed at each
// step or the reply to the slices lost: the previous value stays readable, slices nobody names
// always expire, and a stored record never names slices that expire.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestServers.h"
#include "meta/MdVimoNumber.h"
#include "meta/MdVimoString.h"
#include "provider/qevVimoCallContext.h"
#include "redis/Redis.h"
#include "support/DataPointWorld.h"
#include "support/NamedExternalValue.h"
#include "support/ReplyDroppingProxy.h"
#include "support/WrittenDataKey.h"
#include "thread_pool.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;
using zorv::redis::testing::PrivateServer;
using zorv::vimo::testing::DataPointWorld;
using zorv::vimo::testing::HostAndPort;
using zorv::vimo::testing::NamedExternalValue;
using zorv::vimo::testing::ReplyDroppingProxy;
using zorv::vimo::testing::RequireEnv;
using zorv::vimo::testing::WrittenDataKey;
namespace meta = zorv::config::classes::meta;

namespace {

// The regular provider of the data point under test, on a private server it kills (as a crash
// would) when the write reaches the named step, before that step is sent.
class KillingProvider : public impl::QevVimoRedisDataPointProvider {
public:
    explicit KillingProvider(PrivateServer& server)
        : QevVimoRedisDataPointProvider(std::make_shared<zorv::config::classes::QevVimoConfigClass>(), "127.0.0.1",
                                        static_cast<uint16_t>(server.port())),
          m_server(server) {}

    std::shared_ptr<QevVimoDpValueBase> ReadValue(const Uri& uri, ReadPolicy policy) override {
        KillAt("read");
        return QevVimoRedisDataPointProvider::ReadValue(uri, policy);
    }
    std::string LockAndReadValue(const Uri& uri, std::chrono::seconds validity, std::chrono::seconds timeout,
                                 std::shared_ptr<QevVimoDpValueBase>& current) override {
        KillAt("lock");
        return QevVimoRedisDataPointProvider::LockAndReadValue(uri, validity, timeout, current);
    }
    void WriteValueDataLocationKey(const Uri& uri, const std::string& key, int64_t timestamp, QevVimoDpQuality quality,
                                   QevBasicDataType type, QevVimoDataLocation location, const std::string& trace,
                                   int32_t slices, RecordWrite kind) override {
        KillAt("record");
        QevVimoRedisDataPointProvider::WriteValueDataLocationKey(uri, key, timestamp, quality, type, location, trace,
                                                                 slices, kind);
    }

    std::string kill_at;

private:
    void KillAt(const std::string& step) {
        if (step != kill_at) return;
        kill_at.clear();
        m_server.stop();
    }
    PrivateServer& m_server;
};

zorv::redis::Redis External() {
    auto address = HostAndPort(RequireEnv("VIMO_TEST_REDIS_EXT"));
    zorv::redis::ConnectionOptions options;
    options.host = address.first;
    options.port = address.second;
    return zorv::redis::Redis(options, zorv::redis::ConnectionPoolOptions{});
}

// Remaining time to live of every slice "<key>_0".."<key>_<n-1>" in ms (-1: none, -2: missing).
std::vector<long long> Ttls(zorv::redis::Redis& redis, const std::string& key, int32_t slices) {
    std::vector<long long> ttls;
    for (int32_t i = 0; i < slices; ++i)
        ttls.push_back(redis.eval_integer("return redis.call('pttl', KEYS[1])", {key + "_" + std::to_string(i)}, {}));
    return ttls;
}

class ExternalWriteFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        QevVimoGlobal::SetValueSizeLimitExternalDb(4);
        QevVimoGlobal::SetExternalDbKeyExpireTime(60000);
    }

    // A data point of the world's configuration whose records live on the private server.
    std::shared_ptr<QevVimoDataPoint<std::string>> DataPoint(
        const std::string& name, const std::string& alias = DataPointWorld::EXTERNAL_ALIAS) {
        auto metadata = std::make_shared<meta::MdVimo<std::string>>();
        metadata->setInstanceName("ExternalWriteFailure");
        const Uri uri = DataPointWorld::NewUri(name);
        world.Create<std::string>(uri, metadata, alias);
        std::shared_ptr<QevVimoDpValueBase> no_value;
        return std::dynamic_pointer_cast<QevVimoDataPoint<std::string>>(QevVimoDataPointFactory::CreateDataPoint(
            uri, QevBasicDataType::STRING, no_value, regular, nullptr, nullptr, false));
    }

    DataPointWorld world;
    // The record survives the kill: every write is on disk before it is answered.
    PrivateServer server{{"--appendonly", "yes", "--appendfsync", "always"}};
    std::shared_ptr<KillingProvider> regular = std::make_shared<KillingProvider>(server);
    zorv::redis::Redis external = External();
};

TEST_F(ExternalWriteFailureTest, AKilledServerNeverCostsThePreviousValue) {
    for (const std::string step : {"lock", "record"}) {
        SCOPED_TRACE(step);
        auto data_point = DataPoint("killed-at-" + step);
        data_point->WriteValue("the value before", 1, true);  // 16 bytes: 4 slices
        const auto [old_key, old_slices] = NamedExternalValue(*regular, data_point->GetUri());
        ASSERT_EQ(old_slices, 4);

        regular->kill_at = step;
        zorv::log::testing::LogCapture capture("QevVimoDataPoint");
        EXPECT_ANY_THROW(data_point->WriteValue("the value after!", 2, true));
        server.start();
        const std::string new_key = WrittenDataKey(capture, data_point->GetUri());
        ASSERT_EQ(new_key.size(), 36u);
        // Without the lock nothing is written; slices written before the record failed are named
        // by nobody and expire.
        for (long long ttl : Ttls(external, new_key, 4)) {
            if (step == "lock") {
                EXPECT_EQ(ttl, -2);
            } else {
                EXPECT_GT(ttl, 0);
                EXPECT_LE(ttl, 3600000);  // the pending slices' time to live
            }
        }

        // The old record and every one of its slices are as they were: readable, no expiry.
        EXPECT_EQ(NamedExternalValue(*regular, data_point->GetUri()), std::make_pair(old_key, old_slices));
        EXPECT_EQ(Ttls(external, old_key, 4), std::vector<long long>(4, -1));
        EXPECT_EQ(data_point->ReadValue(false)->GetValue(), "the value before");
    }
}

// Once the record is stored its slices are persistent, and only then do the replaced ones expire.
TEST_F(ExternalWriteFailureTest, OnlySlicesThatNoRecordNamesExpire) {
    auto data_point = DataPoint("persisted");
    data_point->WriteValue("the value before", 1, true);
    const auto [old_key, old_slices] = NamedExternalValue(*regular, data_point->GetUri());

    data_point->WriteValue("the value after!", 3, true);
    const auto [new_key, new_slices] = NamedExternalValue(*regular, data_point->GetUri());
    EXPECT_EQ(Ttls(external, new_key, new_slices), std::vector<long long>(4, -1));
    for (long long ttl : Ttls(external, old_key, old_slices)) {
        EXPECT_GT(ttl, 0);
        EXPECT_LE(ttl, 60000);
    }
    EXPECT_EQ(data_point->ReadValue(false)->GetValue(), "the value after!");
}

// A slice step that fails part way (the request cut after two slices) or after the server took
// every slice (its reply lost): no record can name them, so they go like replaced slices, not after
// the hour that a dead writer's slices keep, also when the record cannot be read then; the previous
// value stays named, persistent and readable.
TEST_F(ExternalWriteFailureTest, SlicesOfAFailedSliceStepExpireLikeReplacedOnes) {
    ReplyDroppingProxy proxy(HostAndPort(RequireEnv("VIMO_TEST_REDIS_EXT")).first,
                             HostAndPort(RequireEnv("VIMO_TEST_REDIS_EXT")).second);
    // A lost reply shows as the client's time-out.
    const auto saved_settings = QevVimoGlobal::GetVimoDbConfiguration();
    auto settings = std::make_shared<VimoDbConfiguration>(*saved_settings);
    settings->db_socket_timeout_ms = 1000;
    QevVimoGlobal::SetVimoDbConfiguration(settings);
    QevVimoProviderFactory::RegisterExternalDataPointProvider(
        "dropping", std::make_shared<impl::QevVimoRedisDataPointProvider>(
                        std::make_shared<zorv::config::classes::QevVimoConfigClass>(), "127.0.0.1",
                        static_cast<uint16_t>(proxy.Port())));
    QevVimoGlobal::SetVimoDbConfiguration(saved_settings);

    struct Case {
        const char* name;
        bool cut;                // else the reply is lost
        bool thread_pool;        // each slice a task of its own
        bool record_unreadable;  // the regular server dies before the recovery reads the record
    };
    for (const Case& c : {Case{"cut", true, false, false}, Case{"reply-lost", false, false, false},
                          Case{"thread-pool", false, true, false}, Case{"record-unreadable", false, false, true}}) {
        SCOPED_TRACE(c.name);
        auto data_point = DataPoint(std::string("slice-step-") + c.name, "dropping");
        data_point->WriteValue("the value before", 1, true);  // 16 bytes: 4 slices
        const auto [old_key, old_slices] = NamedExternalValue(*regular, data_point->GetUri());
        ASSERT_EQ(old_slices, 4);

        std::shared_ptr<thread_pool> pool = c.thread_pool ? std::make_shared<thread_pool>(3) : nullptr;
        QevVimoCallContext::SetThreadPool(pool);
        if (c.cut)
            proxy.CutRequestAt("_2\r\n");  // the key of slice 2
        else
            proxy.DropReplyTo("3600000");  // the pending time to live: sent by the slice step alone
        if (c.record_unreadable) regular->kill_at = "read";
        zorv::log::testing::LogCapture capture("QevVimoDataPoint");
        EXPECT_THROW(data_point->WriteValue("the value after!", 2, true), QevVimoStorageError);
        pool = nullptr;
        QevVimoCallContext::SetThreadPool(pool);
        ASSERT_TRUE(proxy.WaitUntilDropped(std::chrono::milliseconds(0)));
        if (c.record_unreadable) {
            ASSERT_TRUE(regular->kill_at.empty());
            server.start();
        }

        const std::string new_key = WrittenDataKey(capture, data_point->GetUri());
        ASSERT_EQ(new_key.size(), 36u);
        const std::vector<long long> ttls = Ttls(external, new_key, 4);
        for (size_t i = 0; i < ttls.size(); ++i) {
            if (c.cut && i >= 2) {
                EXPECT_EQ(ttls[i], -2) << i;  // never written
                continue;
            }
            EXPECT_GT(ttls[i], 0) << i;
            EXPECT_LE(ttls[i], 60000) << i;  // "extRedisKeyExpireTime"
        }
        EXPECT_EQ(NamedExternalValue(*regular, data_point->GetUri()), std::make_pair(old_key, old_slices));
        EXPECT_EQ(Ttls(external, old_key, 4), std::vector<long long>(4, -1));
        EXPECT_EQ(data_point->ReadValue(false)->GetValue(), "the value before");
    }
}

// The regular provider on the private server, whose record step stores the record and then
// reports a failure, as when its reply is lost.
class ReplyLosingProvider : public impl::QevVimoRedisDataPointProvider {
public:
    explicit ReplyLosingProvider(PrivateServer& server)
        : QevVimoRedisDataPointProvider(std::make_shared<zorv::config::classes::QevVimoConfigClass>(), "127.0.0.1",
                                        static_cast<uint16_t>(server.port())) {}

    void WriteValueDataLocationKey(const Uri& uri, const std::string& key, int64_t timestamp, QevVimoDpQuality quality,
                                   QevBasicDataType type, QevVimoDataLocation location, const std::string& trace,
                                   int32_t slices, RecordWrite kind) override {
        QevVimoRedisDataPointProvider::WriteValueDataLocationKey(uri, key, timestamp, quality, type, location, trace,
                                                                 slices, kind);
        throw QEV_CREATE_EXCEPTION(QevVimoException, "reply lost");
    }
};

// Slices of a write with calculation expire by design, and nothing else ever releases them: a
// record stored by a step that reported a failure must leave them expiring, and so must the reads.
TEST_F(ExternalWriteFailureTest, ACalculationWriteWhoseRecordStepFailsKeepsItsSlicesExpiring) {
    auto metadata = std::make_shared<meta::MdVimo<std::string>>();
    metadata->setInstanceName("ExternalWriteFailureCalculated");
    metadata->set_qualityExpression("q > 0");
    const Uri uri = DataPointWorld::NewUri("calculated");
    world.Create<std::string>(uri, metadata, DataPointWorld::EXTERNAL_ALIAS);
    std::shared_ptr<QevVimoDpValueBase> no_value;
    auto data_point = std::dynamic_pointer_cast<QevVimoDataPoint<std::string>>(QevVimoDataPointFactory::CreateDataPoint(
        uri, QevBasicDataType::STRING, no_value, std::make_shared<ReplyLosingProvider>(server), nullptr, nullptr,
        false));

    EXPECT_ANY_THROW(data_point->WriteValue("a calculated value", 1, true));  // 18 bytes: 5 slices
    const auto [key, slices] = NamedExternalValue(*regular, uri);
    ASSERT_EQ(slices, 5);
    EXPECT_EQ(data_point->ReadValue(false)->GetValue(), "a calculated value");
    for (long long ttl : Ttls(external, key, slices)) {
        EXPECT_GT(ttl, 0);
        EXPECT_LE(ttl, QevVimoGlobal::DEFAULT_NEW_KEYS_EXPIRE_TIME_MS);
    }
}


// A record step refused because another process deleted the data point, or made it again with
// another value type, goes as a failed one: the new slices, which no record names, expire like
// replaced ones, and what is stored now stays as it is.
TEST_F(ExternalWriteFailureTest, ARefusedRecordLeavesItsSlicesToExpire) {
    auto int64_metadata = std::make_shared<meta::MdVimoNumber<int64_t>>();
    int64_metadata->setInstanceName("ExternalWriteFailureInt64");
    world.SaveOrReplaceMetadata(int64_metadata);
    for (const bool made_again : {false, true}) {
        SCOPED_TRACE(made_again ? "made again as INT64" : "deleted");
        auto data_point = DataPoint(made_again ? "refused-made-again" : "refused-deleted");
        const Uri uri = data_point->GetUri();
        data_point->WriteValue("the value before", 1, true);  // 16 bytes: 4 slices
        regular->DeleteDataPoint(uri);
        const int64_t held = 5;
        if (made_again) {
            zorv::vimo::testing::TemporaryConfigStore::SaveDataPointNode(uri, int64_metadata->getInstanceName());
            regular->WriteValue(uri, QevBasicDataType::INT64, &held, sizeof held, 2, QevVimoDataLocation::VALUE, "",
                                ExpirePolicy{});
        }

        zorv::log::testing::LogCapture capture("QevVimoDataPoint");
        if (made_again)
            EXPECT_THROW(data_point->WriteValue("the value after!", 3, true), QevVimoInvalidTypeException);
        else
            EXPECT_THROW(data_point->WriteValue("the value after!", 3, true), QevVimoDpUndefinedException);
        const std::string new_key = WrittenDataKey(capture, uri);
        ASSERT_EQ(new_key.size(), 36u);
        for (long long ttl : Ttls(external, new_key, 4)) {
            EXPECT_GT(ttl, 0);
            EXPECT_LE(ttl, 60000);  // "extRedisKeyExpireTime"
        }
        if (made_again) {
            const auto value = regular->ReadValue(uri, ReadPolicy{1});
            EXPECT_EQ(dynamic_cast<QevVimoDpValue<int64_t>&>(*value).GetValue(), held);
        } else {
            EXPECT_EQ(zorv::redis::testing::admin(server.options(), {"EXISTS", uri.path()}).integer, 0);
        }
    }
}

}  // namespace
