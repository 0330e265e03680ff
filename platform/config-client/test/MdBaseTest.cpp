/*
 * Checks the metadata template MdBase in three parts: validation of values, the property tree form
 * and the type codes. Validation looks at allowed values first and then at the range, or at the
 * length for texts, lists and binary data. The tree tests write metadata, read it into another
 * object and compare, with separate rules for values that are missing or don't convert. The type
 * tests tie C++ value types to codes and show that a type without a code can't be used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/MdBase.h"
#include "config/MdStringArray.h"
#include "config/QevConfigExceptions.h"

namespace {

using namespace zorv::config;
using boost::property_tree::ptree;

// The limits count only when checked is set, so passing false gives metadata that has limits but
// doesn't enforce them.
template <class T>
MdBase<T> limited(T min, T max, bool checked = true) {
    MdBase<T> metadata;
    metadata.min_limit_ = min;
    metadata.max_limit_ = max;
    metadata.setChecked(checked);
    return metadata;
}

// OutOfRange and TooLong arrive as the same exception class; the table test tells them apart by
// message and function name.
enum class Outcome { Pass, NotAllowed, OutOfRange, TooLong };

struct ValidationCase {
    std::string name;
    std::function<void()> validate;
    Outcome expected;
};

TEST(MdBaseValidation, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Combines both checks to show their order. 2.5 breaks both rules and must be reported as not
    // allowed; 2.0 is an allowed value but hits the exclusive upper limit, so it is reported as
    // out of range.
    MdBase<double> allowed123 = limited(0.0, 2.0);
    allowed123.allowed_values_ = {1, 2, 3};
    MdBase<bool> only_true;
    only_true.allowed_values_ = {true};
    MdBase<std::string> short_text;
    short_text.setMaxSize(3);
    MdBase<std::string> text_a;
    text_a.allowed_values_ = {"a"};
    MdBase<std::vector<int32_t>> three;
    three.setMaxSize(3);
    MdBase<BinaryData> two_bytes;
    two_bytes.setMaxSize(2);

    // The range is min <= value < max. The unsigned case matters because 4 - 5 wraps to a huge
    // number, so a check built on differences could go wrong. NaN passes the limits since each
    // comparison with it is false. An ordinary std::set lookup would for the same reason take NaN
    // as equal to an element, which the expected refusal rules out. For bool the limits are
    // ignored, even with min above max.
    const std::vector<ValidationCase> cases = {
        {"int below min", [] { limited<int32_t>(0, 10).validate(-1); }, Outcome::OutOfRange},
        {"int at max (exclusive)", [] { limited<int32_t>(0, 10).validate(10); }, Outcome::OutOfRange},
        {"int at min (inclusive)", [] { limited<int32_t>(0, 10).validate(0); }, Outcome::Pass},
        {"int just below max", [] { limited<int32_t>(0, 10).validate(9); }, Outcome::Pass},
        {"unchecked limits", [] { limited<int32_t>(0, 10, false).validate(-1); }, Outcome::Pass},
        {"unsigned arithmetic", [] { limited<uint32_t>(5, 10).validate(4); }, Outcome::OutOfRange},
        {"allowed values before range", [&] { allowed123.validate(2.5); }, Outcome::NotAllowed},
        {"allowed but out of range", [&] { allowed123.validate(2.0); }, Outcome::OutOfRange},
        {"NaN passes checked limits", [&] { limited(0.0, 10.0).validate(nan); }, Outcome::Pass},
        {"NaN passes checked float limits", [] { limited(0.0f, 10.0f).validate(std::nanf("")); }, Outcome::Pass},
        {"NaN unchecked", [&] { limited(0.0, 10.0, false).validate(nan); }, Outcome::Pass},
        {"NaN among allowed values", [&] { allowed123.validate(nan); }, Outcome::NotAllowed},
        {"bool not allowed", [&] { only_true.validate(false); }, Outcome::NotAllowed},
        {"bool has no range", [] { limited(true, false).validate(true); }, Outcome::Pass},
        {"text too long", [&] { short_text.validate("abcd"); }, Outcome::TooLong},
        {"text at maximum", [&] { short_text.validate("abc"); }, Outcome::Pass},
        {"text not allowed", [&] { text_a.validate("b"); }, Outcome::NotAllowed},
        {"vector at maximum", [&] { three.validate({1, 2, 3}); }, Outcome::Pass},
        {"vector too long", [&] { three.validate({1, 2, 3, 4}); }, Outcome::TooLong},
        {"binary too long", [&] { two_bytes.validate({1, 2, 3}); }, Outcome::TooLong},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.validate();
            // Reached only when nothing was thrown, so the case must have expected a pass.
            EXPECT_EQ(c.expected, Outcome::Pass);
        } catch (const QevConfigAllowedValuesException& e) {
            EXPECT_EQ(c.expected, Outcome::NotAllowed);
            EXPECT_STREQ(e.what(), "The value is not one of the allowed values");
            EXPECT_EQ(e.GetFunctionName(), "validateAllowedValues");
            EXPECT_EQ(e.GetFileName(), "mdBase");
        } catch (const QevConfigLimitOutOfBoundsException& e) {
            EXPECT_EQ(e.GetFileName(), "mdBase");
            // A case that expected NotAllowed or Pass but got this exception ends in the else
            // branch and fails there.
            if (c.expected == Outcome::OutOfRange) {
                EXPECT_STREQ(e.what(), "The value is outside the allowed range");
                EXPECT_EQ(e.GetFunctionName(), "validateLimits");
            } else {
                EXPECT_EQ(c.expected, Outcome::TooLong);
                // The same message serves texts and binary data, not only vectors.
                EXPECT_STREQ(e.what(), "The vector is longer than the maximum size");
                EXPECT_EQ(e.GetFunctionName(), "validateSizeVector");
            }
        }
    }
}

// Callers may catch the common base class for data limits, or the general configuration exception
// above it.
TEST(MdBaseValidation, ExceptionsAreDataLimitsConfigExceptions) {
    try {
        limited<int32_t>(0, 1).validate(5);
        FAIL();
    } catch (const QevConfigDataLimitsException& e) {
        EXPECT_NE(dynamic_cast<const QevConfigException*>(&e), nullptr);
    }
}

// The default maximum size must not get in the way of ordinary data: 10000 list entries and a text
// of 1048576 characters both pass.
TEST(MdBaseValidation, NewTextAndListMetadataAcceptLongValues) {
    std::vector<std::string> servers(10000, "0:host:6379:SINGLE");
    EXPECT_NO_THROW(MdBase<std::vector<std::string>>().validate(servers));
    EXPECT_NO_THROW(MdStringArray().validate(servers));
    EXPECT_NO_THROW(MdBase<std::string>().validate(std::string(1 << 20, 'x')));
}

// Collects only the top level names, in the order of the tree, so that a comparison covers their
// order too.
std::vector<std::string> keysOf(const ptree& tree) {
    std::vector<std::string> keys;
    for (const auto& child : tree) keys.push_back(child.first);
    return keys;
}

TEST(MdBaseTree, CheckedScalarForm) {
    MdBase<int32_t> metadata = limited<int32_t>(-5, 10);
    metadata.default_value_ = 7;
    // The set sorts the values, so the tree numbers them in ascending order: value0 is 1 and
    // value2 is 3, however they were entered.
    metadata.allowed_values_ = {3, 1, 2};
    ptree tree = metadata.get_property_tree();
    EXPECT_EQ(keysOf(tree), (std::vector<std::string>{"instanceName", "instanceVersion", "className", "typeName", "maxSize",
                                                      "units", "attributes", "defaultValue", "maxLimit", "minLimit",
                                                      "allowedValues", "checked"}));
    EXPECT_EQ(tree.get<std::string>("defaultValue"), "7");
    EXPECT_EQ(tree.get<std::string>("maxLimit"), "10");
    EXPECT_EQ(tree.get<std::string>("minLimit"), "-5");
    EXPECT_EQ(tree.get<std::string>("allowedValues.value0"), "1");
    EXPECT_EQ(tree.get<std::string>("allowedValues.value2"), "3");
    EXPECT_EQ(tree.get<std::string>("checked"), "true");
    EXPECT_EQ(tree.get<std::string>("className"), "MdBase");
    EXPECT_EQ(tree.get<std::string>("typeName"), "INT32");

    MdBase<int32_t> read;
    read.from_ptree(tree);
    EXPECT_EQ(read.default_value_, 7);
    EXPECT_EQ(read.allowed_values_, (std::set<int32_t>{1, 2, 3}));
    EXPECT_EQ(read.min_limit_, -5);
    EXPECT_EQ(read.max_limit_, 10);
    EXPECT_TRUE(read.isChecked());
    // Comparing trees includes the order of the children, so writing again must give the identical
    // document.
    EXPECT_EQ(read.get_property_tree(), tree);
}

// Leaving out "checked" is how the tree says that limits don't apply, so the limits themselves are
// left out as well.
TEST(MdBaseTree, UncheckedMetadataWritesNoLimits) {
    MdBase<double> metadata = limited(1.0, 2.0, false);
    ptree tree = metadata.get_property_tree();
    EXPECT_FALSE(tree.get_child_optional("maxLimit"));
    EXPECT_FALSE(tree.get_child_optional("minLimit"));
    EXPECT_FALSE(tree.get_child_optional("checked"));
    EXPECT_FALSE(tree.get_child_optional("allowedValues"));

    // Starts with the opposite state: the missing "checked" must switch checking off, while
    // min_limit_ keeps 3.0 and doesn't become 1.0.
    MdBase<double> read = limited(3.0, 4.0, true);
    read.from_ptree(tree);
    EXPECT_FALSE(read.isChecked());
    EXPECT_EQ(read.min_limit_, 3.0);  // missing limits stay
}

// The parts of a document are read with different strictness. A default that doesn't convert
// becomes 0 and even replaces the earlier 3, while an unreadable limit or allowed value throws.
TEST(MdBaseTree, ReadingRules) {
    ptree tree;
    tree.put("defaultValue", "abc");
    tree.put("allowedValues.value0", "4");
    tree.put("allowedValues.value1", "5");
    tree.put("allowedValues.value3", "9");  // after the first gap: not read
    MdBase<int16_t> metadata;
    metadata.default_value_ = 3;
    metadata.allowed_values_ = {1};
    metadata.from_ptree(tree);
    EXPECT_EQ(metadata.default_value_, 0);
    // Allowed values are added to those already present, so the 1 from before stays beside 4 and
    // 5.
    EXPECT_EQ(metadata.allowed_values_, (std::set<int16_t>{1, 4, 5}));

    ptree bad_limit;
    bad_limit.put("maxLimit", "ten");
    EXPECT_THROW(metadata.from_ptree(bad_limit), boost::property_tree::ptree_bad_data);
    ptree bad_allowed;
    bad_allowed.put("allowedValues.value0", "x");
    EXPECT_THROW(metadata.from_ptree(bad_allowed), boost::property_tree::ptree_bad_data);
}

// Streams treat eight bit integers as characters, and 9, 10, 13 and 32 are tab, line feed,
// carriage return and space, which would get lost as blanks. The tree must therefore hold decimal
// numbers.
TEST(MdBaseTree, EightBitValuesAreDecimal) {
    MdBase<int8_t> metadata = limited<int8_t>(-128, 127);
    metadata.allowed_values_ = {0, 9, 10, 13, 32};
    ptree tree = metadata.get_property_tree();
    EXPECT_EQ(tree.get<std::string>("defaultValue"), "0");
    EXPECT_EQ(tree.get<std::string>("minLimit"), "-128");
    EXPECT_EQ(tree.get<std::string>("allowedValues.value3"), "13");
    MdBase<int8_t> read;
    read.from_ptree(tree);
    EXPECT_EQ(read.allowed_values_, metadata.allowed_values_);
    EXPECT_EQ(read.min_limit_, -128);

    MdBase<uint8_t> unsigned_metadata;
    unsigned_metadata.default_value_ = 32;
    MdBase<uint8_t> unsigned_read;
    unsigned_read.from_ptree(unsigned_metadata.get_property_tree());
    EXPECT_EQ(unsigned_read.default_value_, 32);
}

TEST(MdBaseTree, ListsAndTextsRoundTrip) {
    MdBase<std::vector<std::string>> metadata;
    // Covers texts that easily suffer on the way: an empty one and one with blanks at both ends.
    // The allowed values include an empty list, which must stay apart from having no value.
    metadata.default_value_ = {"", " a ", "b"};
    metadata.allowed_values_ = {{"x"}, {}};
    metadata.setMaxSize(7);
    metadata.set_units("m/s");
    MdBase<std::vector<std::string>> read;
    read.from_ptree(metadata.get_property_tree());
    EXPECT_EQ(read.default_value_, metadata.default_value_);
    EXPECT_EQ(read.allowed_values_, metadata.allowed_values_);
    EXPECT_EQ(read.getMaxSize(), 7u);
    EXPECT_EQ(read.get_units(), "m/s");
}

// Three value types under one class name, to show that the name turns only a numeric vector into a
// matrix type; a vector of texts and a scalar keep their ordinary codes.
struct MatrixNamed : MdBase<std::vector<double>> {
    std::string getClassName() const override { return "SomeMatrix"; }
};
struct StringMatrixNamed : MdBase<std::vector<std::string>> {
    std::string getClassName() const override { return "SomeMatrix"; }
};
struct ScalarMatrixNamed : MdBase<double> {
    std::string getClassName() const override { return "SomeMatrix"; }
};

TEST(MdBaseType, CodesAndTheMatrixRule) {
    using namespace zorv::common;
    EXPECT_EQ(MdBase<std::vector<double>>().getType(), VECTOR_DOUBLE);
    EXPECT_EQ(MatrixNamed().getType(), MATRIX2D_DOUBLE);
    EXPECT_EQ(StringMatrixNamed().getType(), VECTOR_STRING);
    EXPECT_EQ(ScalarMatrixNamed().getType(), DOUBLE);
    EXPECT_EQ(MdBase<int8_t>().getType(), INT8);
    EXPECT_EQ(MdBase<BinaryData>().getType(), BINARY);
}

// The name is available without an object and is the text of the type code; note that float is
// called SINGLE.
TEST(MdBaseType, RegistrationClassNames) {
    EXPECT_EQ(MdBase<int8_t>::getRegistrationClassName(), "INT8");
    EXPECT_EQ(MdBase<uint64_t>::getRegistrationClassName(), "UINT64");
    EXPECT_EQ(MdBase<float>::getRegistrationClassName(), "SINGLE");
    EXPECT_EQ(MdBase<std::string>::getRegistrationClassName(), "STRING");
    EXPECT_EQ(MdBase<std::vector<int16_t>>::getRegistrationClassName(), "VECTOR_INT16");
    EXPECT_EQ(MdBase<std::vector<std::string>>::getRegistrationClassName(), "VECTOR_STRING");
    EXPECT_EQ(MdBase<BinaryData>::getRegistrationClassName(), "BINARY");
}

// The type code is looked up during construction, so an unsupported value type fails at once and
// not at its first use. The static name lookup refuses it as well.
TEST(MdBaseType, ATypeWithoutCodeCannotBeConstructed) {
    EXPECT_THROW(MdBase<std::vector<std::vector<double>>>(), QevUnknownDataTypeError);
    EXPECT_THROW(MdBase<std::vector<bool>>::getRegistrationClassName(), QevUnknownDataTypeError);
    try {
        MdBase<std::vector<int8_t>> metadata;
        FAIL();
    } catch (const QevUnknownDataTypeError& e) {
        // int8_t is an alias of signed char, and that is the name in the message. The search stops
        // before the closing bracket because an allocator argument may follow.
        EXPECT_NE(e.getTypeText().find("vector<signed char"), std::string::npos) << e.getTypeText();
    }
}

}  // namespace
