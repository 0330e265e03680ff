// Large values through the local-file provider registered under the remote-file alias, with the
// regular Redis: the value block above the object-store limit goes to a file named by the key the
// record holds, is read back and announced from there; a record naming a key of another shape is
// refused on read.
#include <gtest/gtest.h>

#include "support/DataPointWorld.h"
#include "support/LocalFiles.h"
#include "support/WhatOf.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;
using zorv::vimo::testing::DataPointWorld;
using zorv::vimo::testing::Inbox;
using zorv::vimo::testing::RemoteStore;
using zorv::vimo::testing::FileContent;
using zorv::vimo::testing::LocalFileOf;
using zorv::vimo::testing::PathExists;
using zorv::vimo::testing::WhatOf;
namespace meta = zorv::config::classes::meta;

namespace {

class TextListener : public QevVimoDpSubscription<std::string> {
public:
    TextListener() : QevVimoDpSubscription<std::string>(QevBasicDataType::STRING) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<std::string>> value, Uri) override { values.Put(value->GetValue()); }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}
    Inbox<std::string> values;
};

TEST(LocalFileWorld, ValuesAboveTheLimitGoToLocalFiles) {
    std::string written_file;
    {
        DataPointWorld world(RemoteStore::LocalFiles);
        QevVimoGlobal::SetValueSizeLimitRemoteFs(16);
        auto metadata = std::make_shared<meta::MdVimo<std::string>>();
        metadata->setInstanceName("LocalFileText");
        const Uri uri = DataPointWorld::NewUri("large");
        auto data_point = world.Create<std::string>(uri, metadata);
        ASSERT_NE(data_point, nullptr);
        auto listener = std::make_shared<TextListener>();
        data_point->Subscribe(listener, false);
        auto probe = world.Probe(uri);  // the channel is live from here on

        // The limit itself stays inline, one byte more goes to a file.
        const std::string at_limit(16, 'a');
        data_point->WriteValue(at_limit, QevVimoUtil::Now(), false);
        EXPECT_EQ(world.regular->ReadValue(uri, ReadPolicy{})->GetDataLocation(), QevVimoDataLocation::VALUE);
        EXPECT_EQ(listener->values.Take(), at_limit);

        const std::string large = std::string("large\0value", 11) + std::string(100, 'z');
        data_point->WriteValue(large, QevVimoUtil::Now(), false);
        auto record = world.regular->ReadValue(uri, ReadPolicy{});
        ASSERT_EQ(record->GetDataLocation(), QevVimoDataLocation::REMOTEFS);
        written_file = LocalFileOf(record->GetDataLocationKey());
        EXPECT_EQ(FileContent(written_file), large);
        EXPECT_EQ(listener->values.Take(), large);  // read from the file on the subscription thread
        auto read = world.Get<std::string>(uri)->ReadValue(false);
        EXPECT_EQ(read->GetValue(), large);
        EXPECT_EQ(read->GetDataLocation(), QevVimoDataLocation::REMOTEFS);

        // A record naming a file by a key the library never makes is refused, never followed.
        world.regular->WriteValueDataLocationKey(uri, "../../etc/hostname", QevVimoUtil::Now(), QevVimoDpQuality::OK,
                                                 QevBasicDataType::STRING, QevVimoDataLocation::REMOTEFS, "", 0,
                                                 RecordWrite::kUpdate);
        EXPECT_EQ(WhatOf([&] { data_point->ReadValue(false); }),
                  "local file provider accepts only UUID keys, refused key: ../../etc/hostname");
    }
    // The provider's files go with it.
    EXPECT_FALSE(PathExists(written_file));
}

}  // namespace
