/*
 * Checks a single data point: its forms as property tree and as bytes, and the validation on its
 * way in. Values arrive through setValue, fromPtree or fromBinary, and a value that the metadata
 * refuses leaves the old one in place. Reading a tree is lenient about text that doesn't convert,
 * and readExactly tells afterwards whether anything was lost.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "config/MdBase.h"
#include "config/QevConfigExceptions.h"
#include "config/QevDataPoint.h"

namespace {

using namespace zorv::config;
using boost::property_tree::ptree;

// Reading a list adds to the present value instead of replacing it: "x" followed by "a" and "b"
// gives three elements. Callers who want just the tree's content need a fresh entry.
TEST(QevDataPoint, StringListTreeAppends) {
    QevDataPoint<std::vector<std::string>> source;
    source.setMetadata(std::make_shared<MdBase<std::vector<std::string>>>());
    source.setValue({"a", "b"});
    ptree tree = source.toPtree(0);  // max_length concerns single texts only
    const ptree& value = tree.get_child("value");
    ASSERT_EQ(value.size(), 2u);
    // Elements have empty keys, the form in which property_tree represents a JSON array.
    EXPECT_EQ(value.front().first, "");
    EXPECT_EQ(value.front().second.data(), "a");
    EXPECT_EQ(value.back().second.data(), "b");

    QevDataPoint<std::vector<std::string>> target;
    target.setMetadata(std::make_shared<MdBase<std::vector<std::string>>>());
    target.setValue({"x"});
    target.fromPtree(tree);
    EXPECT_EQ(target.getValue(), (std::vector<std::string>{"x", "a", "b"}));
}

TEST(QevDataPoint, TextLongerThanMaxLengthIsRefused) {
    QevDataPoint<std::string> entry(std::make_shared<MdBase<std::string>>());
    entry.setValue("abcd");
    try {
        entry.toPtree(3);
        FAIL();
    } catch (const StringRepresentationTooLong& e) {
        EXPECT_STREQ(e.what(), "String too long, save as binary");
    }
    // The limit is inclusive: four characters fit into a maximum of 4.
    EXPECT_EQ(entry.toPtree(4).get<std::string>("value"), "abcd");
}

TEST(QevDataPoint, ScalarTreeForms) {
    QevDataPoint<bool> flag;
    // Entries without metadata can be read from a tree, unlike setValue, which needs metadata.
    flag.fromPtree(flag.toPtree(0));
    EXPECT_EQ(flag.toPtree(0).get<std::string>("value"), "false");
    QevDataPoint<int32_t> number;
    ptree text;
    text.put("value", "abc");
    number.fromPtree(text);
    EXPECT_EQ(number.getValue(), 0);
    // A missing "value" is an error, whereas an unreadable one gives 0.
    EXPECT_THROW(number.fromPtree(ptree()), boost::property_tree::ptree_bad_path);
}

// What a hand-edited document may hold: the entry keeps what converts and tells whether all did.
TEST(QevDataPoint, ReadExactlyTellsWhetherTheTreeConverted) {
    auto tree = [](const std::string& data) {
        ptree t;
        t.put("value", data);
        return t;
    };
    QevDataPoint<int32_t> number;
    number.fromPtree(tree("abc"));
    EXPECT_FALSE(number.readExactly());
    // Blanks around the number are accepted, and the earlier failed reading doesn't stick to the
    // flag.
    number.fromPtree(tree(" 42 "));
    EXPECT_TRUE(number.readExactly());
    EXPECT_EQ(number.getValue(), 42);

    QevDataPoint<std::vector<std::string>> list;
    list.fromPtree(tree("0:host:1:SINGLE"));  // a text where the list belongs
    EXPECT_FALSE(list.readExactly());
    EXPECT_TRUE(list.getValue().empty());
    list.fromPtree(tree(""));  // the tree form of an empty list
    EXPECT_TRUE(list.readExactly());

    ptree listed;
    listed.put_child("value", ptree()).push_back({"", ptree("alice")});
    QevDataPoint<std::string> text;
    text.fromPtree(listed);  // a list where the text belongs
    EXPECT_FALSE(text.readExactly());
}

TEST(QevDataPoint, BinaryRoundTrip) {
    QevDataPoint<int32_t> entry;
    // The explicit length is needed because the bytes contain zeros, at which a plain C string
    // would end. The highest byte comes first: 1 * 256 + 2 = 258.
    const std::string bytes("\x00\x00\x01\x02", 4);
    entry.fromBinary(bytes);
    EXPECT_EQ(entry.getValue(), 258);
    EXPECT_EQ(entry.toBinary(), bytes);

    QevDataPoint<std::string> text;
    text.fromBinary(std::string("a\0b", 3));
    EXPECT_EQ(text.toBinary(), std::string("a\0b", 3));
}

TEST(QevDataPoint, ReadingValidatesAndKeepsTheOldValueOnFailure) {
    auto metadata = std::make_shared<MdBase<int32_t>>();
    metadata->min_limit_ = 0;
    metadata->max_limit_ = 10;
    metadata->setChecked(true);
    QevDataPoint<int32_t> entry(metadata);
    entry.setValue(5);

    ptree tree;
    tree.put("value", "11");
    EXPECT_THROW(entry.fromPtree(tree), QevConfigLimitOutOfBoundsException);
    // The last byte 0x0b is 11, so the binary way in must refuse the same value as the tree above.
    EXPECT_THROW(entry.fromBinary(std::string("\x00\x00\x00\x0b", 4)), QevConfigLimitOutOfBoundsException);
    EXPECT_THROW(entry.setValue(-1), QevConfigLimitOutOfBoundsException);
    EXPECT_EQ(entry.getValue(), 5);
}

TEST(QevDataPoint, SetValueNeedsMetadataOfItsType) {
    // Having no metadata raises the same bad_cast as having metadata of another value type.
    QevDataPoint<int32_t> bare;
    EXPECT_THROW(bare.setValue(1), std::bad_cast);
    QevDataPoint<int32_t> mismatched(std::make_shared<MdBase<int64_t>>());
    EXPECT_THROW(mismatched.setValue(1), std::bad_cast);
}

}  // namespace
