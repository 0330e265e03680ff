/*
 * Sends nodes and metadata through their JSON and property tree forms and checks that nothing is
 * lost, and that bad input ends in a configuration error. One shared tuple, SAMPLES, drives the
 * main round trip: fillNode stores its elements under the keys e0, e1 and so on, and expectNode
 * looks them up in the copy by the same index. The other tests build their own input for metadata
 * details, non-finite numbers, damaged trees, nesting depth and invalid text. The last one sets
 * the masked display form against the stored form, which must keep real values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/MdBase.h"
#include "config/MdStringArray.h"
#include "config/QevConfigExceptions.h"
#include "config/QevNodeContainer.h"
#include "config/Serialization.h"

namespace {

using namespace zorv::config;
using namespace zorv::config::serialization;
using boost::property_tree::ptree;

// One sample of each of the 19 value types, with the values that a text form gets wrong most easily.
const auto SAMPLES = std::make_tuple(
    true, int8_t{0}, uint8_t{32}, int16_t{-300}, uint16_t{60000}, int32_t{-70000}, uint32_t{4000000000u},
    int64_t{std::numeric_limits<int64_t>::min()}, uint64_t{std::numeric_limits<uint64_t>::max()}, 0.1f, 1e-300,
    std::string("h\xc3\xa9llo \"quoted\"\n\t"), std::vector<int16_t>{1, -2}, std::vector<int32_t>{},
    std::vector<int64_t>{7}, std::vector<float>{1.5f, -0.25f}, std::vector<double>{0.1, 2.0 / 3.0},
    std::vector<std::string>{"", "a b", "x"}, BinaryData{0, 9, 10, 13, 32, 255});

std::string keyOf(std::size_t index) { return "e" + std::to_string(index); }

template <std::size_t... I>
void fillNode(QevNodeContainer& node, std::index_sequence<I...>) {
    (node.setValue<std::tuple_element_t<I, std::decay_t<decltype(SAMPLES)>>>(
         keyOf(I), std::get<I>(SAMPLES),
         std::make_shared<MdBase<std::tuple_element_t<I, std::decay_t<decltype(SAMPLES)>>>>()),
     ...);
}

template <std::size_t... I>
void expectNode(const QevNodeContainer& node, std::index_sequence<I...>) {
    // The type to expect is deduced from the sample itself. A failed ASSERT_NE leaves just this
    // lambda call, so the remaining samples are still checked.
    auto check = [&](auto index, const auto& expected) {
        using T = std::decay_t<decltype(expected)>;
        SCOPED_TRACE(keyOf(index));
        auto entry = std::dynamic_pointer_cast<const QevDataPoint<T>>(node.getDataPointBase(keyOf(index)));
        // Null means that the key is missing or that the entry came back with another value type:
        // the int16_t -300 read back as an int32_t would fail here, although the number is equal.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->getValue(), expected);
        EXPECT_NE(std::dynamic_pointer_cast<const MdBase<T>>(entry->getMetadata()), nullptr);
    };
    (check(std::integral_constant<std::size_t, I>{}, std::get<I>(SAMPLES)), ...);
}

// Taken from the tuple size, so it now runs from 0 to 18, and a sample added to SAMPLES is filled
// and checked without further changes.
constexpr auto SAMPLE_INDEXES = std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(SAMPLES)>>>();

TEST(Serialization, NodeRoundTripsThroughJsonWithEveryValueType) {
    QevNodeContainer node;
    node.setName("/vimo/sample");
    fillNode(node, SAMPLE_INDEXES);
    auto limits = std::make_shared<MdBase<double>>();
    // Checked metadata is enforced when a node is read back, so the value stored with it has to be
    // valid: 0.5 lies between -1 and 1 and is one of the allowed values.
    limits->setChecked(true);
    limits->min_limit_ = -1;
    limits->max_limit_ = 1;
    limits->allowed_values_ = {0.25, 0.5};
    limits->set_units("V");
    node.setValue<double>("limited", 0.5, limits);
    // The value is an ordinary string vector, but its metadata is of a derived class. The copy
    // must have an MdStringArray again, which the value type alone would not reveal.
    node.setValue<std::vector<std::string>>("uris", {"qev.vimo:///a"}, std::make_shared<MdStringArray>());

    auto copy = nodeFromJson(nodeToJson(node));
    EXPECT_EQ(copy->getClassName(), "QevNodeContainer");
    EXPECT_EQ(copy->getName(), "/vimo/sample");
    expectNode(*copy, SAMPLE_INDEXES);
    auto limited = std::dynamic_pointer_cast<const MdBase<double>>(copy->getDataPointBase("limited")->getMetadata());
    ASSERT_NE(limited, nullptr);
    EXPECT_TRUE(limited->isChecked());
    EXPECT_EQ(limited->min_limit_, -1);
    EXPECT_EQ(limited->allowed_values_, limits->allowed_values_);
    EXPECT_EQ(limited->get_units(), "V");
    EXPECT_NE(std::dynamic_pointer_cast<const MdStringArray>(copy->getDataPointBase("uris")->getMetadata()), nullptr);
    // Comparing the whole trees covers the fields that the single checks above leave out.
    EXPECT_EQ(copy->get_property_tree(), node.get_property_tree());
}

TEST(Serialization, MetadataRoundTripsCompletely) {
    MdBase<int8_t> metadata;
    metadata.setInstanceName("VimoInt8Std");
    metadata.setInstanceVersion(3);
    metadata.setChecked(true);
    metadata.min_limit_ = -100;
    metadata.max_limit_ = 100;
    metadata.default_value_ = 0;
    // Written as raw characters these would be NUL, tab, carriage return and space, which a text
    // form easily drops or escapes.
    metadata.allowed_values_ = {0, 9, 13, 32};
    metadata.setMaxSize(12);
    metadata.set_units("counts");
    metadata.getAdditionalData()->setValue<int64_t>("maxAge", 60);
    metadata.getAdditionalData()->setValue<std::string>("formula", "a+b");
    auto checked_attribute = std::make_shared<MdBase<int32_t>>();
    checked_attribute->setChecked(true);
    checked_attribute->max_limit_ = 50;
    // An additional attribute can have metadata of its own. The value 4 is within the limit of 50,
    // and the limit must survive one level further down than the outer metadata's fields.
    metadata.getAdditionalData()->setValue<int32_t>("size", 4, checked_attribute);

    std::string json = metadataToJson(metadata);
    EXPECT_EQ(json.find("\\u0000"), std::string::npos);  // 8-bit values are numbers, not characters
    auto copy = std::dynamic_pointer_cast<MdBase<int8_t>>(metadataFromJson(json));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getInstanceName(), "VimoInt8Std");
    EXPECT_EQ(copy->getInstanceVersion(), 3);
    EXPECT_EQ(copy->allowed_values_, metadata.allowed_values_);
    EXPECT_EQ(copy->getMaxSize(), 12u);
    EXPECT_EQ(copy->getAdditionalData()->getValueInternal<int64_t>("maxAge"), 60);
    auto size = copy->getAdditionalData()->getDataPointBase("size");
    // The attribute must return as int32_t, not just as an equal number of some other type.
    EXPECT_NE(std::dynamic_pointer_cast<QevDataPoint<int32_t>>(size), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<const MdBase<int32_t>>(size->getMetadata())->max_limit_, 50);
    EXPECT_EQ(copy->get_property_tree(), metadata.get_property_tree());
}

TEST(Serialization, NanAndInfinityRoundTrip) {
    MdBase<double> metadata;
    metadata.default_value_ = std::numeric_limits<double>::quiet_NaN();
    metadata.allowed_values_ = {std::numeric_limits<double>::infinity()};
    auto copy = std::dynamic_pointer_cast<MdBase<double>>(metadataFromJson(metadataToJson(metadata)));
    ASSERT_NE(copy, nullptr);
    // NaN is unequal to itself, so it needs isnan, and this test cannot compare whole trees of
    // values as numbers. Infinity equals itself and can be compared directly below.
    EXPECT_TRUE(std::isnan(copy->default_value_));
    EXPECT_EQ(copy->allowed_values_, metadata.allowed_values_);
}

TEST(Serialization, ClassNameAndTreeLevel) {
    QevNodeContainer node;
    node.setValue<int32_t>("n", 3, std::make_shared<MdBase<int32_t>>());
    SerializedNode serialized = serializeNode(node);
    EXPECT_EQ(serialized.class_name, "QevNodeContainer");
    // At this level the class name travels beside the tree. Only the tree goes through JSON here,
    // and the caller has to hand the name back for the node to be created.
    auto copy = deserializeNode(serialized.class_name, fromJson(toJson(serialized.tree)));
    EXPECT_EQ(copy->getValueInternal<int32_t>("n"), 3);
}

TEST(Serialization, FailuresAreConfigurationErrors) {
    EXPECT_THROW(deserializeNode("NoSuchNodeClass", ptree()), QevConfigException);
    // Text cut off in the middle of an object: the parser's syntax error must arrive as a
    // QevConfigException too.
    EXPECT_THROW(fromJson("{\"a\": "), QevConfigException);
    EXPECT_THROW(nodeFromJson("{\"node\": {}}"), QevConfigException);  // no class name

    QevNodeContainer node;
    node.setValue<int32_t>("n", 3, std::make_shared<MdBase<int32_t>>());
    // One valid tree is the starting point for three copies, each damaged in its own way, so a
    // failure can be traced to that change.
    ptree tree = node.get_property_tree();
    ptree without_metadata = tree;
    without_metadata.get_child("entries.n").erase("metadata");
    EXPECT_THROW(deserializeNode("QevNodeContainer", without_metadata), QevConfigException);

    // Reading validates each value against the metadata stored with it: the entry holds 3, the
    // limit becomes 2 and checking is switched on, so the out-of-bounds exception is expected.
    ptree rejected = tree;
    rejected.put("entries.n.metadata.checked", "true");
    rejected.put("entries.n.metadata.maxLimit", "2");
    EXPECT_THROW(deserializeNode("QevNodeContainer", rejected), QevConfigLimitOutOfBoundsException);

    ptree bad_class = tree;
    bad_class.put("entries.n.metadata.className", "NoSuchMetadataClass");
    EXPECT_THROW(deserializeNode("QevNodeContainer", bad_class), QevConfigException);
}

// Deep nesting is refused before the recursive parser sees it; brackets inside strings do not count.
TEST(Serialization, DocumentsNestedTooDeeplyAreRefused) {
    // Opening and closing parts are repeated separately, so an empty close yields an unterminated
    // document.
    auto nested = [](std::size_t levels, const char* open, const char* close, const std::string& inner) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += open;
        text += inner;
        for (std::size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    struct Case {
        std::string text;
        bool accepted;
    };
    // The limit is 512 levels, counting arrays and objects alike: 511 objects around an inner {}
    // make 512 and pass, 513 arrays do not. In the third case the brackets are string content, and
    // the escaped quote must not end the string, or the brace after it would count. The last case
    // is also malformed, yet has to be refused for its depth, which shows that the depth check
    // comes before parsing.
    const Case cases[] = {
        {nested(512, "[", "]", ""), true},
        {nested(511, "{\"a\":", "}", "{}"), true},
        {"{\"s\": \"" + std::string(100000, '[') + "\\\"{\"}", true},
        {nested(513, "[", "]", ""), false},
        {nested(200000, "{\"a\":", "}", "1"), false},
        {nested(200000, "[", "", ""), false},  // unterminated as well
    };
    for (const auto& c : cases) {
        // Some of these texts run to hundreds of thousands of characters, so the trace shows just
        // the beginning.
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.accepted) {
            EXPECT_NO_THROW(fromJson(c.text));
        } else {
            // EXPECT_THROW would not be enough, because a syntax error is a QevConfigException as
            // well. The message has to show that depth was the reason.
            try {
                fromJson(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const QevConfigException& e) {
                EXPECT_NE(std::string(e.what()).find("nested deeper than 512 levels"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(Serialization, TextsThatAreNotUtf8AreRefusedWithoutEchoingThem) {
    QevNodeContainer node;
    // The byte 0xff cannot occur in UTF-8, so the value cannot be written as JSON text.
    node.setValue<std::string>("largeStorageSecretKey", "secret\xff", std::make_shared<MdBase<std::string>>());
    try {
        nodeToJson(node);
        FAIL();
    } catch (const QevConfigException& e) {
        // The message must name the key, so that the entry can be found, but show nothing of the
        // value. The search is case-sensitive: lower-case "secret" matches the value and not the
        // "Secret" inside the key.
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("largeStorageSecretKey"), std::string::npos) << e.what();
    }
}

TEST(Serialization, DisplayFormMasksSecrets) {
    QevNodeContainer node;
    auto text = [] { return std::make_shared<MdBase<std::string>>(); };
    node.setValue<std::string>("largeStorageAccessKey", "ACCESS-1234", text());
    node.setValue<std::string>("largeStorageSecretKey", "SECRET-5678", text());
    node.setValue<std::string>("largeStorageBucketName", "bucket-9", text());
    node.setValue<std::string>("redisPassword", "REDIS-PW-1", text());
    node.setValue<std::string>("redisPasswordExternal", "REDIS-PW-2", text());

    std::string display = nodeToDisplayJson(node);
    // Masking must remove all four values and still leave the ordinary bucket name readable, so
    // the checks look for both absence and presence.
    for (const char* secret : {"ACCESS-1234", "SECRET-5678", "REDIS-PW-1", "REDIS-PW-2"})
        EXPECT_EQ(display.find(secret), std::string::npos) << secret;
    EXPECT_NE(display.find("bucket-9"), std::string::npos);
    EXPECT_NE(display.find("****"), std::string::npos);
    EXPECT_TRUE(isSecretKey("largeStorageAccessKey"));
    EXPECT_FALSE(isSecretKey("largeStorageBucketName"));
    // The stored form keeps the real values: the store must give them back.
    EXPECT_EQ(nodeFromJson(nodeToJson(node))->getValueInternal<std::string>("largeStorageSecretKey"), "SECRET-5678");
}

}  // namespace
