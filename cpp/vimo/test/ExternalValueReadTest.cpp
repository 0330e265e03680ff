// Reads of values kept in an external database, over the real services: a value replaced while it
// was being read, slices a dead writer left expiring, and the round trips of a write and a read.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "LogCapture.h"
#include "meta/MdVimoString.h"
#include "qevVimo.h"
#include "qevVimoLifeCycle.h"
#include "redis/Redis.h"
#include "support/DataPointWorld.h"
#include "support/NamedExternalValue.h"
#include "support/RoundTrips.h"
#include "support/WhatOf.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;
using zorv::vimo::testing::DataPointWorld;
using zorv::vimo::testing::DirectRedis;
using zorv::vimo::testing::HostAndPort;
using zorv::vimo::testing::NamedExternalValue;
using zorv::vimo::testing::RequireEnv;
using zorv::vimo::testing::RoundTripsOf;
using zorv::vimo::testing::WhatOf;
namespace meta = zorv::config::classes::meta;

namespace {

// A store of the test services (named by its environment variable) with hooks: after each record
// read (a writer that gets in between a reader's record and its slices), after each read of slices
// (a writer that finishes between a reader's look at the slices and its repair) and after each
// release of slices (a reader that gets in between a deletion's release of the value and the
// removal of its record).
class InterruptedProvider : public impl::QevVimoRedisDataPointProvider {
public:
    explicit InterruptedProvider(const char* variable)
        : QevVimoRedisDataPointProvider(std::make_shared<zorv::config::classes::QevVimoConfigClass>(),
                                        HostAndPort(RequireEnv(variable)).first,
                                        HostAndPort(RequireEnv(variable)).second) {}
    std::shared_ptr<QevVimoDpValueBase> ReadValue(const Uri& uri, ReadPolicy policy) override {
        auto record = QevVimoRedisDataPointProvider::ReadValue(uri, policy);
        ++reads;
        if (after_read) after_read();
        return record;
    }
    bool ReadValueRawInto(const Uri& uri, const std::string& key, int32_t slices, ReadPolicy policy,
                          const std::function<char*(size_t size)>& destination) override {
        const bool expiring = QevVimoRedisDataPointProvider::ReadValueRawInto(uri, key, slices, policy, destination);
        if (after_raw_read) after_raw_read();
        return expiring;
    }
    void DeleteValueRaw(const Uri& uri, const std::string& key, int32_t slices, int64_t expire_ms) override {
        QevVimoRedisDataPointProvider::DeleteValueRaw(uri, key, slices, expire_ms);
        if (after_release) after_release();
    }
    std::function<void()> after_read;
    std::function<void()> after_raw_read;
    std::function<void()> after_release;
    int reads = 0;
};

class ExternalValueReadTest : public ::testing::Test {
protected:
    void SetUp() override { QevVimoGlobal::SetValueSizeLimitExternalDb(4); }

    // A string data point in the external database `alias`, created with `first`.
    std::shared_ptr<QevVimoDataPoint<std::string>> Create(const std::string& name, const std::string& first,
                                                          const std::string& quality_expression = "",
                                                          const std::string& alias = DataPointWorld::EXTERNAL_ALIAS) {
        auto metadata = std::make_shared<meta::MdVimo<std::string>>();
        metadata->setInstanceName("ExternalRead" + name);
        if (!quality_expression.empty()) metadata->set_qualityExpression(quality_expression);
        uri = DataPointWorld::NewUri(name);
        auto data_point = world.Create<std::string>(uri, metadata, alias);
        data_point->WriteValue(first, 1, false);
        return data_point;
    }
    // Another object of the data point that reads its record through `regular`.
    std::shared_ptr<QevVimoDataPoint<std::string>> Reader(const std::shared_ptr<QevVimoDataPointProvider>& regular) {
        std::shared_ptr<QevVimoDpValueBase> no_value;
        return std::dynamic_pointer_cast<QevVimoDataPoint<std::string>>(QevVimoDataPointFactory::CreateDataPoint(
            uri, QevBasicDataType::STRING, no_value, regular, nullptr, nullptr, false));
    }
    // The keys of the slices the record names.
    std::vector<std::string> NamedSlices() {
        const auto [key, slices] = NamedExternalValue(*world.regular, uri);
        std::vector<std::string> keys;
        for (int32_t i = 0; i < slices; ++i) keys.push_back(key + "_" + std::to_string(i));
        return keys;
    }
    long long Pttl(const std::string& key) {
        return external.eval_integer("return redis.call('pttl', KEYS[1])", {key}, {});
    }

    DataPointWorld world;
    zorv::redis::Redis external = DirectRedis("VIMO_TEST_REDIS_EXT");
    zorv::redis::Redis records = DirectRedis("VIMO_TEST_REDIS");
    Uri uri;
};

// A reader slower than the grace time of replaced slices (here 0: removed at once) finds the value
// it was about to fetch gone: it follows the record to the value that replaced it. Only a record
// that still names missing slices makes the data point read as missing.
TEST_F(ExternalValueReadTest, AValueReplacedWhileItIsReadIsFollowed) {
    QevVimoGlobal::SetExternalDbKeyExpireTime(0);
    auto writer = Create("replaced", "the first value");
    auto regular = std::make_shared<InterruptedProvider>("VIMO_TEST_REDIS");
    auto reader = Reader(regular);
    int writes = 0;
    regular->after_read = [&] {
        if (writes++ < 2) writer->WriteValue("write number " + std::to_string(writes), 10 + writes, false);
    };
    EXPECT_EQ(reader->ReadValue(false)->GetValue(), "write number 2");

    // A writer that gets in before every fetch: the reader gives up after a bounded number of records.
    regular->reads = 0;
    regular->after_read = [&] {
        ++writes;
        writer->WriteValue("write number " + std::to_string(writes), 10 + writes, false);
    };
    EXPECT_THROW(reader->ReadValue(false), QevVimoDpUndefinedException);
    EXPECT_LE(regular->reads, 2 + 4);

    regular->after_read = nullptr;
    for (const std::string& key : NamedSlices()) external.del(key);
    EXPECT_THROW(reader->ReadValue(false), QevVimoDpUndefinedException);
}

// Slices that a record names but that expire are left by a writer that died between storing them
// and settling them: a read makes them persistent, unless a writer holds the data point's lock (it
// settles them itself) or the data point is written with calculation (its values expire).
TEST_F(ExternalValueReadTest, ExpiringSlicesOfADeadWriterAreMadePersistent) {
    auto data_point = Create("dead-writer", "a value of four slices");
    const std::vector<std::string> slices = NamedSlices();
    auto expire_all = [&] {
        for (const std::string& key : slices) external.pexpire(key, std::chrono::milliseconds(120000));
    };

    expire_all();
    auto regular = DirectRedis("VIMO_TEST_REDIS");
    const std::string lock = QevVimoUtil::MakeVimoUri(uri).string();
    regular.set(lock, "a live writer", std::chrono::milliseconds(30000), false);
    EXPECT_EQ(data_point->ReadValue(false)->GetValue(), "a value of four slices");
    for (const std::string& key : slices) EXPECT_GT(Pttl(key), 0) << key;

    regular.del(lock);
    EXPECT_EQ(data_point->ReadValue(false)->GetValue(), "a value of four slices");
    for (const std::string& key : slices) EXPECT_EQ(Pttl(key), -1) << key;
    EXPECT_EQ(regular.exists(lock), 0);

    auto calculated = Create("calculated", "first", "q > 0");
    calculated->WriteValue("calculated later", 2, false);  // with calculation: expires
    for (const std::string& key : NamedSlices()) EXPECT_GT(Pttl(key), 0) << key;
    EXPECT_EQ(calculated->ReadValue(false)->GetValue(), "calculated later");
    for (const std::string& key : NamedSlices()) EXPECT_GT(Pttl(key), 0) << key;
}

// A reader that found the slices expiring repairs them under the lock; it tells of a writer that
// stopped part way only when they still expire then: a writer that finished meanwhile (slices made
// persistent, lock released) stopped nowhere.
TEST_F(ExternalValueReadTest, OnlySlicesStillExpiringUnderTheLockAreToldOf) {
    auto finishing = std::make_shared<InterruptedProvider>("VIMO_TEST_REDIS_EXT");
    QevVimoProviderFactory::RegisterExternalDataPointProvider("finishing", finishing);
    struct Case {
        const char* name;
        bool writer_finishes;
    };
    for (const Case& c : {Case{"finished-meanwhile", true}, Case{"stopped-part-way", false}}) {
        SCOPED_TRACE(c.name);
        auto data_point = Create(c.name, "a value of four slices", "", "finishing");
        const std::vector<std::string> slices = NamedSlices();
        for (const std::string& key : slices) external.pexpire(key, std::chrono::milliseconds(120000));
        finishing->after_raw_read = [&] {
            if (!c.writer_finishes) return;
            std::vector<zorv::redis::Command> persist;
            for (const std::string& key : slices) persist.push_back({"PERSIST", key});
            external.pipeline(persist);
        };
        zorv::log::testing::LogCapture log("QevVimoDataPoint");
        EXPECT_EQ(data_point->ReadValue(false)->GetValue(), "a value of four slices");
        finishing->after_raw_read = nullptr;
        std::vector<std::string> told;
        if (!c.writer_finishes)
            told.push_back("Value of data point uri: " + uri.string() + " under key " +
                           NamedExternalValue(*world.regular, uri).first +
                           " was left expiring by a writer that stopped part way; made it persistent");
        EXPECT_EQ(log.Messages(log4cplus::WARN_LOG_LEVEL), told);
        for (const std::string& key : slices) EXPECT_EQ(Pttl(key), -1) << key;
    }
}

// A read that found the record of a data point being deleted, and its slices expiring once the
// deletion removed the record and released them, leaves them expiring: made persistent, they would
// outlive the record, named by nobody.
TEST_F(ExternalValueReadTest, AReadDuringADeletionLeavesTheSlicesExpiring) {
    auto released = std::make_shared<InterruptedProvider>("VIMO_TEST_REDIS_EXT");
    QevVimoProviderFactory::RegisterExternalDataPointProvider("released", released);
    Create("deleted", "a value of four slices", "", "released");
    const std::vector<std::string> slices = NamedSlices();
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
    configuration->set_extRedisKeyExpireTime(120000);
    QevVimo vimo(configuration);
    auto reading = std::make_shared<InterruptedProvider>("VIMO_TEST_REDIS");
    bool deleted = false;
    reading->after_read = [&] {
        if (deleted) return;
        deleted = true;
        std::thread deletion([&] { vimo.DeleteDataPoint(uri); });
        deletion.join();
    };
    const std::string read_meanwhile = WhatOf([&] { Reader(reading)->ReadValue(false); });
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(read_meanwhile == "<no exception>" || read_meanwhile.find("does not exist") != std::string::npos)
        << read_meanwhile;
    for (const std::string& key : slices) EXPECT_GT(Pttl(key), 0) << key;
}

// A deletion releases the value of the record it removed: one stored outside the record by a
// writer after the deletion read it (still inline then) expires, never left named by nobody.
TEST_F(ExternalValueReadTest, ADeletionReleasesTheValueOfTheRecordItRemoved) {
    auto data_point = Create("deleted-after-read", "inline", "", "");  // no server alias: in the record
    ASSERT_TRUE(NamedSlices().empty());
    const std::string alias = DataPointWorld::EXTERNAL_ALIAS;
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
    configuration->set_extRedisKeyExpireTime(120000);
    QevVimo vimo(configuration);
    std::vector<std::string> slices;
    SetLifeCycleHook([&](const Uri& at, LifeCycleStep step) {
        if (at.string() != uri.string() || step != LifeCycleStep::kRecordRead || !slices.empty()) return;
        data_point->WriteValue("a value kept outside the record", 2, QevVimoDpQuality::OK, false, &alias, nullptr);
        slices = NamedSlices();
    });
    vimo.DeleteDataPoint(uri);
    SetLifeCycleHook(nullptr);
    ASSERT_FALSE(slices.empty());
    for (const std::string& key : slices) EXPECT_GT(Pttl(key), 0) << key;
}

// A deletion of a value kept outside its record whose lease lapses once it read the record (its
// process stalled past the validity, another process holding the lease since) changes nothing:
// the value is released only after the record step, which the lapse stops. The data point still
// reads its value, and the error says nothing was changed.
TEST_F(ExternalValueReadTest, ADeletionWhoseLeaseLapsedKeepsTheValue) {
    const std::string alias = DataPointWorld::EXTERNAL_ALIAS;
    auto data_point = Create("deletion-lapsed", "inline", "", "");
    data_point->WriteValue("a value kept outside the record", 2, QevVimoDpQuality::OK, false, &alias, nullptr);
    const std::vector<std::string> slices = NamedSlices();
    ASSERT_FALSE(slices.empty());
    const std::string hold = "{" + uri.path() + "}.hold";
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
    configuration->set_extRedisKeyExpireTime(120000);
    QevVimo vimo(configuration);
    SetLifeCycleHook([&](const Uri& at, LifeCycleStep step) {
        if (at.string() != uri.string() || step != LifeCycleStep::kRecordRead) return;
        AdvanceLeaseClock(kLeaseValidity);
        records.set(hold, "another process", std::chrono::seconds(10), false);
    });
    const std::string outcome = WhatOf([&] { vimo.DeleteDataPoint(uri); });
    SetLifeCycleHook(nullptr);
    records.del(hold);
    EXPECT_NE(outcome.find("lapsed before its step; nothing was changed"), std::string::npos) << outcome;
    for (const std::string& key : slices) EXPECT_LT(Pttl(key), 0) << key << " was released";
    EXPECT_EQ(data_point->ReadValue(false)->GetValue(), "a value kept outside the record");
}

// A write of a replaced external value: the lock with the record's read, the slices with the old
// ones' release, the record with its announcement, the settling step, the unlock. A read: the
// record, then the slices together with their sizes.
TEST_F(ExternalValueReadTest, AWriteTakesFiveRoundTripsAndAReadTwo) {
    auto data_point = Create("round-trips", "the first value");
    EXPECT_EQ(RoundTripsOf([&] { data_point->WriteValue("the second value", 2, false); }), 5u);
    EXPECT_EQ(RoundTripsOf([&] { EXPECT_EQ(data_point->ReadValue(false)->GetValue(), "the second value"); }), 2u);
}

}  // namespace
