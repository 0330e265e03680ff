// The write path of a data point over the real services: refusals (and that they change nothing),
// the first write, calculation and notification-only data points, placement by alias and size,
// and the expiry of values that are no longer referenced.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/WhatOf.h"
#include "LogCapture.h"
#include "meta/MdVimoNumber.h"
#include "meta/MdVimoString.h"
#include "redis/Redis.h"
#include "support/DataPointWorld.h"
#include "support/WrittenDataKey.h"

using namespace zorv::vimo;
using zorv::vimo::testing::WhatOf;
using zorv::kesh::Uri;
using zorv::vimo::testing::DataPointWorld;
using zorv::vimo::testing::DirectRedis;
using zorv::vimo::testing::RequireEnv;
using zorv::vimo::testing::WrittenDataKey;
namespace meta = zorv::config::classes::meta;

namespace {

std::shared_ptr<meta::MdVimoNumber<double>> Metadata(const std::string& name) {
    auto metadata = std::make_shared<meta::MdVimoNumber<double>>();
    metadata->setInstanceName(name);
    metadata->default_value_ = 1.5;
    return metadata;
}


// Remaining time to live of a key in ms: -1 without expiry, -2 when the key is missing.
long long Pttl(zorv::redis::Redis& redis, const std::string& key) {
    return redis.eval_integer("return redis.call('pttl', KEYS[1])", {key}, {});
}

class WritePathTest : public ::testing::Test {
protected:
    DataPointWorld world;
};

TEST_F(WritePathTest, RefusedWritesChangeNothing) {
    auto metadata = Metadata("WriteRefusals");
    metadata->setChecked(true);
    metadata->min_limit_ = 0;
    metadata->max_limit_ = 10;
    metadata->set_formula("1 + 1");
    const Uri uri = DataPointWorld::NewUri("dp");
    auto data_point = world.Create<double>(uri, metadata);
    data_point->WriteValue(5.0, 100, false);

    QevVimoGlobal::SetWriteEnabled(false);
    EXPECT_THROW(data_point->WriteValue(6.0, 101, false), QevVimoWriteDisabledException);
    QevVimoGlobal::SetWriteEnabled(true);

    QevVimoGlobal::SetCheckFormulaIfWriteEnabled(true);
    EXPECT_EQ(WhatOf([&] { data_point->WriteValue(6.0, 102, false); }), "");
    EXPECT_THROW(data_point->WriteValue(6.0, 102, false), QevVimoIllegalOperationException);
    QevVimoGlobal::SetCalcEnabled(true);
    EXPECT_NO_THROW(data_point->WriteValue(6.0, 103, false));
    QevVimoGlobal::SetCalcEnabled(false);
    QevVimoGlobal::SetCheckFormulaIfWriteEnabled(false);

    EXPECT_EQ(WhatOf([&] { data_point->WriteValue(10.0, 104, false); }),
              "The value violates the data point " + uri.string() + " constraints: 10 is not below the maximum 10.");
    EXPECT_EQ(WhatOf([&] { data_point->WriteValue(-0.5, 104, false); }),
              "The value violates the data point " + uri.string() + " constraints: -0.5 is below the minimum 0.");

    auto read = world.Get<double>(uri)->ReadValue(false);
    EXPECT_EQ(read->GetValue(), 6.0);
    EXPECT_EQ(read->GetTimestamp(), 103);
}

// NaN ("no reading") breaks no limit: it is stored and read back as it is.
TEST_F(WritePathTest, NaNPassesCheckedLimits) {
    auto metadata = Metadata("WriteNaN");
    metadata->setChecked(true);
    metadata->min_limit_ = 0;
    metadata->max_limit_ = 10;
    const Uri uri = DataPointWorld::NewUri("nan");
    auto data_point = world.Create<double>(uri, metadata);
    data_point->WriteValue(5.0, 100, false);
    data_point->WriteValue(std::numeric_limits<double>::quiet_NaN(), 101, false);
    auto read = world.Get<double>(uri)->ReadValue(false);
    EXPECT_TRUE(std::isnan(read->GetValue()));
    EXPECT_EQ(read->GetTimestamp(), 101);
}

// The maximum is exclusive, but a floating point type's range ends at infinity: a maximum there
// admits infinity itself, a maximum at the largest finite value does not.
TEST_F(WritePathTest, InfinityIsTheTopOfAFloatingPointRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const double largest = std::numeric_limits<double>::max();
    const struct {
        double max_limit;
        double value;
        std::string broken;  // empty: taken
    } writes[] = {
        {inf, inf, ""},
        {inf, largest, ""},
        {inf, -inf, "-inf is below the minimum 0"},
        {largest, inf, "inf is not below the maximum 1.7976931348623157e+308"},
        {largest, largest, "1.7976931348623157e+308 is not below the maximum 1.7976931348623157e+308"},
    };
    for (const auto& write : writes) {
        auto metadata = Metadata("WriteTop" + std::to_string(write.max_limit == inf));
        metadata->setChecked(true);
        metadata->min_limit_ = 0;
        metadata->max_limit_ = write.max_limit;
        const Uri uri = DataPointWorld::NewUri("top");
        auto data_point = world.Create<double>(uri, metadata);
        const std::string expected =
            write.broken.empty() ? "<no exception>"
                                 : "The value violates the data point " + uri.string() + " constraints: " + write.broken + ".";
        EXPECT_EQ(WhatOf([&] { data_point->WriteValue(write.value, 100, false); }), expected) << write.value;
        EXPECT_EQ(world.Get<double>(uri)->ReadValue(false)->GetValue(), write.broken.empty() ? write.value : 1.5)
            << write.value;
    }
}

TEST_F(WritePathTest, AllowedValuesAndSizes) {
    auto text = std::make_shared<meta::MdVimoString>();
    text->setInstanceName("WriteRefusalsText");
    text->allowed_values_ = {"", "on", "off"};
    const Uri uri = DataPointWorld::NewUri("text");
    auto data_point = world.Create<std::string>(uri, text);
    data_point->WriteValue("on", 1, false);
    EXPECT_EQ(WhatOf([&] { data_point->WriteValue("maybe", 2, false); }),
              "Unexpected config exception occurred: The value is not one of the allowed values: data point " +
                  uri.string() + ", value \"maybe\", allowed values \"\", \"off\", \"on\"");

    auto sized = std::make_shared<meta::MdVimo<std::vector<int32_t>>>();
    sized->setInstanceName("WriteRefusalsSized");
    sized->setMaxSize(3);
    const Uri vector_uri = DataPointWorld::NewUri("vector");
    auto vector_point = world.Create<std::vector<int32_t>>(vector_uri, sized);
    vector_point->WriteValue({1, 2, 3}, 1, false);
    EXPECT_EQ(WhatOf([&] { vector_point->WriteValue({1, 2, 3, 4}, 2, false); }),
              "The value violates the data point " + vector_uri.string() +
                  " constraints: the value has 4 elements, more than the maximum size 3.");
    EXPECT_EQ(world.Get<std::string>(uri)->ReadValue(false)->GetValue(), "on");
    EXPECT_EQ(world.Get<std::vector<int32_t>>(vector_uri)->ReadValue(false)->GetValue(), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(WritePathTest, FirstWriteSkipsChecksAndCalculationThenCalcMessages) {
    auto metadata = Metadata("WriteCalc");
    metadata->set_qualityExpression("q > 0");
    metadata->set_formula("${/somewhere}");
    QevVimoGlobal::SetCheckFormulaIfWriteEnabled(true);
    const Uri uri = DataPointWorld::NewUri("calc");
    // The creation's first write goes through although formula checking is on and calculation off.
    auto data_point = world.Create<double>(uri, metadata);
    ASSERT_NE(data_point, nullptr);
    QevVimoGlobal::SetCalcEnabled(true);
    auto probe = world.Probe(uri);
    data_point->WriteValue(2.0, 5, false);
    auto message = probe->messages.Take();
    ASSERT_TRUE(message);
    EXPECT_EQ(QevVimoSerializationUtil::DeserializePublishMessage(message->data(), message->size()).msg_type,
              QevVimoPublishMessageType::CALC);
    // A calculated value expires after the new-key time.
    auto direct = DirectRedis("VIMO_TEST_REDIS");
    const long long ttl = Pttl(direct, uri.path());
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, QevVimoGlobal::DEFAULT_NEW_KEYS_EXPIRE_TIME_MS);
}

// What a write reads from the metadata is kept between writes; a metadata put in its place counts
// from the next write on.
TEST_F(WritePathTest, ReplacedMetadataDecidesTheNextWrite) {
    const Uri uri = DataPointWorld::NewUri("replaced");
    auto data_point = world.Create<double>(uri, Metadata("WritePlain"));
    auto calculated = Metadata("WriteCalculated");
    calculated->set_qualityExpression("q > 0");
    calculated->setChecked(true);  // the data point checks the limits of a metadata it is given
    calculated->min_limit_ = 0;
    calculated->max_limit_ = 10;
    DataPointWorld::SaveOrReplaceMetadata(calculated);
    auto probe = world.Probe(uri);
    auto type_of_next_message = [&] {
        auto message = probe->messages.Take();
        if (!message) return QevVimoPublishMessageType::DEL;  // nothing came
        return QevVimoSerializationUtil::DeserializePublishMessage(message->data(), message->size()).msg_type;
    };
    data_point->WriteValue(2.0, 5, false);
    EXPECT_EQ(type_of_next_message(), QevVimoPublishMessageType::VALUE);
    data_point->SetMetadata("WriteCalculated");
    data_point->WriteValue(3.0, 6, false);
    EXPECT_EQ(type_of_next_message(), QevVimoPublishMessageType::CALC);
}

TEST_F(WritePathTest, NotificationOnlyAnnouncesNoValue) {
    auto metadata = Metadata("WriteNotification");
    const Uri uri = DataPointWorld::NewUri("notify");
    auto data_point = world.Create<double>(uri, metadata, "", true);
    auto probe = world.Probe(uri);
    data_point->WriteValue(3.0, 77, QevVimoDpQuality::BAD, false, nullptr, nullptr);
    auto message = probe->messages.Take();
    ASSERT_TRUE(message);
    auto decoded = QevVimoSerializationUtil::DeserializePublishMessage(message->data(), message->size());
    EXPECT_EQ(decoded.msg_type, QevVimoPublishMessageType::NOTIFICATION);
    EXPECT_EQ(decoded.data_location, QevVimoDataLocation::VALUE);
    EXPECT_EQ(decoded.quality, QevVimoDpQuality::BAD);
    EXPECT_EQ(decoded.timestamp, 77);
    EXPECT_EQ(decoded.basic_data_type, QevBasicDataType::DOUBLE);
    EXPECT_EQ(message->size(), 24u + decoded.trace.size() + 1u);
    EXPECT_EQ(message->back(), '\0');
    // Without publishing the value is stored all the same. Announcements arrive in the order they
    // were published: the next one heard is that of the write after it.
    data_point->WriteValue(4.0, 78, true);
    EXPECT_EQ(world.Get<double>(uri)->ReadValue(false)->GetValue(), 4.0);
    data_point->WriteValue(5.0, 79, false);
    message = probe->messages.Take();
    ASSERT_TRUE(message);
    EXPECT_EQ(QevVimoSerializationUtil::DeserializePublishMessage(message->data(), message->size()).timestamp, 79);
}

TEST_F(WritePathTest, PlacementFollowsAliasAndSize) {
    auto metadata = std::make_shared<meta::MdVimo<std::string>>();
    metadata->setInstanceName("WritePlacement");
    const Uri uri = DataPointWorld::NewUri("placed");
    auto data_point = world.Create<std::string>(uri, metadata, DataPointWorld::EXTERNAL_ALIAS);
    QevVimoGlobal::SetValueSizeLimitExternalDb(4);
    QevVimoGlobal::SetValueSizeLimitRemoteFs(8);
    auto location_after = [&](const std::string& value, const std::string* alias) {
        data_point->WriteValue(value, QevVimoUtil::Now(), QevVimoDpQuality::OK, false, alias, nullptr);
        auto read = world.Get<std::string>(uri)->ReadValue(false);
        EXPECT_EQ(read->GetValue(), value);
        return read->GetDataLocation();
    };
    const std::string no_alias;
    // The configured alias wins whatever the size; an empty override keeps the value out.
    EXPECT_EQ(location_after("0123456789abcdef", nullptr), QevVimoDataLocation::EXTERNALDB);
    EXPECT_EQ(location_after("12345678", &no_alias), QevVimoDataLocation::VALUE);  // exactly the limit
    EXPECT_EQ(location_after("123456789", &no_alias), QevVimoDataLocation::REMOTEFS);
    EXPECT_EQ(location_after("x", nullptr), QevVimoDataLocation::EXTERNALDB);
}

// Old slices are expired on the server that holds them, whichever alias the new value goes to.
TEST_F(WritePathTest, ReplacedExternalSlicesExpire) {
    QevVimoGlobal::SetValueSizeLimitExternalDb(4);
    QevVimoGlobal::SetExternalDbKeyExpireTime(60000);
    auto metadata = std::make_shared<meta::MdVimo<std::string>>();
    metadata->setInstanceName("WriteExpiry");
    const Uri uri = DataPointWorld::NewUri("expiring");
    auto data_point = world.Create<std::string>(uri, metadata, DataPointWorld::EXTERNAL_ALIAS);
    data_point->WriteValue("first value", 1, false);
    auto first = world.regular->ReadValue(uri, ReadPolicy{});
    ASSERT_EQ(first->GetDataLocation(), QevVimoDataLocation::EXTERNALDB);
    const std::string first_key = QevVimoUtil::GetDataKeyFromDataLocationKey(first->GetDataLocationKey());
    auto external = DirectRedis("VIMO_TEST_REDIS_EXT");
    ASSERT_TRUE(external.exists(first_key + "_0"));

    data_point->WriteValue("second value", 2, false);
    // The first value's three slices now have a time to live (the configured 60 s).
    for (int slice = 0; slice < 3; ++slice) {
        const long long ttl = Pttl(external, first_key + "_" + std::to_string(slice));
        EXPECT_GT(ttl, 0) << slice;
        EXPECT_LE(ttl, 60000) << slice;
    }
    EXPECT_EQ(world.Get<std::string>(uri)->ReadValue(false)->GetValue(), "second value");
}

// A write whose data point lock cannot be taken (the regular store is unreachable) writes no slices.
TEST_F(WritePathTest, AWriteThatCannotLockWritesNoSlices) {
    QevVimoGlobal::SetValueSizeLimitExternalDb(4);
    QevVimoGlobal::SetExternalDbKeyExpireTime(5000);
    auto metadata = std::make_shared<meta::MdVimo<std::string>>();
    metadata->setInstanceName("WriteLockFailure");
    const Uri uri = DataPointWorld::NewUri("locked");
    ASSERT_NE(world.Create<std::string>(uri, metadata, DataPointWorld::EXTERNAL_ALIAS), nullptr);
    auto unreachable = std::make_shared<impl::QevVimoRedisDataPointProvider>(
        std::make_shared<zorv::config::classes::QevVimoConfigClass>(), "127.0.0.1", 1);
    std::shared_ptr<QevVimoDpValueBase> no_value;
    auto data_point = std::dynamic_pointer_cast<QevVimoDataPoint<std::string>>(QevVimoDataPointFactory::CreateDataPoint(
        uri, QevBasicDataType::STRING, no_value, unreachable, nullptr, nullptr, false));
    ASSERT_NE(data_point, nullptr);

    zorv::log::testing::LogCapture capture("QevVimoDataPoint");
    EXPECT_THROW(data_point->WriteValue("never referenced", 2, false), QevVimoStorageError);
    const std::string data_key = WrittenDataKey(capture, uri);
    ASSERT_EQ(data_key.size(), 36u);
    auto external = DirectRedis("VIMO_TEST_REDIS_EXT");
    for (int slice = 0; slice < 4; ++slice)  // "never referenced": 16 bytes, 4 slices
        EXPECT_EQ(external.exists(data_key + "_" + std::to_string(slice)), 0) << slice;
}

}  // namespace
