// Replacing a data point's metadata, and the read path when the record or the configuration is
// missing, over the real services.
#include <gtest/gtest.h>

#include <algorithm>

#include "LogCapture.h"
#include "meta/MdVimoMatrix.h"
#include "meta/MdVimoNumber.h"
#include "support/DataPointWorld.h"
#include "support/WhatOf.h"

using namespace zorv::vimo;
using zorv::vimo::testing::WhatOf;
using zorv::config::testing::InjectedFailure;
using zorv::config::testing::InjectFailure;
using zorv::kesh::Uri;
using zorv::vimo::testing::DataPointWorld;
using zorv::vimo::testing::TemporaryConfigStore;
namespace meta = zorv::config::classes::meta;

namespace {

template <class T = double>
std::shared_ptr<meta::MdVimoNumber<T>> Metadata(const std::string& name, T default_value = T{}) {
    auto metadata = std::make_shared<meta::MdVimoNumber<T>>();
    metadata->setInstanceName(name);
    metadata->default_value_ = default_value;
    return metadata;
}


class MetadataTest : public ::testing::Test {
protected:
    // The text after the time stamp of the next METADATA_UPDATE announcement that names `name`
    // (other test processes announce on the same channel).
    std::string NextAnnouncement(const std::string& name,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto message = announcements->messages.Take(
            [&](const std::string& m) { return m.find(" " + name) != std::string::npos; }, limit);
        if (!message) return "<none>";
        return message->substr(message->find(' ') + 1);
    }
    DataPointWorld world;
    std::shared_ptr<zorv::vimo::testing::ChannelProbe> announcements = world.ProbeChannel("METADATA_UPDATE");
};

TEST_F(MetadataTest, SameInstanceIsAnnouncedInShortForm) {
    const Uri uri = DataPointWorld::NewUri("same");
    auto data_point = world.Create<double>(uri, Metadata("MetaSame"));
    QevVimoGlobal::SetWriteEnabled(false);  // not consulted
    data_point->SetMetadata("MetaSame");
    QevVimoGlobal::SetWriteEnabled(true);
    EXPECT_EQ(NextAnnouncement("MetaSame"), "MetaSame");
}

// Limits hold where the stored instance says so, whichever object writes: the one that replaced
// the metadata or one made afterwards. The instance replaced has the opposite flag, so a cache
// that kept the old flag or forced one fails too.
TEST_F(MetadataTest, ReplacedMetadataKeepsTheCheckedFlagOfTheStoredInstance) {
    // Checked, values in [0, 10); unchecked as made by default, with limits [0, 0).
    auto limited = [](const std::string& name) {
        auto metadata = Metadata(name, 1.0);
        metadata->setChecked(true);
        metadata->min_limit_ = 0;
        metadata->max_limit_ = 10;
        return metadata;
    };
    auto unchecked = [](const std::string& name) { return Metadata(name, 1.0); };
    auto accepts = [](QevVimoDataPoint<double>& data_point, double value) {
        try {
            data_point.WriteValue(value, QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr, nullptr);
            return true;
        } catch (const QevVimoDpConstraintsException&) {
            return false;
        }
    };
    struct Case {
        const char* name;
        std::shared_ptr<meta::MdVimoNumber<double>> before, after;
        bool accepts_outside_limits;
    };
    const Case cases[] = {
        {"checked", unchecked("MetaFreeBefore"), limited("MetaLimitedAfter"), false},
        {"unchecked", limited("MetaLimitedBefore"), unchecked("MetaFreeAfter"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uri uri = DataPointWorld::NewUri(c.name);
        auto caller = world.Create<double>(uri, c.before);
        DataPointWorld::SaveOrReplaceMetadata(c.after);
        caller->SetMetadata(c.after->getInstanceName());
        auto fresh = world.Get<double>(uri);
        ASSERT_NE(fresh, nullptr);
        for (auto* object : {caller.get(), fresh.get()}) {
            SCOPED_TRACE(object == caller.get() ? "object that called SetMetadata" : "new object");
            EXPECT_EQ(object->GetMetadata()->getInstanceName(), c.after->getInstanceName());
            EXPECT_TRUE(accepts(*object, 5));
            EXPECT_EQ(accepts(*object, 50), c.accepts_outside_limits);
        }
    }
}

TEST_F(MetadataTest, OtherInstanceUpdatesTheConfigurationAndAnnouncesTheUri) {
    const Uri uri = DataPointWorld::NewUri("other");
    auto data_point = world.Create<double>(uri, Metadata("MetaFirst"));
    DataPointWorld::SaveOrReplaceMetadata(Metadata("MetaSecond", 2.5));
    data_point->SetMetadata("MetaSecond");
    EXPECT_EQ(NextAnnouncement("MetaSecond"), "MetaSecond " + uri.string());
    EXPECT_EQ(QevVimoUtil::RetrieveConfiguration(uri, world.logger)->get_metaDataInstanceName(), "MetaSecond");
    EXPECT_EQ(data_point->GetMetadata()->getInstanceName(), "MetaSecond");
    EXPECT_EQ(data_point->GetMetadata()->get_default_value(), 2.5);
}

TEST_F(MetadataTest, RefusalsChangeNothing) {
    const Uri uri = DataPointWorld::NewUri("refused");
    auto data_point = world.Create<double>(uri, Metadata("MetaKept"));
    DataPointWorld::SaveOrReplaceMetadata(Metadata<int32_t>("MetaInt"));
    EXPECT_EQ(WhatOf([&] { data_point->SetMetadata("MetaInt"); }), "Invalid meta data type for uri: " + uri.string());
    EXPECT_EQ(WhatOf([&] { data_point->SetMetadata("NoSuchInstance"); })
                  .rfind("Unexpected config exception occurred while retrieving meta data for NoSuchInstance What:", 0),
              0u);
    auto cyclic = Metadata("MetaCyclic");
    cyclic->set_formula("2 * ${" + uri.path() + "}");
    DataPointWorld::SaveOrReplaceMetadata(cyclic);
    EXPECT_THROW(data_point->SetMetadata("MetaCyclic"), QevVimoCyclicDependencyException);
    EXPECT_EQ(QevVimoUtil::RetrieveConfiguration(uri, world.logger)->get_metaDataInstanceName(), "MetaKept");
    // Announcements arrive in the order they were published: one of a refusal would have come
    // before this marker (an instance no data point has).
    const std::string marker = "RefusalsMarker:" + uri.string();
    QevVimoProviderFactory::GetPubSubDataPointProvider()->Publish(
        "METADATA_UPDATE", QevVimoUtil::ConstructGeneralMessage(QevVimoUtil::Now(), marker));
    ASSERT_EQ(NextAnnouncement(marker), marker);
    for (const char* name : {"MetaKept", "MetaInt", "MetaCyclic"})
        EXPECT_EQ(NextAnnouncement(name, std::chrono::milliseconds(0)), "<none>");
}

// A matrix and a vector metadata share the value type but not the type code.
TEST_F(MetadataTest, TypeCodeMismatchIsAConstraintViolation) {
    const Uri uri = DataPointWorld::NewUri("matrix");
    auto vector = std::make_shared<meta::MdVimo<std::vector<double>>>();
    vector->setInstanceName("MetaVector");
    auto data_point = world.Create<std::vector<double>>(uri, vector);
    auto matrix = std::make_shared<meta::MdVimoMatrix<double>>();
    matrix->setInstanceName("MetaMatrix");
    DataPointWorld::SaveOrReplaceMetadata(matrix);
    EXPECT_EQ(WhatOf([&] { data_point->SetMetadata("MetaMatrix"); }),
              "The value violates the data point " + uri.string() + " constraints.");
}

TEST_F(MetadataTest, DeletedConfigurationIsNotBroughtBack) {
    const Uri uri = DataPointWorld::NewUri("deleted");
    auto data_point = world.Create<double>(uri, Metadata("MetaGone"));
    DataPointWorld::SaveOrReplaceMetadata(Metadata("MetaNew"));
    // The node vanishes between reading it and writing it back.
    InjectFailure(InjectedFailure::PathNotFound, "deleted meanwhile", 1, "UpdateConfig");
    EXPECT_THROW(data_point->SetMetadata("MetaNew"), QevVimoDpUndefinedException);
    EXPECT_EQ(QevVimoUtil::RetrieveConfiguration(uri, world.logger)->get_metaDataInstanceName(), "MetaGone");
}

class ReadPathTest : public ::testing::Test {
protected:
    DataPointWorld world;
};

TEST_F(ReadPathTest, MissingRecordWithConfigurationReadsZeroAndBad) {
    const Uri uri = DataPointWorld::NewUri("norecord");
    world.Create<double>(uri, Metadata("ReadNoRecord", 3.0));
    world.regular->DeleteOld(uri);
    auto data_point = world.Get<double>(uri);
    ReadPolicy one_attempt;
    one_attempt.read_attempt_num = 1;
    auto value = data_point->ReadValue(false);
    EXPECT_EQ(value->GetValue(), 0.0);
    EXPECT_EQ(value->GetQuality(), QevVimoDpQuality::BAD);
    EXPECT_EQ(value->GetTimestamp(), 0);
    EXPECT_THROW(data_point->ReadValue(true), QevVimoDpQualityWithValueException<double>);
    // Nothing was written.
    EXPECT_EQ(world.regular->ReadValue(uri, one_attempt)->GetTimestamp(), 0);
}

// Without record and configuration the data point is gone: an object that cached its metadata
// does not bring the record back (its write of the default is refused) any more than one that did
// not, and the log says so instead of announcing a write.
TEST_F(ReadPathTest, LostRecordAndConfigurationAreNotBroughtBack) {
    const Uri uri = DataPointWorld::NewUri("restored");
    auto data_point = world.Create<double>(uri, Metadata("ReadRestored", 3.0));
    data_point->WriteValue(8.0, 5, false);  // fills the caches
    auto uncached = world.Get<double>(uri);
    world.regular->DeleteOld(uri);
    zorv::config::QevConfigClient::DeleteConfig(TemporaryConfigStore::ConfigUri(uri), -1);

    zorv::log::testing::LogCapture log("QevVimoDataPoint");
    EXPECT_THROW(data_point->ReadValue(true), QevVimoDpUndefinedException);
    EXPECT_THROW(uncached->ReadValue(false), QevVimoDpUndefinedException);
    EXPECT_EQ(zorv::vimo::testing::DirectRedis("VIMO_TEST_REDIS").exists(uri.path()), 0);
    const std::string missing = "Value for data point uri: " + uri.string() +
                                " is missing in data point provider and its default value was not written: ";
    const auto debug = log.Messages(log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(), [&](const std::string& m) { return m.rfind(missing, 0) == 0; }),
              2)
        << ::testing::PrintToString(debug);
    for (const auto& line : log.Messages(log4cplus::WARN_LOG_LEVEL))
        EXPECT_EQ(line.find("default value"), std::string::npos) << line;
}

TEST_F(ReadPathTest, SetQualityRewritesTheValue) {
    const Uri uri = DataPointWorld::NewUri("quality");
    auto data_point = world.Create<double>(uri, Metadata("ReadQuality"));
    data_point->WriteValue(5.0, 100, false);
    data_point->SetQuality(QevVimoDpQuality::BAD);
    auto value = world.Get<double>(uri)->ReadValue(false);
    EXPECT_EQ(value->GetValue(), 5.0);
    EXPECT_EQ(value->GetQuality(), QevVimoDpQuality::BAD);
    EXPECT_GT(value->GetTimestamp(), 100);
}

}  // namespace
