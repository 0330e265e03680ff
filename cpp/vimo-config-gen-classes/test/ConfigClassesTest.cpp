/*
 * Exercises the three configuration node classes in memory: defaults for missing keys, setters
 * with and without an explicit metadata, conversion in getters, refused values, creation by class
 * name and the JSON round trip. Each test builds its own nodes, so none depends on another having
 * run. An entry is looked at from two sides, its value getter and its get_metadata_ accessor,
 * because a setter writes both. The last tests send nodes through serialization and compare whole
 * property trees or search the display text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "QevVimoConfigClass.h"
#include "QevVimoDataPointInfo.h"
#include "QevVimoSchedulerConfig.h"
#include "config/MdBase.h"
#include "config/MdStringArray.h"
#include "config/QevConfigExceptions.h"
#include "config/QevDataPointMetadataFactory.h"
#include "config/QevNodeFactory.h"
#include "config/Serialization.h"
#include "meta/MdVimoBoolean.h"

namespace {

using namespace zorv::config;
using namespace zorv::config::classes;

// A value getter on an absent key gives a default instead of raising, unlike the get_metadata_
// accessors, which raise QevPathNotFound. The nodes are const, so the getters must stay callable
// on a const node.
TEST(ConfigClasses, MissingKeysGiveTheDefaultsOfTheirMetadata) {
    const QevVimoConfigClass client;
    EXPECT_TRUE(client.get_redisServers().empty());
    EXPECT_TRUE(client.get_redisServersExternal().empty());
    EXPECT_EQ(client.get_pubSubServerInfo(), "");
    EXPECT_EQ(client.get_pubSubHandlerProccesingInterval(), 0);
    EXPECT_EQ(client.get_valueSizeLimitRedisExt(), 0);
    EXPECT_EQ(client.get_valueSizeLimitHDFS(), 0);
    EXPECT_EQ(client.get_extRedisKeyExpireTime(), 0);
    EXPECT_EQ(client.get_largeStorageLocation(), "");
    EXPECT_EQ(client.get_largeStorageEndpoint(), "");
    EXPECT_EQ(client.get_largeStorageAccessKey(), "");
    EXPECT_EQ(client.get_largeStorageSecretKey(), "");
    EXPECT_EQ(client.get_largeStorageBucketName(), "");

    const QevVimoDataPointInfo data_point;
    EXPECT_EQ(data_point.get_uri(), "");
    EXPECT_EQ(data_point.get_metaDataInstanceName(), "");
    EXPECT_EQ(data_point.get_metaDataClassName(), "");
    EXPECT_EQ(data_point.get_dataTypeGroup(), "");
    EXPECT_EQ(data_point.get_serverAlias(), "");
    EXPECT_FALSE(data_point.get_isSubscriptionNotificationOnly());

    const QevVimoSchedulerConfig scheduler;
    EXPECT_TRUE(scheduler.get_calculationNodesUris().empty());
}

TEST(ConfigClasses, SettersStoreWithTheKeysMetadataClass) {
    QevVimoConfigClass client;
    std::vector<std::string> servers(5000, "0:127.0.0.1:6379:SINGLE");  // no practical size limit
    client.set_redisServers(servers);
    client.set_pubSubHandlerProccesingInterval(250);
    EXPECT_EQ(client.get_redisServers(), servers);
    // The keys come back in alphabetical order, not in the order of the calls above, and keys that
    // were never set are not listed.
    EXPECT_EQ(client.getKeys(), (std::vector<std::string>{"pubSubHandlerProccesingInterval", "redisServers"}));

    client.set_valueSizeLimitHDFS(5);
    EXPECT_EQ(client.get_valueSizeLimitHDFS(), 5);
    // Holding the first metadata keeps its address in use. The comparison below is by address, so
    // it can only differ if the second set made a new metadata object.
    auto first = client.get_metadata_valueSizeLimitHDFS();
    client.set_valueSizeLimitHDFS(7);
    auto second = client.get_metadata_valueSizeLimitHDFS();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->default_value_, 0);

    QevVimoSchedulerConfig scheduler;
    scheduler.set_calculationNodesUris({"qev.vimo:///calc/a"});
    EXPECT_NE(scheduler.get_metadata_calculationNodesUris(), nullptr);
    EXPECT_EQ(scheduler.get_metadata_calculationNodesUris()->getClassName(), "MdStringArray");
}

// Uses the setter form that takes a metadata through its base class, as the factory returns it,
// instead of the class the key normally has.
TEST(ConfigClasses, DataPointNodeWithTheFactorysDefaultMetadata) {
    QevVimoDataPointInfo node;
    auto text = QevDataPointMetadataFactory::getMetadataInstance(zorv::common::STRING);
    node.set_uri<QevDataPointMetadataBase>("qev.vimo:///a/b", text);
    node.set_isSubscriptionNotificationOnly<QevDataPointMetadataBase>(
        true, QevDataPointMetadataFactory::getMetadataInstance(zorv::common::BOOLEAN));
    EXPECT_EQ(node.get_uri(), "qev.vimo:///a/b");
    EXPECT_TRUE(node.get_isSubscriptionNotificationOnly());
    // Null here means that the entry exists but carries a metadata of another class; a missing
    // entry raises QevPathNotFound instead.
    EXPECT_EQ(node.get_metadata_isSubscriptionNotificationOnly(), nullptr);  // an MdBase<bool>, not an MdVimoBoolean
    // The plain setter brings its own MdVimoBoolean and replaces the factory's metadata, so the
    // typed accessor finds one again.
    node.set_isSubscriptionNotificationOnly(false);
    EXPECT_NE(node.get_metadata_isSubscriptionNotificationOnly(), nullptr);
}

// Stores values under a type other than the getter's. The integer 5 reads as the text "5"; the
// text "many" has no integer form, so the getter gives 0, the same as for a missing key, and does
// not raise.
TEST(ConfigClasses, GettersConvertAValueOfAnotherType) {
    QevVimoDataPointInfo node;
    node.setValue<int32_t>("serverAlias", 5, std::make_shared<MdBase<int32_t>>());
    EXPECT_EQ(node.get_serverAlias(), "5");
    QevVimoConfigClass client;
    client.setValue<std::string>("valueSizeLimitHDFS", "many", std::make_shared<MdBase<std::string>>());
    EXPECT_EQ(client.get_valueSizeLimitHDFS(), 0);
}

// A refused set must change neither half of the entry. The new text is not in the one-element
// allowed list, so the setter throws, and both the old value and the very same metadata object are
// still there.
TEST(ConfigClasses, ARejectedValueLeavesTheOldOneInPlace) {
    QevVimoConfigClass client;
    client.set_pubSubServerInfo("0:127.0.0.1:6379:SINGLE");
    auto stored_metadata = client.get_metadata_pubSubServerInfo();
    auto restricted = std::make_shared<MdBase<std::string>>();
    restricted->allowed_values_ = {"0:10.0.0.1:6379:SINGLE"};
    EXPECT_THROW(client.set_pubSubServerInfo("0:10.0.0.2:6379:SINGLE", restricted), QevConfigAllowedValuesException);
    EXPECT_EQ(client.get_pubSubServerInfo(), "0:127.0.0.1:6379:SINGLE");
    EXPECT_EQ(client.get_metadata_pubSubServerInfo(), stored_metadata);
}

// A setter replaces the entry together with its metadata: the plain form validates against a
// fresh metadata of the key's class, never against the one the previous entry carried.
TEST(ConfigClasses, SettersReplaceTheEntrysMetadata) {
    QevVimoConfigClass client;
    EXPECT_THROW(client.get_metadata_pubSubServerInfo(), QevPathNotFound);
    auto restricted = std::make_shared<MdBase<std::string>>();
    restricted->allowed_values_ = {"0:10.0.0.1:6379:SINGLE"};
    client.set_pubSubServerInfo("0:10.0.0.1:6379:SINGLE", restricted);
    EXPECT_EQ(client.get_metadata_pubSubServerInfo(), restricted);

    // The list of the previous metadata does not hold this text, so the call can only succeed if
    // that metadata is not consulted.
    client.set_pubSubServerInfo("0:10.0.0.2:6379:SINGLE");
    EXPECT_EQ(client.get_pubSubServerInfo(), "0:10.0.0.2:6379:SINGLE");
    // Asserted, not expected: the next line dereferences the pointer.
    ASSERT_NE(client.get_metadata_pubSubServerInfo(), nullptr);
    EXPECT_TRUE(client.get_metadata_pubSubServerInfo()->allowed_values_.empty());

    // A metadata of another value type cannot carry the value.
    EXPECT_THROW(client.set_pubSubServerInfo("0:10.0.0.3:6379:SINGLE", std::make_shared<MdBase<int32_t>>()),
                 std::bad_cast);
    // The failed cast, like a failed validation, must leave the stored entry as it was.
    EXPECT_EQ(client.get_pubSubServerInfo(), "0:10.0.0.2:6379:SINGLE");
}

// Creates nodes by class name through the factory, which returns them as QevNodeContainer, and
// relies on the dynamic type to tell them apart. A reader that casts to the wrong node class gets
// null, not an exception.
TEST(ConfigClasses, ANodeOfAnotherClassDoesNotCast) {
    std::shared_ptr<QevNodeContainer> client = QevNodeFactory::createNode("QevVimoConfigClass");
    std::shared_ptr<QevNodeContainer> data_point = QevNodeFactory::createNode("QevVimoDataPointInfo");
    EXPECT_EQ(std::dynamic_pointer_cast<QevVimoDataPointInfo>(client), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<QevVimoDataPointInfo>(data_point), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<QevVimoSchedulerConfig>(QevNodeFactory::createNode("QevVimoSchedulerConfig")),
              nullptr);
    EXPECT_EQ(QevVimoConfigClass::getRegistrationClassName(), "QevVimoConfigClass");
}

TEST(ConfigClasses, NodesRoundTripThroughTheStoreForm) {
    QevVimoConfigClass client;
    client.set_redisServers({"0:127.0.0.1:6379:SINGLE", "1:127.0.0.1:6380:CLUSTER"});
    // An empty list set on purpose reads the same as a missing key, so only the comparison of the
    // property trees below can show that the entry was lost.
    client.set_redisServersExternal({});
    client.set_pubSubServerInfo("0:127.0.0.1:6379:SINGLE");
    client.set_valueSizeLimitRedisExt(1 << 20);
    client.set_extRedisKeyExpireTime(600000);
    client.set_largeStorageSecretKey("s3cr3t");

    // nodeFromJson finds the class from the JSON text alone and returns a base pointer; the cast
    // fails if another class was created.
    auto client_copy = std::dynamic_pointer_cast<QevVimoConfigClass>(
        serialization::nodeFromJson(serialization::nodeToJson(client)));
    ASSERT_NE(client_copy, nullptr);
    EXPECT_EQ(client_copy->get_redisServers(), client.get_redisServers());
    EXPECT_EQ(client_copy->get_valueSizeLimitRedisExt(), 1 << 20);
    EXPECT_EQ(client_copy->get_largeStorageSecretKey(), "s3cr3t");
    EXPECT_EQ(client_copy->get_property_tree(), client.get_property_tree());

    QevVimoDataPointInfo data_point;
    data_point.set_uri("qev.vimo:///a/b");
    data_point.set_metaDataInstanceName("VimoDoubleStd");
    data_point.set_metaDataClassName("MdVimoNumber");
    data_point.set_isSubscriptionNotificationOnly(true);
    // The second route keeps the class name apart from the tree. Only the tree passes through JSON
    // text here, so the class name has to be handed back to deserializeNode.
    auto serialized = serialization::serializeNode(data_point);
    EXPECT_EQ(serialized.class_name, "QevVimoDataPointInfo");
    auto data_point_copy = std::dynamic_pointer_cast<QevVimoDataPointInfo>(
        serialization::deserializeNode(serialized.class_name, serialization::fromJson(serialization::toJson(serialized.tree))));
    ASSERT_NE(data_point_copy, nullptr);
    EXPECT_TRUE(data_point_copy->get_isSubscriptionNotificationOnly());
    EXPECT_NE(data_point_copy->get_metadata_isSubscriptionNotificationOnly(), nullptr);  // still an MdVimoBoolean
    EXPECT_EQ(data_point_copy->get_property_tree(), data_point.get_property_tree());

    QevVimoSchedulerConfig scheduler;
    scheduler.set_calculationNodesUris({"qev.vimo:///x", "qev.vimo:///y"});
    auto scheduler_copy = std::dynamic_pointer_cast<QevVimoSchedulerConfig>(
        serialization::nodeFromJson(serialization::nodeToJson(scheduler)));
    ASSERT_NE(scheduler_copy, nullptr);
    EXPECT_EQ(scheduler_copy->get_calculationNodesUris(), scheduler.get_calculationNodesUris());
}

// Checks that the display text leaves out both storage keys while an ordinary setting stays
// readable. The round trip above shows the opposite for nodeToJson, which has to keep the secret.
TEST(ConfigClasses, DisplayFormOfTheClientConfigurationHidesItsKeys) {
    QevVimoConfigClass client;
    client.set_largeStorageAccessKey("AKIA-EXAMPLE-ACCESS");
    client.set_largeStorageSecretKey("EXAMPLE-SECRET-KEY");
    client.set_largeStorageEndpoint("http://127.0.0.1:9000");
    std::string display = serialization::nodeToDisplayJson(client);
    EXPECT_EQ(display.find("AKIA-EXAMPLE-ACCESS"), std::string::npos);
    EXPECT_EQ(display.find("EXAMPLE-SECRET-KEY"), std::string::npos);
    // The JSON writer escapes each slash as \/, so the search text must contain the escaped form
    // to match.
    EXPECT_NE(display.find("http:\\/\\/127.0.0.1:9000"), std::string::npos);
}

}  // namespace
