// The facade and the start-up factory over the real services: start-up from a store seeded with the
// qev-config tool, creation, listing, reading, writing and deletion through the facade, the
// creation's ownership rules, start-up failures and the publisher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "config/QevConfigClient.h"
#include "config/QevConfigClientTestHook.h"
#include "config/Serialization.h"
#include "LogCapture.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "qevVimoFactory.h"
#include "qevVimoSerializationUtil.h"
#include "redis/Redis.h"
#include "support/DataPointWorld.h"
#include "support/StartupWorld.h"
#include "support/WhatOf.h"

namespace zorv::vimo::testing {
namespace {

using zorv::config::QevConfigClient;

// The record as the regular provider stores it (with the location key of a value kept elsewhere).
std::shared_ptr<QevVimoDpValueBase> StoredRecord(const Uri& uri) {
    // Asks the regular provider directly instead of going through a data point object, so the
    // tests see the location, location key and slice count that the record itself carries. The URI
    // is brought to its vimo form first, so callers may pass either the URI they created with or
    // one already converted.
    const Uri vimo_uri = QevVimoUtil::MakeVimoUri(uri);
    return QevVimoProviderFactory::GetRegularDataPointProvider(vimo_uri)->ReadValue(vimo_uri, ReadPolicy{});
}

// Names the branch after the running test, so tests sharing the same servers work below different
// paths. current_test_info() is null outside a running test, so call this only from a test or its
// fixture. The result has no trailing slash: callers append "/name", and a URI that ends in a
// slash is refused by DeleteDataPointHierarchy (see FailureTexts).
std::string Prefix() {
    return "qev.vimo://" + UniquePrefix(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// The parameter chooses the regular server's configuration: true for the cluster, false for the
// standalone server. The world is a member, so each parameter run gets a new one, built before the
// test body and destroyed after it.
class FacadeStartupTest : public ::testing::TestWithParam<bool> {
protected:
    StartupWorld world;
};

// The whole road through the facade, once with a standalone regular server and once with the
// regular server given as a Redis Cluster.
TEST_P(FacadeStartupTest, StartsFromTheStoreAndCreatesListsReadsWritesAndDeletes) {
    const bool cluster = GetParam();
    // The client configuration has to be in the store before the first GetInstance, because that
    // call reads it from there and builds the providers from it. The second call below must return
    // the same object, not a second facade.
    world.ImportClientConfiguration(*StartupWorld::ServicesConfiguration(cluster));
    auto vimo = QevVimoFactory::GetInstance();
    ASSERT_NE(vimo, nullptr);
    EXPECT_EQ(QevVimoFactory::GetInstance(), vimo);
    // The three limits come from the imported configuration: external values are cut into slices
    // of 1024 bytes, values above 4096 bytes go to the object store, and released slices live 300
    // ms more. The sizes written further down are chosen against these numbers.
    EXPECT_EQ(QevVimoGlobal::GetValueSizeLimitExternalDb(), 1024u);
    EXPECT_EQ(QevVimoGlobal::GetValueSizeLimitRemoteFs(), 4096u);
    EXPECT_EQ(QevVimoGlobal::GetExternalDbKeyExpireTime(), 300u);
    EXPECT_NE(QevVimoProviderFactory::GetPubSubDataPointProvider(), nullptr);
    EXPECT_NE(QevVimoProviderFactory::GetExternalDataPointProvider(EXTERNAL_ALIAS), nullptr);
    EXPECT_NE(QevVimoProviderFactory::GetExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS), nullptr);

    // The subscription has to stand before the first creation: the test later waits for the
    // announcement of each data point, and one sent before the subscription would not arrive.
    auto events = std::make_shared<DirectoryEvents>();
    vimo->GetDirectoryProvider()->Subscribe(events);

    const std::string prefix = Prefix();
    // The capitals are deliberate: the queries below ask for "/plant" in lower case and must still
    // find this data point, so creation has to store it under the folded path that MakeVimoUri
    // gives.
    const Uri scalar(prefix + "/Plant/Temp");
    const Uri typed(prefix + "/plant/level");
    const Uri array(prefix + "/plant/sub/curve");
    // Shares the text "/plant" with the branch but not the path segment. A listing or deletion
    // that compared plain text prefixes would wrongly include it, so it has to be absent from the
    // matches and survive the deletion of the branch.
    const Uri outside(prefix + "/plantx/other");

    auto created = vimo->CreateDataPoint(scalar, "VimoInt32Std");
    // Creation by metadata instance name returns an untyped data point. The cast shows that the
    // object was built with the value type the metadata declares, here int32_t for VimoInt32Std.
    auto as_int = std::dynamic_pointer_cast<QevVimoDataPoint<int32_t>>(created);
    ASSERT_NE(as_int, nullptr);
    EXPECT_EQ(as_int->GetUri().string(), QevVimoUtil::MakeVimoUri(scalar).string());
    EXPECT_EQ(as_int->ReadValue(false)->GetQuality(), QevVimoDpQuality::OK);

    auto level = vimo->CreateDataPoint<double>(typed);
    level->WriteValue(2.5, QevVimoUtil::Now(), false);
    EXPECT_DOUBLE_EQ(vimo->GetDataPoint<double>(typed)->ReadValue(false)->GetValue(), 2.5);

    // Large enough for the object store; then moved to the external database by alias.
    auto curve = vimo->CreateDataPointByVectorValue<double>(array, std::vector<double>(1000, 1.25));
    // 1000 doubles are 8000 bytes, above the 4096-byte limit, so the first write went to the
    // object store by size alone. The second write carries 100 doubles, only 800 bytes, and
    // reaches the external database because the alias says so, not because of its size.
    EXPECT_EQ(curve->ReadValue(false)->GetDataLocation(), QevVimoDataLocation::REMOTEFS);
    const std::string alias = EXTERNAL_ALIAS;
    curve->WriteValue(std::vector<double>(100, 7.0), QevVimoUtil::Now(), QevVimoDpQuality::OK, false, &alias, nullptr);
    EXPECT_EQ(curve->ReadValue(false)->GetValue(), std::vector<double>(100, 7.0));
    // Taken while the record still exists: its location key is the only source here for the name
    // of the slice that is checked before the deletion.
    auto stored = StoredRecord(array);
    ASSERT_EQ(stored->GetDataLocation(), QevVimoDataLocation::EXTERNALDB);
    vimo->CreateDataPoint<int16_t>(outside);

    // The directory learns of data points from these announcements, so listing before all four
    // have arrived could miss one. Waiting for the outside data point as well gives its absence
    // from the matches a meaning: the directory knows it and still leaves it out.
    for (const Uri* uri : {&scalar, &typed, &array, &outside})
        ASSERT_TRUE(events->created.Take([&](const std::string& u) { return u == QevVimoUtil::MakeVimoUri(*uri).string(); }))
            << uri->string();

    auto matching = vimo->GetDataPoints({Uri(prefix + "/plant/**")});
    std::set<std::string> found;
    for (const auto& data_point : matching) found.insert(data_point->GetUri().string());
    const std::set<std::string> expected = {QevVimoUtil::MakeVimoUri(scalar).string(),
                                            QevVimoUtil::MakeVimoUri(typed).string(),
                                            QevVimoUtil::MakeVimoUri(array).string()};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(vimo->GetDataPoints({Uri(prefix + "/plant/*")}).size(), 2u);
    // Children are the direct entries only: temp, level and the folder sub, which makes three. The
    // flag tells a data point (true) from a folder (false), so sub is listed although no data
    // point has that URI itself.
    auto children = vimo->GetChildren(Uri(prefix + "/plant"));
    EXPECT_EQ(children.size(), 3u);
    EXPECT_EQ(children.at(QevVimoUtil::MakeVimoUri(Uri(prefix + "/plant/sub")).string()), false);
    EXPECT_EQ(children.at(QevVimoUtil::MakeVimoUri(typed).string()), true);
    EXPECT_TRUE(vimo->DataPointExists(typed));

    // Deleting the external value: record and node at once, slices after their grace time.
    auto external = DirectRedis("VIMO_TEST_REDIS_EXT");
    // Slices are stored under the data key, an underscore and the slice number from 0. 800 bytes
    // fit into one slice of 1024, so slice 0 stands for the whole value. Its existence is asserted
    // before the deletion to show that the key name derived here is the right one.
    const std::string slice0 = QevVimoUtil::GetDataKeyFromDataLocationKey(stored->GetDataLocationKey()) + "_0";
    ASSERT_EQ(external.exists(slice0), 1);
    EXPECT_EQ(vimo->DeleteDataPointHierarchy(Uri(prefix + "/plant")), 3u);
    EXPECT_FALSE(vimo->DataPointExists(array));
    EXPECT_FALSE(vimo->DataPointExists(typed));
    for (const Uri* uri : {&scalar, &typed, &array})
        EXPECT_TRUE(events->deleted.Take([&](const std::string& u) { return u == QevVimoUtil::MakeVimoUri(*uri).string(); }))
            << uri->string();
    // Of the four data points only the one in /plantx is left. The configuration store is then
    // asked directly as well, because an empty answer from the directory alone would not show that
    // the nodes are gone.
    EXPECT_EQ(vimo->GetDataPoints({Uri(prefix + "/**")}).size(), 1u);
    EXPECT_TRUE(vimo->GetChildren(Uri(prefix + "/plant")).empty());
    EXPECT_EQ(QevConfigClient::GetChildren(Uri("qev.config://remote/vimo/datapoints" + Uri(prefix).path() + "/plant")).size(),
              0u);

    vimo->DeleteDataPoint(outside);
    EXPECT_FALSE(vimo->DataPointExists(outside));
    vimo->GetDirectoryProvider()->Unsubscribe(events);
}

// The generator turns the parameter into the test's name suffix, so a failure reads Cluster or
// Standalone instead of an index. GoogleTest accepts only letters, digits and underscores in such
// names.
INSTANTIATE_TEST_SUITE_P(RegularServer, FacadeStartupTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "Standalone"; });

// Gives each test a facade started from the store with the standalone regular server. The member
// vimo is declared after world and so is destroyed before it: the fixture's reference to the
// facade is gone when the world is torn down.
class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.ImportClientConfiguration(*StartupWorld::ServicesConfiguration(false));
        vimo = QevVimoFactory::GetInstance();
    }
    StartupWorld world;
    std::shared_ptr<QevVimo> vimo;
};

// The slices of a deleted external value expire after the configured grace time, not at once.
TEST_F(FacadeTest, DeletedExternalSlicesExpireAfterTheirGraceTime) {
    const Uri uri(Prefix() + "/curve");
    auto curve = vimo->CreateDataPoint<std::vector<double>>(uri);
    const std::string alias = EXTERNAL_ALIAS;
    // 400 doubles are 3200 bytes, more than three times the 1024-byte slice size, so the value is
    // cut into several slices. The assertion on the count below guards this: with one slice the
    // loop would not show that the later ones get their grace time too.
    curve->WriteValue(std::vector<double>(400, 3.0), QevVimoUtil::Now(), QevVimoDpQuality::OK, false, &alias, nullptr);
    // Read before the deletion, since the slice count and the data key are found only in the
    // record and the record is removed at once.
    auto value = StoredRecord(uri);
    ASSERT_GT(value->GetNumberOfSlices(), 1);
    const std::string data_key = QevVimoUtil::GetDataKeyFromDataLocationKey(value->GetDataLocationKey());
    auto external = DirectRedis("VIMO_TEST_REDIS_EXT");
    auto regular = DirectRedis("VIMO_TEST_REDIS");

    vimo->DeleteDataPoint(uri);
    EXPECT_EQ(regular.exists(QevVimoUtil::MakeVimoUri(uri).path()), 0);
    for (int32_t slice = 0; slice < value->GetNumberOfSlices(); ++slice) {
        const std::string key = data_key + "_" + std::to_string(slice);
        EXPECT_EQ(external.exists(key), 1) << key;
        // Redis answers PTTL with -1 for a key without expiry and -2 for a missing key, so a
        // result above 0 shows that the slice is there and running out. The upper bound is the
        // configured 300 ms.
        auto ttl = DirectRedis("VIMO_TEST_REDIS_EXT").eval_integer("return redis.call('PTTL', KEYS[1])", {key}, {});
        EXPECT_GT(ttl, 0) << key;
        EXPECT_LE(ttl, 300) << key;
    }
    EXPECT_THROW(QevConfigClient::RetrieveConfig(TemporaryConfigStore::ConfigUri(QevVimoUtil::MakeVimoUri(uri)), -1),
                 zorv::config::QevPathNotFound);
}

// A data point whose configuration node is gone is still deleted, and the deletion announced.
TEST_F(FacadeTest, DeletionOfADataPointWhoseNodeIsGone) {
    // Converted up front because the same URI serves three comparisons: the announced text, the
    // Redis key (its path) and the configuration node's URI. The unconverted form could differ
    // from them in case.
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri(Prefix() + "/orphan"));
    auto events = std::make_shared<DirectoryEvents>();
    vimo->GetDirectoryProvider()->Subscribe(events);
    vimo->CreateDataPointByValue<double>(uri, 12.45);
    // Removes the node behind the facade's back, which leaves a record without configuration. The
    // deletion must then go by the record alone: no exception, the key gone, and the same
    // announcement as for a complete data point.
    QevConfigClient::DeleteConfig(TemporaryConfigStore::ConfigUri(uri), -1);
    EXPECT_NO_THROW(vimo->DeleteDataPoint(uri));
    EXPECT_EQ(DirectRedis("VIMO_TEST_REDIS").exists(uri.path()), 0);
    EXPECT_TRUE(events->deleted.Take([&](const std::string& u) { return u == uri.string(); }));
    EXPECT_FALSE(vimo->DataPointExists(uri));
    vimo->GetDirectoryProvider()->Unsubscribe(events);
}

// A record whose bytes were damaged still exists, names its data point in the errors of reads,
// and is deleted with its node (announced as any deletion); a value it named outside itself cannot
// be located, which the deletion tells at WARN and leaves alone.
TEST_F(FacadeTest, DamagedRecordsAreDeletedAndNamedInReadErrors) {
    const std::string prefix = Prefix();
    auto regular = DirectRedis("VIMO_TEST_REDIS");
    auto external = DirectRedis("VIMO_TEST_REDIS_EXT");
    const std::string alias = EXTERNAL_ALIAS;
    // One way of damaging a record. The read that create returns goes through an object made while
    // the record was whole, so it meets the damage only when it reads; a new object needs the
    // header to learn its type, which is why header_damaged is kept apart.
    struct Case {
        const char* name;
        // Creates the data point and returns a read through its object.
        std::function<std::function<void()>(const Uri&)> create;
        // The damaged bytes, from the record stored.
        std::function<std::string(const std::string& record)> damage;
        bool header_damaged;  // then the data point object cannot be made either
        std::string cause = "";  // what the errors name besides the data point, when they must
    };
    // Byte 9 of a record is its data location, byte 10 its type code.
    const auto unknown_type = [](const char* location) {
        // Returns a damage function that sets the type code to 0x7f, which is the 127 the expected
        // error text names. A null location leaves byte 9 as stored. The pointer is captured by
        // value and the callers pass a string literal, so it is still valid when the function runs
        // later.
        return [location](const std::string& record) {
            std::string damaged = record;
            if (location != nullptr) damaged[9] = *location;
            damaged[10] = 0x7f;
            return damaged;
        };
    };
    // The returned closure holds the shared pointer by value, so the data point object lives on
    // after this lambda returns and is the one that reads the damaged record.
    const auto double_read = [&](const Uri& uri) {
        auto number = vimo->CreateDataPointByValue<double>(uri, 1.5);
        return std::function<void()>([number] { number->ReadValue(false); });
    };
    const std::vector<Case> cases = {
        {"too short for its header", double_read, [](const std::string&) { return std::string("xy"); }, true},
        // The header still says EXTERNALDB; the location key after it is cut off.
        {"external value, cut after the header",
         [&](const Uri& uri) {
             auto curve = vimo->CreateDataPoint<std::vector<double>>(uri);
             curve->WriteValue(std::vector<double>(400, 3.0), QevVimoUtil::Now(), QevVimoDpQuality::OK, false, &alias,
                               nullptr);
             return std::function<void()>([curve] { curve->ReadValue(false); });
         },
         [](const std::string& record) { return record.substr(0, 12); }, false},
        {"type code of no value type", double_read, unknown_type(nullptr), true, "type code 127"},
        // The value part then reads as an outside store's key: the type code alone refuses it.
        {"type code of no value type, value said to be kept outside", double_read, unknown_type("\x02"), true,
         "type code 127"},
    };
    auto events = std::make_shared<DirectoryEvents>();
    vimo->GetDirectoryProvider()->Subscribe(events);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Uri uri = QevVimoUtil::MakeVimoUri(Uri(prefix + "/damaged" + std::to_string(index++)));
        // The order matters: the data point is created, its intact record is read for the slice
        // names, and only then is the record overwritten. After the damage the location key can no
        // longer be decoded, so the names could not be recovered.
        const auto read = c.create(uri);
        const auto stored = StoredRecord(uri);
        std::vector<std::string> slices;  // of a value kept in the external database
        // The location is tested in the loop condition ahead of the slice count, so for a value
        // kept inline the loop ends at once and the list stays empty. The checks on slices below
        // then apply only to the external case.
        for (int32_t slice = 0; stored->GetDataLocation() == QevVimoDataLocation::EXTERNALDB &&
                                slice < stored->GetNumberOfSlices();
             ++slice)
            slices.push_back(QevVimoUtil::GetDataKeyFromDataLocationKey(stored->GetDataLocationKey()) + "_" +
                             std::to_string(slice));
        const std::string damaged = c.damage(regular.get(uri.path()).value_or(""));
        // Makes sure the cut kept the part of the record that says where the value lies. If the
        // damaged header no longer said EXTERNALDB, the case would not test a deletion that knows
        // of an outside value but cannot find it.
        if (!slices.empty()) {
            ASSERT_EQ(QevVimoSerializationUtil::DeserializeDpHeader(damaged.data(), damaged.size()).data_location,
                      QevVimoDataLocation::EXTERNALDB);
        }
        regular.set(uri.path(), damaged, std::chrono::milliseconds(0), false);

        bool exists = false;
        EXPECT_NO_THROW(exists = vimo->DataPointExists(uri));
        EXPECT_TRUE(exists);
        const std::string named = " in the record of data point uri: " + uri.string();
        // An error has to begin with the de-serialization text and end with the data point's URI.
        // The length test comes before the subtraction because sizes are unsigned: a text shorter
        // than the ending would wrap around to a huge position.
        const auto names_the_data_point = [&](const std::string& text) {
            return text.rfind("De-serialization error:", 0) == 0 && text.size() > named.size() &&
                   text.compare(text.size() - named.size(), named.size(), named) == 0;
        };
        const auto names_the_cause = [&](const std::string& text) { return text.find(c.cause) != std::string::npos; };
        const std::string read_error = WhatOf(read);
        EXPECT_TRUE(names_the_data_point(read_error) && names_the_cause(read_error)) << read_error;
        // With a damaged header the facade cannot tell which type of object to build, so
        // GetBasicDataPoint fails with the same kind of error. In the case cut after byte 12 the
        // type code is still readable, so nothing is demanded of that call there.
        if (c.header_damaged) {
            const std::string get_error = WhatOf([&] { vimo->GetBasicDataPoint(uri); });
            EXPECT_TRUE(names_the_data_point(get_error) && names_the_cause(get_error)) << get_error;
        }

        // Capturing starts only after the failed reads, so that what they may log does not count.
        // The deletion has to give exactly one warning, and the count is asserted first because
        // the next check takes the first element.
        zorv::log::testing::LogCapture log("QevVimo");
        EXPECT_NO_THROW(vimo->DeleteDataPoint(uri));
        EXPECT_EQ(regular.exists(uri.path()), 0);
        EXPECT_THROW(QevConfigClient::RetrieveConfig(TemporaryConfigStore::ConfigUri(uri), -1),
                     zorv::config::QevPathNotFound);
        EXPECT_TRUE(events->deleted.Take([&](const std::string& u) { return u == uri.string(); }));
        const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("Deleting data point uri: " + uri.string() +
                                        " whose record cannot be decoded: a value kept outside the record "
                                        "(external database or object store), if any, could not be located and is "
                                        "not removed. What: De-serialization error:",
                                    0),
                  0u)
            << warnings[0];
        EXPECT_FALSE(vimo->DataPointExists(uri));
        // The deletion could not learn these names, so the slices must still exist. The test then
        // removes them itself: the record that named them is gone, and they would otherwise stay
        // behind on the external server.
        for (const auto& slice : slices) {
            EXPECT_EQ(external.exists(slice), 1) << slice << ": a slice it could not locate is left alone";
            external.del(slice);
        }
    }

    // Deleting the folder takes a damaged data point with the others (once the directory lists
    // both).
    const Uri healthy = QevVimoUtil::MakeVimoUri(Uri(prefix + "/folder/healthy"));
    const Uri damaged = QevVimoUtil::MakeVimoUri(Uri(prefix + "/folder/sub/damaged"));
    vimo->CreateDataPointByValue<double>(healthy, 1.0);
    vimo->CreateDataPointByValue<double>(damaged, 2.0);
    for (const Uri* uri : {&healthy, &damaged})
        ASSERT_TRUE(events->created.Take([&](const std::string& u) { return u == uri->string(); })) << uri->string();
    vimo->GetDirectoryProvider()->Unsubscribe(events);
    // Two bytes are too few for a header, as in the first case above. The hierarchy deletion has
    // to count this data point and remove it along with the healthy one instead of stopping at it,
    // so the result is 2.
    regular.set(damaged.path(), "xy", std::chrono::milliseconds(0), false);
    EXPECT_EQ(vimo->DeleteDataPointHierarchy(Uri(prefix + "/folder")), 2u);
    for (const Uri* uri : {&healthy, &damaged}) {
        EXPECT_FALSE(vimo->DataPointExists(*uri)) << uri->string();
        EXPECT_EQ(regular.exists(uri->path()), 0) << uri->string();
    }
}

// A deletion whose configuration node cannot be removed leaves the data point whole and announces
// nothing; the next attempt deletes it and announces it once.
TEST_F(FacadeTest, DeletionThatCannotRemoveTheNodeChangesNothing) {
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri(Prefix() + "/kept"));
    const Uri marker = QevVimoUtil::MakeVimoUri(Uri(Prefix() + "/marker"));
    auto events = std::make_shared<DirectoryEvents>();
    vimo->GetDirectoryProvider()->Subscribe(events);
    vimo->CreateDataPointByValue<double>(uri, 4.5);
    vimo->CreateDataPoint<double>(marker);

    // Makes the next DeleteConfigOwnedBy call fail once with a configuration exception, which is
    // the deletion's attempt to remove the node. The value 4.5 must be readable afterwards, so the
    // record may not be removed ahead of a node that cannot go.
    zorv::config::testing::InjectFailure(zorv::config::testing::InjectedFailure::ConfigException, "injected", 1,
                                         "DeleteConfigOwnedBy");
    EXPECT_THROW(vimo->DeleteDataPoint(uri), QevVimoException);
    zorv::config::testing::ResetInjectedFailures();
    EXPECT_DOUBLE_EQ(vimo->GetDataPoint<double>(uri)->ReadValue(false)->GetValue(), 4.5);

    vimo->DeleteDataPoint(uri);
    vimo->DeleteDataPoint(marker);  // announced after everything before it
    EXPECT_TRUE(events->deleted.Take([&](const std::string& u) { return u == marker.string(); }));
    size_t announced = 0;
    // Once the marker's announcement is here, those for the first URI have arrived too, so a wait
    // of zero is enough. Had the failed attempt announced anything, the count would be 2. This
    // relies on Take leaving messages that do not match in the queue, since the marker was taken
    // out first.
    while (events->deleted.Take([&](const std::string& u) { return u == uri.string(); }, std::chrono::milliseconds(0)))
        ++announced;
    EXPECT_EQ(announced, 1u);
    EXPECT_EQ(DirectRedis("VIMO_TEST_REDIS").exists(uri.path()), 0);
    EXPECT_FALSE(vimo->DataPointExists(uri));
    vimo->GetDirectoryProvider()->Unsubscribe(events);
}

// A creation that fails after its first write stored the record takes the record back with the
// node, so the URI can be created again.
TEST_F(FacadeTest, FailedCreationLeavesNothingBehind) {
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri(Prefix() + "/dp"));
    // A publish/subscribe server that refuses connections: the record is stored, the announcement fails.
    auto config = StartupWorld::ServicesConfiguration(false);
    auto dead = std::make_shared<impl::QevVimoRedisDataPointProvider>(config, "127.0.0.1", 1);
    // Kept so that the working provider can be put back before the second creation, which has to
    // announce itself as well. With the dead provider still registered that creation would fail
    // like the first.
    auto live = QevVimoProviderFactory::GetPubSubDataPointProvider();
    QevVimoProviderFactory::RegisterPubSubDataPointProvider(dead);
    EXPECT_THROW(vimo->CreateDataPoint<double>(uri), QevVimoStorageError);
    QevVimoProviderFactory::RegisterPubSubDataPointProvider(live);

    EXPECT_EQ(DirectRedis("VIMO_TEST_REDIS").exists(uri.path()), 0);
    EXPECT_FALSE(vimo->DataPointExists(uri));
    // Creating the same URI again is the real proof: a node left by the failed attempt would make
    // this raise the "exists" exception. The new data point starts from the default value of its
    // type, 0.0.
    auto again = vimo->CreateDataPoint<double>(uri);
    EXPECT_DOUBLE_EQ(again->ReadValue(false)->GetValue(), 0.0);
}

// A record left without its node (a writer that ended half way) is no value of a data point made
// there anew: the creation's first write takes its place, and its time to live with it.
TEST_F(FacadeTest, CreationTakesThePlaceOfAStrayRecord) {
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri(Prefix() + "/stray"));
    auto regular = DirectRedis("VIMO_TEST_REDIS");
    // The stray record gets a time to live of 60 seconds so that the creation can be seen to
    // replace the key and not just its bytes. If the old expiry survived the first write, the new
    // data point would lose its value a minute later.
    regular.set(uri.path(), "stray bytes", std::chrono::milliseconds(60000), false);
    vimo->CreateDataPoint(uri, "VimoDoubleStd");
    const auto value = vimo->GetDataPoint<double>(uri)->ReadValue(false);
    EXPECT_EQ(value->GetValue(), 0.0);
    EXPECT_EQ(value->GetQuality(), QevVimoDpQuality::OK);
    // -1 is the Redis answer for a key without expiry, so the 60 seconds of the stray record are
    // gone.
    EXPECT_EQ(regular.eval_integer("return redis.call('PTTL', KEYS[1])", {uri.path()}, {}), -1);
    vimo->DeleteDataPoint(uri);
}

// Of many concurrent creators of one URI exactly one wins; the losers raise "exists" and leave the
// winner's node and record alone.
TEST_F(FacadeTest, ConcurrentCreationsHaveOneWinner) {
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri(Prefix() + "/contested"));
    // The counters are atomic because eight threads raise them without a lock. Each thread ends in
    // exactly one of the three, so the sum is 8: one winner, seven losers, and nothing in the
    // third, which collects unexpected exceptions. No exception may leave a thread, since that
    // would end the whole process.
    std::atomic<int> won{0}, lost{0}, other{0};
    std::vector<std::thread> creators;
    for (int i = 0; i < 8; ++i)
        creators.emplace_back([&] {
            try {
                vimo->CreateDataPoint<int32_t>(uri);
                ++won;
            } catch (const QevVimoDpExistsException&) {
                ++lost;
            } catch (...) {
                ++other;
            }
        });
    for (auto& creator : creators) creator.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(lost.load(), 7);
    EXPECT_EQ(other.load(), 0);
    // Read only after all threads have joined. A loser that cleaned up after itself by URI alone
    // would have removed the winner's record or node, which this read and the retrieval of the
    // node would show.
    EXPECT_EQ(vimo->GetDataPoint<int32_t>(uri)->ReadValue(false)->GetQuality(), QevVimoDpQuality::OK);
    EXPECT_NO_THROW(QevConfigClient::RetrieveConfig(TemporaryConfigStore::ConfigUri(uri), -1));
}

// A data point path too long for the configuration node the data point needs is refused as a
// URI on every road of creation, naming the limit at its depth, before anything is made; a path at
// the limit is created. With the default data points path a path of d levels may have 225 - 2d
// characters (the README's figures).
TEST_F(FacadeTest, PathsTooLongForTheirConfigurationNodeAreRefusedAsUris) {
    // Worked from the formula above: one level gives 225 - 2 = 223, thirty levels give 225 - 60 =
    // 165.
    EXPECT_EQ(QevVimoUtil::LongestDataPointPath(1), 223u);
    EXPECT_EQ(QevVimoUtil::LongestDataPointPath(30), 165u);
    const std::string prefix = Prefix();
    const std::string base = prefix.substr(std::string("qev.vimo://").size());
    // 30 levels: the prefix's, one-letter ones, and a last one as long as `length` asks.
    const auto uri_of = [&](size_t length) {
        // Adds "/s" until the path has 29 slashes; the last slash below makes it 30. The filler is
        // the wanted length less the path so far and that slash, so the whole comes to exactly
        // length characters. The path must still be shorter than length - 1 at this point, because
        // the unsigned subtraction would otherwise wrap.
        std::string path = base;
        while (std::count(path.begin(), path.end(), '/') < 29) path += "/s";
        return Uri("qev.vimo://" + path + "/" + std::string(length - path.size() - 1, 'N'));
    };
    const size_t most = QevVimoUtil::LongestDataPointPath(30);
    // One character over the limit, 166 against 165, at the same depth. Comparing this with the
    // creation of at_limit further down pins the boundary from both sides. The refusal quotes the
    // URI as the caller gave it, not in its converted form.
    const Uri too_long = uri_of(most + 1);
    const std::string refusal = "Violation of vimo uri constraints: URI path too long for its configuration node: a "
                                "path of 30 levels may have 165 characters at most, this one has 166:" +
                                too_long.string();
    // The roads differ in how the type is found: a metadata name, the template argument, a single
    // value, and a vector stored as a matrix. Each must give the same refusal, so the length check
    // may not sit in just one of them.
    const std::vector<std::function<void()>> creations = {
        [&] { vimo->CreateDataPoint(too_long, "VimoDoubleStd"); },
        [&] { vimo->CreateDataPoint<double>(too_long); },
        [&] { vimo->CreateDataPointByValue<double>(too_long, 1.5); },
        [&] { vimo->CreateDataPointByValue<double>(too_long, std::vector<double>{1, 2}, true); },
    };
    for (size_t i = 0; i < creations.size(); ++i) {
        try {
            creations[i]();
            ADD_FAILURE() << i << ": created";
        } catch (const QevVimoInvalidUriException& e) {
            EXPECT_EQ(std::string(e.what()), refusal) << i;
        } catch (const std::exception& e) {
            ADD_FAILURE() << i << ": " << e.what();
        }
    }
    // Nothing was made: no node, no record, no hold beside it.
    EXPECT_TRUE(QevConfigClient::GetChildren(TemporaryConfigStore::ConfigUri(QevVimoUtil::MakeVimoUri(Uri(prefix))))
                    .empty());
    // Keys that stay (the marker of a creation's last step expires by itself).
    const auto keys_below = [&] {
        // Counts the keys containing this test's path that have no expiry, wherever the path
        // stands in the key, so a helper key with a prefix or suffix would be found too. The path
        // is put in lower case because the record keys are.
        return DirectRedis("VIMO_TEST_REDIS")
            .eval_integer("local n = 0 for _, k in ipairs(redis.call('KEYS', ARGV[1])) do "
                          "if redis.call('PTTL', k) == -1 then n = n + 1 end end return n",
                          {}, {"*" + QevVimoUtil::ToLower(base) + "*"});
    };
    EXPECT_EQ(keys_below(), 0);

    const Uri at_limit = uri_of(most);
    auto created = vimo->CreateDataPoint<double>(at_limit);
    EXPECT_EQ(created->ReadValue(false)->GetQuality(), QevVimoDpQuality::OK);
    EXPECT_EQ(keys_below(), 1);  // its record
    vimo->DeleteDataPoint(at_limit);
}

TEST_F(FacadeTest, TypedOperations) {
    const std::string prefix = Prefix();
    // The last argument makes the vector a matrix: the type is then MATRIX2D_INT32 instead of an
    // array type, while the value still reads back as the flat list of four numbers.
    auto matrix = vimo->CreateDataPointByValue<int32_t>(Uri(prefix + "/m"), std::vector<int32_t>{1, 2, 3, 4}, true);
    EXPECT_EQ(matrix->GetType(), zorv::common::MATRIX2D_INT32);
    EXPECT_EQ(matrix->ReadValue(false)->GetValue(), (std::vector<int32_t>{1, 2, 3, 4}));
    auto binary = vimo->CreateDataPointByValue<BinaryData>(Uri(prefix + "/b"), BinaryData{0, 255});
    EXPECT_EQ(binary->GetType(), zorv::common::BINARY);
    auto text = vimo->CreateDataPointByValue<std::string>(Uri(prefix + "/s"), std::string("hello"));
    EXPECT_EQ(vimo->GetDataPoint<std::string>(Uri(prefix + "/s"))->ReadValue(false)->GetValue(), "hello");

    // Range selection: only numeric values in [min, max] with quality OK. The directory learns of
    // creations through announcements: wait until it has heard of all four.
    auto events = std::make_shared<DirectoryEvents>();
    vimo->GetDirectoryProvider()->Subscribe(events);
    auto low = vimo->CreateDataPointByValue<double>(Uri(prefix + "/r/low"), 1.0);
    auto high = vimo->CreateDataPointByValue<double>(Uri(prefix + "/r/high"), 9.0);
    auto bad = vimo->CreateDataPointByValue<double>(Uri(prefix + "/r/bad"), 5.0);
    // The value 5.0 lies inside the range asked for below, so only the quality can keep this data
    // point out of the result. In the same way the int data point holds a 5 in range and can be
    // left out only because of its type.
    bad->SetQuality(QevVimoDpQuality::BAD);
    vimo->CreateDataPointByValue<int32_t>(Uri(prefix + "/r/int"), 5);
    for (const char* name : {"low", "high", "bad", "int"}) {
        const std::string uri = QevVimoUtil::MakeVimoUri(Uri(prefix + "/r/" + name)).string();
        ASSERT_TRUE(events->created.Take([&](const std::string& u) { return u == uri; })) << uri;
    }
    vimo->GetDirectoryProvider()->Unsubscribe(events);
    const std::vector<Uri> pattern = {Uri(prefix + "/r/*")};
    // The range is closed at both ends: 1.0 lies inside and 9.0 equals the maximum, so low and
    // high are found. A range whose minimum is above its maximum, or one over booleans, gives an
    // empty list and no exception.
    auto in_range = vimo->GetDataPoints<double>(pattern, zorv::common::DOUBLE, 0.5, 9.0);
    std::set<std::string> uris;
    for (const auto& data_point : in_range) uris.insert(data_point->GetUri().string());
    EXPECT_EQ(uris, (std::set<std::string>{QevVimoUtil::MakeVimoUri(Uri(prefix + "/r/low")).string(),
                                           QevVimoUtil::MakeVimoUri(Uri(prefix + "/r/high")).string()}));
    EXPECT_TRUE(vimo->GetDataPoints<double>(pattern, zorv::common::DOUBLE, 9.0, 0.5).empty());
    EXPECT_TRUE(vimo->GetDataPoints<bool>(pattern, zorv::common::BOOLEAN, false, true).empty());
}

// Every failure text of the facade, with the exception type it comes as.
TEST_F(FacadeTest, FailureTexts) {
    const std::string prefix = Prefix();
    vimo->CreateDataPoint<double>(Uri(prefix + "/d"));
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string text;
    };
    const std::string d = QevVimoUtil::MakeVimoUri(Uri(prefix + "/d")).string();
    // A text data point whose record holds an INT64 value.
    const std::string t = QevVimoUtil::MakeVimoUri(Uri(prefix + "/t")).string();
    // This object is made while the record is a text and keeps expecting STRING. The record is
    // then replaced by an INT64 one written past the facade, which sets up two different errors:
    // the old object finds a record of the wrong type, and a new object made from the record finds
    // metadata of the wrong type.
    auto text = vimo->CreateDataPoint<std::string>(Uri(t));
    const int64_t number = 7;
    const auto record = QevVimoSerializationUtil::SerializeDp(zorv::common::INT64, &number, sizeof number,
                                                              QevVimoUtil::Now(), QevVimoDpQuality::OK,
                                                              QevVimoDataLocation::VALUE, "");
    // The serialized record is the buffer's part from its position on, for as many bytes as
    // remain, not the whole buffer. The view only borrows those bytes, which is enough here
    // because record outlives the call.
    DirectRedis("VIMO_TEST_REDIS")
        .set(Uri(t).path(), std::string_view(record->getBuffer() + record->getPosition(), record->getRemaining()),
             std::chrono::milliseconds(0), false);
    const std::vector<Case> cases = {
        {"empty configuration", [] { QevVimo(nullptr); }, "Configuration for vimo is invalid: Not set."},
        {"no patterns", [&] { vimo->GetDataPoints({}); }, "No uris set"},
        {"no patterns (typed)", [&] { vimo->GetDataPoints<double>({}, zorv::common::DOUBLE, 0, 1); },
         "GetDataPoints: No uris set"},
        {"typed get of another type", [&] { vimo->GetDataPoint<int32_t>(Uri(d)); },
         "GetDataPoint: Invalid data point type for uri:" + d + ". Actual type: DOUBLE"},
        {"metadata of another type", [&] { vimo->CreateDataPoint<int32_t>(Uri(prefix + "/x"), "VimoDoubleStd"); },
         "Invalid meta data type for uri: " + QevVimoUtil::MakeVimoUri(Uri(prefix + "/x")).string()},
        {"matrix of strings",
         [&] { vimo->CreateDataPointByValue<std::string>(Uri(prefix + "/y"), std::vector<std::string>{"a"}, true); },
         "Matrix of strings not supported"},
        {"unknown metadata instance", [&] { vimo->CreateDataPoint(Uri(prefix + "/z"), "NoSuchInstance"); },
         "Metadata instance: NoSuchInstance is not defined for data point uri: " +
             QevVimoUtil::MakeVimoUri(Uri(prefix + "/z")).string()},
        {"unknown metadata instance (typed)",
         [&] { vimo->CreateDataPoint<double>(Uri(prefix + "/z"), "NoSuchInstance"); },
         "Metadata instance: NoSuchInstance is not defined for data point uri: " +
             QevVimoUtil::MakeVimoUri(Uri(prefix + "/z")).string()},
        {"record of another type", [&] { text->ReadValue(false); },
         "Value of data point uri: " + t + " is of type INT64, expected STRING"},
        {"metadata of another type than the record's",
         [&] {
             auto as_number = std::dynamic_pointer_cast<QevVimoDataPoint<int64_t>>(vimo->GetBasicDataPoint(Uri(t)));
             // Throws something other than a QevVimoException on purpose: the loop below catches
             // only that type, so a failed cast fails the test under its own message instead of
             // being compared with the expected text.
             if (!as_number) throw std::runtime_error("not an INT64 data point object");
             as_number->ReadValue(false);
         },
         "Metadata instance: VimoStringStd of data point uri: " + t + " is of type STRING, expected INT64"},
        {"existing data point", [&] { vimo->CreateDataPoint<double>(Uri(d)); },
         QevVimoDpExistsException(d).what()},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": nothing raised";
        } catch (const QevVimoException& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.name;
        }
    }

    // The switch is global, so it has to be turned on again before the remaining calls and for the
    // tests that run after this one. Creation and deletion are both refused while it is off.
    QevVimoGlobal::SetWriteEnabled(false);
    EXPECT_THROW(vimo->CreateDataPoint<double>(Uri(prefix + "/w")), QevVimoWriteDisabledException);
    try {
        vimo->DeleteDataPoint(Uri(d));
        ADD_FAILURE() << "deletion with writing off";
    } catch (const QevVimoWriteDisabledException& e) {
        EXPECT_EQ(std::string(e.what()), "Write disabled");
    }
    QevVimoGlobal::SetWriteEnabled(true);
    EXPECT_THROW(vimo->DeleteDataPointHierarchy(Uri(prefix + "/")), QevVimoInvalidUriException);
    // One invalid pattern refuses the whole call even though the first is valid: the second has an
    // empty path segment. A hierarchy that merely holds nothing is no error and gives 0 on the
    // next line.
    EXPECT_THROW(vimo->GetDataPoints({Uri(prefix + "/ok"), Uri("qev.vimo:///a//b")}), QevVimoInvalidUriException);
    EXPECT_EQ(vimo->DeleteDataPointHierarchy(Uri(prefix + "/none")), 0u);

    // Registering null takes the directory provider away. This stands last in the test because the
    // listing and hierarchy calls above need the directory.
    QevVimoProviderFactory::RegisterDirectoryProvider(nullptr);
    try {
        vimo->GetChildren(Uri(prefix));
        ADD_FAILURE() << "no directory provider";
    } catch (const QevVimoException& e) {
        EXPECT_EQ(std::string(e.what()), "There is no directory provider registered");
    }
}

// Pins names that do not follow one pattern: a single float is "Single" but its array is
// "FloatArray". The second template argument asks for a matrix, and a vector of uint8_t counts as
// binary data rather than as an array of numbers.
TEST(DefaultMetadataNames, TableOfTypes) {
    EXPECT_EQ(GetDefaultMetaDataInstanceName<float>(nullptr), "VimoSingleStd");
    EXPECT_EQ(GetDefaultMetaDataInstanceName<std::vector<float>>(nullptr), "VimoFloatArrayStd");
    EXPECT_EQ(GetDefaultMetaDataInstanceName<BinaryData>(nullptr), "VimoBinaryStd");
    EXPECT_EQ((GetDefaultMetaDataInstanceNameForVector<double, true>({})), "VimoDoubleMatrixStd");
    EXPECT_EQ((GetDefaultMetaDataInstanceNameForVector<std::string, false>({})), "VimoStringArrayStd");
    EXPECT_EQ((GetQevBasicType<std::vector<int64_t>, true>()), zorv::common::MATRIX2D_INT64);
    EXPECT_EQ((GetQevBasicType<std::vector<uint8_t>, false>()), zorv::common::BINARY);
    EXPECT_EQ((GetQevBasicType<uint16_t, false>()), zorv::common::UINT16);
}

// --- Start-up failures -----------------------------------------------------------------------

std::string StartupFailure() {
    // Turns a start-up into a text the tests can compare: the exception's message, or "started".
    // Other exception types pass through and fail the test. A successful start leaves its facade
    // cached, so a later call would not look at a newly imported configuration; the tests that
    // expect several failures therefore start successfully only at their end.
    try {
        QevVimoFactory::GetInstance();
    } catch (const QevVimoException& e) {
        return e.what();
    }
    return "started";
}

// rfind with position 0 can match only at the very start, so the text is not searched any further.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Runs four start-ups in one process: node missing, node of another class, entry missing, then a
// good configuration. Each result has to reflect what the store holds at that moment, which works
// only if a failure leaves neither a facade nor providers behind.
TEST(FactoryStartupTest, FailuresCacheNothingAndTheNextCallStartsOver) {
    StartupWorld world;
    ASSERT_EQ(world.Tool({"delete-node", CLIENT_CONFIG_URI}).code, 0);
    const std::string missing = StartupFailure();
    EXPECT_TRUE(StartsWith(missing, "Unexpected config exception occurred while retrieving configuration for " +
                                        CLIENT_CONFIG_URI + " What:"));
    // It names the store that was looked in and the command that fills it.
    EXPECT_NE(missing.find("in the configuration store " + world.store.Root()), std::string::npos) << missing;
    EXPECT_NE(missing.find("qev-config --root " + world.store.Root() + " seed DIR"), std::string::npos) << missing;

    zorv::config::classes::QevVimoDataPointInfo other_class;
    other_class.set_uri("qev.vimo:///x");
    world.ImportClientConfiguration(other_class);
    EXPECT_EQ(StartupFailure(), "Invalid configuration type for uri: " + CLIENT_CONFIG_URI);

    auto configuration = StartupWorld::ServicesConfiguration(false);
    // The missing entry is reported as an empty value and refused for lacking its four elements.
    // The regular servers in the same configuration are valid, so the check below shows that they
    // were not registered before the bad entry was found.
    configuration->removeDataPoint("pubSubServerInfo");
    world.ImportClientConfiguration(*configuration);
    EXPECT_EQ(StartupFailure(), "Invalid client configuration: \"pubSubServerInfo\" = \"\": Vimo server db info is "
                                "invalid. Needs 4 elements, order:host_name:port:type");
    // Refused before anything was built from it.
    EXPECT_THROW(QevVimoProviderFactory::GetRegularDataPointProvider(Uri("qev.vimo:///a")), QevVimoException);

    world.ImportClientConfiguration(*StartupWorld::ServicesConfiguration(false));
    EXPECT_EQ(StartupFailure(), "started");
}

// Stores the client configuration with one entry's value written as raw JSON, as a document
// edited by hand holds it (a null, a text where the class declares a list).
void ImportWithRawValue(StartupWorld& world, const zorv::config::QevNodeContainer& node, const std::string& key,
                        const std::string& raw_json) {
    namespace serialization = zorv::config::serialization;
    // A property tree holds only texts, so null, [] or a bare list cannot be put into it. A
    // placeholder text goes in instead and is exchanged in the finished JSON, quotes included, for
    // the raw value. The key may not contain a dot, because put_child reads dots as path
    // separators.
    auto tree = serialization::fromJson(serialization::nodeToJson(node));
    tree.put_child("node.entries." + key + ".value", boost::property_tree::ptree("raw-value-placeholder"));
    std::string text = serialization::toJson(tree);
    const std::string placeholder = "\"raw-value-placeholder\"";
    text.replace(text.find(placeholder), placeholder.size(), raw_json);
    const std::string file = world.store.Root() + "/raw-client-config.json";
    // The stream is a temporary: it is destroyed, and the file flushed and closed, at the end of
    // this statement, before the tool reads it.
    std::ofstream(file) << text;
    ASSERT_EQ(world.Tool({"import-node", CLIENT_CONFIG_URI, file, "--new-version"}).code, 0);
}

// Values that cannot work are refused at start-up, before anything is built from them, with a
// message naming the key and the value; a value that converts exactly to the declared type passes.
TEST(FactoryStartupTest, ValuesThatCannotWorkAreRefusedNamingKeyAndValue) {
    using zorv::config::MdBase;
    using Configuration = std::shared_ptr<zorv::config::classes::QevVimoConfigClass>;
    StartupWorld world;
    const std::string prefix = "Invalid client configuration: ";
    const std::string kNoRegularServer =
        "\"redisServers\" names no server: data points need at least one regular Redis server";
    // Describes either a change made through the configuration class or a raw JSON value for one
    // key. An empty raw_key selects the first way, and change may be null in the second.
    struct Case {
        std::function<void(const Configuration&)> change;
        std::string raw_key, raw_json;  // or a raw JSON value for this key
        std::string refusal;
    };
    // The limits have different rules. A slice size must be 0 or at least 1024, so both 1 and
    // -1024 are refused, while the object store limit and the expiry time are refused only when
    // negative: 22 and 33 pass in the user mode test below. Server entries fail on their element
    // count, port or host name.
    const std::vector<Case> cases = {
        {[](const Configuration& c) { c->set_redisServers({"127.0.0.1:28889"}); }, "", "",
         "\"redisServers\" entry \"127.0.0.1:28889\": Vimo server db info is invalid. Needs 4 elements, "
         "order:host_name:port:type"},
        {[](const Configuration& c) { c->set_redisServers({"0:127.0.0.1:notaport:SINGLE"}); }, "", "",
         "\"redisServers\" entry \"0:127.0.0.1:notaport:SINGLE\": a number in it does not convert (stoul)"},
        {[](const Configuration& c) { c->set_redisServersExternal({"ext::6380:SINGLE"}); }, "", "",
         "\"redisServersExternal\" entry \"ext::6380:SINGLE\": no host name"},
        {[](const Configuration& c) { c->set_pubSubServerInfo("0:127.0.0.1:0:SINGLE"); }, "", "",
         "\"pubSubServerInfo\" = \"0:127.0.0.1:0:SINGLE\": port 0 cannot be connected to"},
        {[](const Configuration& c) { c->set_valueSizeLimitRedisExt(1); }, "", "",
         "\"valueSizeLimitRedisExt\" = 1: a slice size is 0 (values unsliced) or at least 1024 bytes"},
        {[](const Configuration& c) { c->set_valueSizeLimitRedisExt(-1024); }, "", "",
         "\"valueSizeLimitRedisExt\" = -1024: a slice size is 0 (values unsliced) or at least 1024 bytes"},
        {[](const Configuration& c) { c->set_valueSizeLimitHDFS(-1); }, "", "", "\"valueSizeLimitHDFS\" = -1: it is negative"},
        {[](const Configuration& c) { c->set_extRedisKeyExpireTime(-5); }, "", "", "\"extRedisKeyExpireTime\" = -5: it is negative"},
        {[](const Configuration& c) {
             // Stores a text where the class declares an integer. "1 MiB" begins with a number but
             // does not convert as a whole, so it is refused; the text "2048" further down
             // converts exactly and is accepted.
             c->setValue<std::string>("valueSizeLimitRedisExt", "1 MiB", std::make_shared<MdBase<std::string>>());
         },
         "", "", "\"valueSizeLimitRedisExt\" = \"1 MiB\" is not a 32-bit integer"},
        {[](const Configuration& c) {
             // The text is a well-formed server entry, yet still refused: a single text is not
             // taken as a list of one.
             c->setValue<std::string>("redisServers", "0:127.0.0.1:1:SINGLE", std::make_shared<MdBase<std::string>>());
         },
         "", "", "\"redisServers\" = \"0:127.0.0.1:1:SINGLE\" is not a list of texts"},
        {nullptr, "redisServers", "\"0:127.0.0.1:1:SINGLE\"",
         "\"redisServers\" holds a stored value that does not read as a list of texts"},
        // No regular server: every data point operation would fail after a start-up that worked.
        {[](const Configuration& c) { c->removeDataPoint("redisServers"); }, "", "", kNoRegularServer},
        {[](const Configuration& c) { c->set_redisServers({}); }, "", "", kNoRegularServer},
        {nullptr, "redisServers", "\"\"", kNoRegularServer},
        {nullptr, "redisServers", "[]", kNoRegularServer},
        {nullptr, "redisServers", "{}", kNoRegularServer},
        {nullptr, "redisServersExternal", "null",
         "\"redisServersExternal\" holds a stored value that does not read as a list of texts"},
        {nullptr, "largeStorageBucketName", "null", "\"largeStorageBucketName\" is null, not a text"},
        {nullptr, "redisUser", "[\"alice\"]", "\"redisUser\" holds a stored value that does not read as a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        auto configuration = StartupWorld::ServicesConfiguration(false);
        // Sets the user name in each case so that its entry is part of the document when the last
        // case overwrites the value with raw JSON.
        configuration->set_redisUser("alice");
        if (c.change) c.change(configuration);
        if (c.raw_key.empty())
            world.ImportClientConfiguration(*configuration);
        else
            ImportWithRawValue(world, *configuration, c.raw_key, c.raw_json);
        // The same world serves all cases, so each start-up also depends on the one before having
        // cached nothing. The missing publish/subscribe provider shows that the refusal came
        // before any registration.
        EXPECT_EQ(StartupFailure(), prefix + c.refusal);
        EXPECT_EQ(QevVimoProviderFactory::GetPubSubDataPointProvider(), nullptr);
    }

    // The same limits are refused when the program hands the configuration in.
    auto given = StartupWorld::ServicesConfiguration(false);
    given->set_valueSizeLimitRedisExt(1);
    // In user mode the configuration is handed in rather than read from the store. The mode is set
    // back afterwards because the start-up below has to read the converted value from the store
    // again.
    QevVimoFactory::SetConfigurableMode(QevVimoFactory::USER_CONFIGURABLE_MODE);
    EXPECT_EQ(WhatOf([&] { QevVimoFactory::GetInstanceWithConfig(given); }),
              prefix + "\"valueSizeLimitRedisExt\" = 1: a slice size is 0 (values unsliced) or at least 1024 bytes");
    QevVimoFactory::SetConfigurableMode(QevVimoFactory::AUTOMATIC_CONFIGURABLE_MODE);

    // A text that converts exactly is read as the number the class declares.
    auto converted = StartupWorld::ServicesConfiguration(false);
    converted->setValue<std::string>("valueSizeLimitRedisExt", "2048", std::make_shared<MdBase<std::string>>());
    world.ImportClientConfiguration(*converted);
    EXPECT_EQ(StartupFailure(), "started");
    EXPECT_EQ(QevVimoGlobal::GetValueSizeLimitExternalDb(), 2048u);
}

// The start-up trace lists the configuration parameters but never the object store's credentials.
TEST(FactoryStartupTest, StartupTraceMasksTheObjectStoreCredentials) {
    StartupWorld world;
    auto configuration = StartupWorld::ServicesConfiguration(false);
    configuration->set_largeStorageAccessKey("access-key-text");
    configuration->set_largeStorageSecretKey("secret-key-text");
    world.ImportClientConfiguration(*configuration);
    // The capture must exist before the first GetInstance, since the parameters are traced while
    // the facade is being built and not on later calls that return the cached one.
    zorv::log::testing::LogCapture capture("QevVimoFactory");
    ASSERT_NE(QevVimoFactory::GetInstance(), nullptr);
    const auto trace = capture.Messages(log4cplus::TRACE_LOG_LEVEL);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Configuration parameter largeStorageAccessKey:********"), trace.end());
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Configuration parameter largeStorageSecretKey:********"), trace.end());
    // An ordinary parameter has to appear with its value, which shows that the trace really lists
    // parameters. The loop after it then goes through the captured lines of all levels, so a
    // credential in a message other than the two masked ones would be found too.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Configuration parameter valueSizeLimitRedisExt:1024"), trace.end());
    for (const auto& line : capture.Lines()) {
        EXPECT_EQ(line.message.find("access-key-text"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("secret-key-text"), std::string::npos) << line.message;
    }
}

// Configuration-service failures at start-up and while fetching metadata, with their texts.
TEST(FactoryStartupTest, ConfigurationServiceFailuresAtStartupAndMetadataFetch) {
    using zorv::config::testing::InjectedFailure;
    StartupWorld world;
    world.ImportClientConfiguration(*StartupWorld::ServicesConfiguration(false));
    struct Case {
        InjectedFailure failure;
        const char* operation;
        std::string text;
    };
    // Each entry makes one named configuration call fail once during start-up. The texts are
    // compared as beginnings because the last one goes on after "What:". The same kind of time-out
    // gives a specific message from RetrieveConfig but the general one from GetChildren.
    const std::vector<Case> startup = {
        {InjectedFailure::Timeout, "RetrieveConfig",
         "Timeout while trying to connect to config server and retrieving configuration for " + CLIENT_CONFIG_URI +
             ".Check the config service settings"},
        {InjectedFailure::ConfigException, "RetrieveConfig",
         "Unexpected config exception occurred while retrieving configuration for " + CLIENT_CONFIG_URI +
             " What:injected"},
        {InjectedFailure::Timeout, "GetChildren", "Unexpected exception occurred. What:"},
    };
    for (const auto& c : startup) {
        zorv::config::testing::InjectFailure(c.failure, "injected", 1, c.operation);
        const std::string failure = StartupFailure();
        EXPECT_TRUE(StartsWith(failure, c.text)) << c.operation << ": " << failure;
        // Drops an injection that was not used up, so that it cannot hit the next case or the
        // successful start after the loop.
        zorv::config::testing::ResetInjectedFailures();
    }
    auto vimo = QevVimoFactory::GetInstance();
    const Uri uri(Prefix() + "/dp");
    // Set only once the facade is up, so the creation is what meets the failure. A time-out keeps
    // its own exception type, while a configuration exception on the same call is reported as
    // undefined metadata. Neither attempt may leave a data point behind.
    zorv::config::testing::InjectFailure(InjectedFailure::Timeout, "injected", 1, "RetrieveMetadata");
    try {
        vimo->CreateDataPoint<double>(uri);
        ADD_FAILURE() << "no time-out";
    } catch (const QevVimoTimeoutException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Timeout while trying to connect to config server and retrieving meta data for VimoDoubleStd "
                  ".Check the config service settings");
    }
    zorv::config::testing::InjectFailure(InjectedFailure::ConfigException, "injected", 1, "RetrieveMetadata");
    EXPECT_THROW(vimo->CreateDataPoint(uri, "VimoDoubleStd"), QevVimoUndefinedMetadataException);
    EXPECT_FALSE(vimo->DataPointExists(uri));
}

TEST(FactoryStartupTest, ConcurrentFirstCallsBuildOneFacade) {
    StartupWorld world;
    world.ImportClientConfiguration(*StartupWorld::ServicesConfiguration(false));
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The index is captured by value because the loop variable
    // changes while the threads run.
    std::vector<std::shared_ptr<QevVimo>> facades(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < facades.size(); ++i) threads.emplace_back([&, i] { facades[i] = QevVimoFactory::GetInstance(); });
    for (auto& thread : threads) thread.join();
    for (const auto& facade : facades) EXPECT_EQ(facade, facades[0]);
    // Eight null pointers would also be equal to each other, so the comparison above proves one
    // shared facade only together with this check.
    ASSERT_NE(facades[0], nullptr);
}

TEST(FactoryStartupTest, UserModeRegistersNothingAndCopiesTheGivenLimits) {
    StartupWorld world;
    QevVimoFactory::SetConfigurableMode(QevVimoFactory::USER_CONFIGURABLE_MODE);
    // Without the stored node, a plain GetInstance cannot start. The facade built next therefore
    // owes its settings to the configuration object passed in.
    ASSERT_EQ(world.Tool({"delete-node", CLIENT_CONFIG_URI}).code, 0);
    EXPECT_NE(StartupFailure(), "started");

    auto configuration = StartupWorld::ServicesConfiguration(false);
    configuration->set_valueSizeLimitRedisExt(2048);
    configuration->set_valueSizeLimitHDFS(22);
    configuration->set_extRedisKeyExpireTime(33);
    auto vimo = QevVimoFactory::GetInstanceWithConfig(configuration);
    ASSERT_NE(vimo, nullptr);
    EXPECT_EQ(QevVimoProviderFactory::GetPubSubDataPointProvider(), nullptr);
    EXPECT_EQ(QevVimoProviderFactory::GetDirectoryProvider(), nullptr);
    EXPECT_EQ(QevVimoGlobal::GetValueSizeLimitExternalDb(), 2048u);
    EXPECT_EQ(QevVimoGlobal::GetValueSizeLimitRemoteFs(), 22u);
    EXPECT_EQ(QevVimoGlobal::GetExternalDbKeyExpireTime(), 33u);

    // The cached facade is returned; the other configuration is ignored.
    auto other = StartupWorld::ServicesConfiguration(false);
    // The second configuration carries the default object store limit of 4096, yet the limit stays
    // at 22: once a facade exists the argument is not applied at all.
    EXPECT_EQ(QevVimoFactory::GetInstanceWithConfig(other), vimo);
    EXPECT_EQ(QevVimoGlobal::GetValueSizeLimitRemoteFs(), 22u);

    try {
        // The publisher can be obtained without a provider; the error comes when it has something
        // to send.
        QevVimoFactory::GetPublisherInstance()->PublishMetaDataChange("VimoDoubleStd");
        ADD_FAILURE() << "published without a publish/subscribe provider";
    } catch (const QevVimoException& e) {
        EXPECT_EQ(std::string(e.what()), "pub/sub data point provider not registered");
    }
}

TEST(FactoryStartupTest, PublisherAnnouncesOnTheDataPointChannel) {
    StartupWorld world;
    world.ImportClientConfiguration(*StartupWorld::ServicesConfiguration(false));
    auto publisher = QevVimoFactory::GetPublisherInstance();
    EXPECT_EQ(QevVimoFactory::GetPublisherInstance(), publisher);
    auto pub_sub = QevVimoProviderFactory::GetPubSubDataPointProvider();
    const std::string path = UniquePrefix("publisher") + "/a/b";
    auto probe = std::make_shared<ChannelProbe>(path);
    // Redis delivers a published message only to those subscribed at that moment, so the probe has
    // to be receiving before the change is published. The matching Unsubscribe stands at the end
    // of the test.
    WaitUntilLive(*pub_sub, Uri("qev.vimo://" + path), probe);
    std::string upper = path;
    // toupper is undefined for negative values, which a plain char can have; the cast to unsigned
    // char rules them out.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The publisher is given the configuration node's URI in capitals, while the probe listens on
    // the data point's own path. The message arrives only if the configuration prefix is taken off
    // and the rest is put in lower case.
    publisher->PublishConfigurationChange(Uri("qev.config://remote/vimo/datapoints" + upper));
    auto message = probe->messages.Take();
    ASSERT_TRUE(message.has_value());
    // The message is nine bytes long and its first byte is the message type, here CONFIG. The
    // content of the other eight is not checked.
    EXPECT_EQ(message->size(), 9u);
    EXPECT_EQ(static_cast<uint8_t>((*message)[0]), static_cast<uint8_t>(QevVimoPublishMessageType::CONFIG));
    pub_sub->Unsubscribe(Uri("qev.vimo://" + path), probe);
}

}  // namespace
}  // namespace zorv::vimo::testing
