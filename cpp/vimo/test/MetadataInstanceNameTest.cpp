// A metadata instance name that an announcement cannot carry enters the library by no path:
// storing an instance, creating a data point by name, setting a data point's metadata, announcing
// a change. Each refuses it before touching a store; an instance stored under such a name before
// stays readable. Over the real Redis, the facade started in the user mode.
#include <gtest/gtest.h>

#include "meta/MdVimoNumber.h"
#include "qevVimoFactory.h"
#include "support/DataPointWorld.h"
#include "support/UserModeFacade.h"
#include "support/WhatOf.h"

namespace zorv::vimo::testing {
namespace {

namespace meta = zorv::config::classes::meta;
using zorv::config::QevConfigClient;

std::shared_ptr<meta::MdVimoNumber<double>> Metadata(const std::string& name) {
    auto metadata = std::make_shared<meta::MdVimoNumber<double>>();
    metadata->setInstanceName(name);
    metadata->default_value_ = 2.5;
    return metadata;
}

std::string BlankRefusal(const std::string& name) {
    return "Invalid metadata instance name \"" + name +
           "\": it holds a blank, at which the receivers of its announcements would split it";
}

class MetadataInstanceNameTest : public ::testing::Test {
protected:
    DataPointWorld world{RemoteStore::LocalFiles};
    UserModeFacade facade;
    std::shared_ptr<QevVimo>& vimo = facade.vimo;
};

// The instance of the blank name exists (stored behind the library's back), so each refusal is the
// name's, not a missing instance's.
TEST_F(MetadataInstanceNameTest, NameWithABlankIsRefusedOnEveryPath) {
    const std::string stored = "Meta with blank";
    const std::string refused = BlankRefusal(stored);
    TemporaryConfigStore::SaveMetadata(Metadata(stored));
    auto announcements = world.ProbeChannel("METADATA_UPDATE");
    const Uri created = DataPointWorld::NewUri("created");
    const Uri kept = DataPointWorld::NewUri("kept");
    auto data_point = world.Create<double>(kept, Metadata("MetaNoBlank"));

    const std::string unstored = "Meta not stored";
    EXPECT_EQ(WhatOf([&] { QevVimoUtil::SaveOrUpdateMetadata(*Metadata(unstored)); }), BlankRefusal(unstored));
    EXPECT_THROW(QevConfigClient::RetrieveMetadata("remote", unstored, -1), zorv::config::QevPathNotFound);
    auto replaced = Metadata(stored);
    replaced->default_value_ = 7.0;
    EXPECT_EQ(WhatOf([&] { QevVimoUtil::SaveOrUpdateMetadata(*replaced); }), refused);

    EXPECT_EQ(WhatOf([&] { vimo->CreateDataPoint(created, stored); }), refused);
    EXPECT_EQ(WhatOf([&] { vimo->CreateDataPoint<double>(created, stored); }), refused);
    EXPECT_THROW(QevVimoUtil::RetrieveConfiguration(created, world.logger), QevVimoUndefinedMetadataException);
    EXPECT_FALSE(vimo->DataPointExists(created));

    EXPECT_EQ(WhatOf([&] { data_point->SetMetadata(stored); }), refused);
    EXPECT_EQ(QevVimoUtil::RetrieveConfiguration(kept, world.logger)->get_metaDataInstanceName(), "MetaNoBlank");
    EXPECT_EQ(data_point->GetMetadata()->getInstanceName(), "MetaNoBlank");

    EXPECT_EQ(WhatOf([&] { QevVimoFactory::GetPublisherInstance()->PublishMetaDataChange(stored); }), refused);

    // Nothing of the name was announced before a name announced after all of the above, and the
    // instance stored under it is unchanged.
    QevVimoFactory::GetPublisherInstance()->PublishMetaDataChange("MetaNoBlank");
    ASSERT_TRUE(announcements->messages.Take(
        [](const std::string& m) { return m.substr(m.find(' ') + 1) == "MetaNoBlank"; }));
    while (auto message = announcements->messages.Take(std::chrono::milliseconds(0)))
        EXPECT_EQ(message->find(stored), std::string::npos) << *message;
    auto instance =
        std::dynamic_pointer_cast<meta::MdVimo<double>>(QevConfigClient::RetrieveMetadata("remote", stored, -1));
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->get_default_value(), 2.5);
}

// Refused are names that enter: a data point whose node names an instance stored under such a
// name before is read, written and told its metadata as ever.
TEST_F(MetadataInstanceNameTest, DataPointOfANameStoredBeforeStaysReadable) {
    const std::string stored = "Meta stored before";
    TemporaryConfigStore::SaveMetadata(Metadata(stored));
    const Uri uri = DataPointWorld::NewUri("stored");
    TemporaryConfigStore::SaveDataPointNode(uri, stored);
    std::shared_ptr<zorv::config::QevDataPointMetadataBase> metadata = Metadata(stored);
    auto node = QevVimoUtil::RetrieveConfiguration(uri, world.logger);
    world.provider->CreateDataPoint(uri, metadata, node);
    auto data_point = vimo->GetDataPoint<double>(uri);
    data_point->WriteValue(4.0, QevVimoUtil::Now(), false);
    EXPECT_EQ(data_point->ReadValue(true)->GetValue(), 4.0);
    EXPECT_EQ(data_point->GetMetadata()->getInstanceName(), stored);
}

}  // namespace
}  // namespace zorv::vimo::testing
