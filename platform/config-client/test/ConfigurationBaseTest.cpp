/*
 * Checks how a node container reads and replaces its entries, and the accessors that the field
 * macros generate on top of it. An entry couples a value with a metadata object, and a setter
 * validates against that metadata before anything is replaced. The tests therefore look at value
 * and metadata after each refused call. Metadata is compared by pointer, which tells a kept object
 * from an equal new one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "config/MdBase.h"
#include "config/QevConfigExceptions.h"
#include "config/QevConfigMacros.h"
#include "config/QevNodeContainer.h"

namespace {

using namespace zorv::config;

// Returns a new object on each call, so pointer comparison can show whose metadata an entry holds.
std::shared_ptr<MdBase<std::string>> allowing(std::set<std::string> values) {
    auto metadata = std::make_shared<MdBase<std::string>>();
    metadata->allowed_values_ = std::move(values);
    return metadata;
}

// A read in another type converts the stored value: 5 becomes "5" and "10" becomes 10. Text that
// is no number gives 0 without an exception; only a missing key throws.
TEST(QevConfigurationBase, ReadingConvertsOtherValueTypesThroughTheTree) {
    QevNodeContainer node;
    node.setValue<int32_t>("number", 5, std::make_shared<MdBase<int32_t>>());
    node.setValue<std::string>("text", "abc", std::make_shared<MdBase<std::string>>());
    node.setValue<std::string>("ten", "10", std::make_shared<MdBase<std::string>>());
    EXPECT_EQ(node.getValueInternal<std::string>("number"), "5");
    EXPECT_EQ(node.getValueInternal<int32_t>("text"), 0);
    EXPECT_EQ(node.getValueInternal<int64_t>("ten"), 10);
    EXPECT_THROW(node.getValueInternal<int32_t>("missing"), QevPathNotFound);

    MdBase<int32_t> defaults;
    defaults.default_value_ = 42;
    // The defaults count only when the key is missing: "missing" gives 42, while "number" keeps
    // its stored 5.
    EXPECT_EQ(node.getValue<int32_t>("missing", defaults), 42);
    EXPECT_EQ(node.getValue<int32_t>("number", defaults), 5);
}

TEST(QevConfigurationBase, ASetterValidatesBeforeItReplaces) {
    QevNodeContainer node;
    auto first = allowing({"a", "b"});
    node.setValue<std::string>("key", "a", first);

    // A refused call must leave both halves of the entry, the value "a" and its metadata object,
    // as they were.
    EXPECT_THROW(node.setValue<std::string>("key", "c", allowing({"x"})), QevConfigAllowedValuesException);
    EXPECT_EQ(node.getValueInternal<std::string>("key"), "a");
    EXPECT_EQ(node.getDataPointBase("key")->getMetadata(), first);

    // Metadata of another value type: refused before anything changes.
    EXPECT_THROW(node.setValue<std::string>("key", "b", std::make_shared<MdBase<int32_t>>()), std::bad_cast);
    EXPECT_EQ(node.getValueInternal<std::string>("key"), "a");

    // "z" isn't among the values the old metadata allows, so this passes only because the new
    // metadata is the one that validates.
    node.setValue<std::string>("key", "z", allowing({"z"}));
    EXPECT_EQ(node.getValueInternal<std::string>("key"), "z");
    EXPECT_NE(node.getDataPointBase("key")->getMetadata(), first);
}

TEST(QevConfigurationBase, TwoArgumentSetterKeepsTheEntrysMetadata) {
    QevNodeContainer node;
    // The key doesn't exist yet, so the setter creates the entry with default metadata for the
    // value's type.
    node.setValue<std::string>("created", "x");
    auto created = node.getDataPointBase("created")->getMetadata();
    EXPECT_EQ(created->getClassName(), "MdBase");
    EXPECT_EQ(created->getType(), zorv::common::STRING);

    auto own = allowing({"a", "b"});
    node.setValue<std::string>("kept", "a", own);
    // Without a metadata argument the entry's own metadata keeps validating: "b" is accepted, "c"
    // further down is not.
    node.setValue<std::string>("kept", "b");
    EXPECT_EQ(node.getDataPointBase("kept")->getMetadata(), own);
    EXPECT_THROW(node.setValue<std::string>("kept", "c"), QevConfigAllowedValuesException);
    EXPECT_EQ(node.getValueInternal<std::string>("kept"), "b");

    // An entry of another value type is replaced, with the default metadata of the new type.
    node.setValue<int32_t>("kept", 3);
    EXPECT_EQ(node.getDataPointBase("kept")->getMetadata()->getType(), zorv::common::INT32);
    EXPECT_EQ(node.getValueInternal<int32_t>("kept"), 3);
}

TEST(QevNodeContainer, EntryManagement) {
    QevNodeContainer node;
    auto metadata = std::make_shared<MdBase<bool>>();
    // Asking with metadata creates a missing entry, and the metadata's value type decides the type
    // of the data point.
    auto created = node.getDataPointBase("flag", metadata);
    EXPECT_NE(std::dynamic_pointer_cast<QevDataPoint<bool>>(created), nullptr);
    EXPECT_EQ(node.getDataPointBase("flag", std::make_shared<MdBase<int32_t>>()), created);  // get, not replace
    EXPECT_EQ(node.getKeys(), std::vector<std::string>{"flag"});
    EXPECT_TRUE(node.removeDataPoint("flag"));
    EXPECT_FALSE(node.removeDataPoint("flag"));
    EXPECT_THROW(node.getDataPointBase("flag"), QevPathNotFound);
    // An entry can't exist without metadata, whether it is handed in ready made or is to be
    // created from a null pointer.
    EXPECT_THROW(node.setDataPointBase("bare", std::make_shared<QevDataPoint<bool>>()), QevConfigException);
    EXPECT_THROW(node.getDataPointBase("none", std::shared_ptr<QevDataPointMetadataBase>()), QevConfigException);
}

// The accessor generators on a small node class and a small metadata class.
class SampleNode : public QevNodeContainer {
    // Generates get_limit, set_limit and get_metadata_limit, which work on the entry of the
    // container.
    DECLARE_NODE_FIELD_METADATA(MdBase<int32_t>, limit)
    DECLARE_NODE_FIELD_METADATA(MdBase<std::vector<std::string>>, servers)
};

// A field without a default throws when read before it is set; one with a default gives that
// value, here 2.
class SampleMetadata : public MdBase<double> {
    DECLARE_METADATA_FIELD(int64_t, maxAge)
    DECLARE_METADATA_FIELD_DEFAULT(int32_t, width, 2)
};

TEST(QevConfigMacros, NodeFieldAccessors) {
    SampleNode node;
    // Reading an unset field gives the type's empty value but creates no entry, which is why
    // asking for its metadata still throws.
    EXPECT_EQ(node.get_limit(), 0);
    EXPECT_TRUE(node.get_servers().empty());
    EXPECT_THROW(node.get_metadata_limit(), QevPathNotFound);

    node.set_limit(5);
    EXPECT_EQ(node.get_limit(), 5);
    auto first = node.get_metadata_limit();
    node.set_limit(7);
    EXPECT_NE(node.get_metadata_limit(), first);  // a plain setter brings a fresh metadata

    auto checked = std::make_shared<MdBase<int32_t>>();
    // The upper limit is exclusive: 10 is refused and the field stays at 7, while 9 is accepted.
    checked->max_limit_ = 10;
    checked->setChecked(true);
    EXPECT_THROW(node.set_limit(10, checked), QevConfigLimitOutOfBoundsException);
    EXPECT_EQ(node.get_limit(), 7);
    // The setter also takes the metadata through a base class pointer, so a wrong value type shows
    // only at run time. SampleMetadata below describes double and is refused for the int32 field.
    node.set_limit(9, std::static_pointer_cast<QevDataPointMetadataBase>(checked));
    EXPECT_EQ(node.get_metadata_limit(), checked);

    EXPECT_THROW(node.set_limit(1, std::make_shared<SampleMetadata>()), std::bad_cast);  // wrong value type
    EXPECT_EQ(node.get_limit(), 9);
}

TEST(QevConfigMacros, MetadataFieldAccessors) {
    SampleMetadata metadata;
    EXPECT_THROW(metadata.get_maxAge(), QevPathNotFound);
    EXPECT_EQ(metadata.get_width(), 2);
    metadata.set_maxAge(10);
    metadata.set_width(4);
    EXPECT_EQ(metadata.get_maxAge(), 10);
    EXPECT_EQ(metadata.get_width(), 4);
}

}  // namespace
