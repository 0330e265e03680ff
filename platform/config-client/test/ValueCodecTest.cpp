/*
 * Fixes the three forms that the codec gives a value: scalar text, property tree children and
 * big-endian binary strings. Each form reports bad input in its own way: parseScalar returns an
 * empty optional, readTree returns false but keeps what it has read, and fromBinary throws
 * QevConfigException. Round trips are backed by checks of exact text and bytes, because matching
 * mistakes in writer and reader would cancel out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/QevConfigExceptions.h"
#include "config/ValueCodec.h"

namespace {

using namespace zorv::config;
using boost::property_tree::ptree;

TEST(ValueCodec, EightBitIntegersAreDecimalText) {
    // Raw characters would turn 0 into a NUL and 9..13 and 32 into blanks that read back wrong.
    for (int value : {0, 9, 10, 13, 32, -128, 127}) {
        std::string text = codec::formatScalar<int8_t>(static_cast<int8_t>(value));
        EXPECT_EQ(text, std::to_string(value));
        EXPECT_EQ(codec::parseScalar<int8_t>(text), static_cast<int8_t>(value)) << text;
    }
    EXPECT_EQ(codec::formatScalar<uint8_t>(255), "255");
    EXPECT_EQ(codec::parseScalar<uint8_t>("255"), uint8_t{255});
    // One past the range on either side: the result must be empty, not wrapped round to -128 or
    // 255.
    EXPECT_EQ(codec::parseScalar<int8_t>("128"), std::nullopt);
    EXPECT_EQ(codec::parseScalar<uint8_t>("-1"), std::nullopt);
}

TEST(ValueCodec, ParsingTable) {
    // Surrounding blanks and one leading plus are accepted. The whole text must form the number,
    // so "5.5" is refused for an integer and not read as 5.
    EXPECT_EQ(codec::parseScalar<int32_t>(" 42 "), 42);
    EXPECT_EQ(codec::parseScalar<int32_t>("+5"), 5);
    EXPECT_EQ(codec::parseScalar<int32_t>("+-5"), std::nullopt);
    EXPECT_EQ(codec::parseScalar<int32_t>("abc"), std::nullopt);
    EXPECT_EQ(codec::parseScalar<int32_t>("5.5"), std::nullopt);
    EXPECT_EQ(codec::parseScalar<int32_t>(""), std::nullopt);
    // This is 2^64 - 1, which does not fit a signed 64-bit integer, so parsing by way of int64_t
    // would fail here.
    EXPECT_EQ(codec::parseScalar<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(codec::parseScalar<bool>("true"), true);
    EXPECT_EQ(codec::parseScalar<bool>("0"), false);
    EXPECT_EQ(codec::parseScalar<bool>("yes"), std::nullopt);
    EXPECT_EQ(codec::formatScalar(true), "true");
}

TEST(ValueCodec, FloatingPointTextReadsBackExactly) {
    for (double value : {0.1, 2.0 / 3.0, 1e-300, -1e300, 123456789.123456789}) {
        // Compared without a tolerance: the text must have enough digits to identify the value, up
        // to 17 for a double and 9 for a float.
        EXPECT_EQ(codec::parseScalar<double>(codec::formatScalar(value)), value);
    }
    EXPECT_EQ(codec::parseScalar<float>(codec::formatScalar(0.1f)), 0.1f);
    EXPECT_TRUE(std::isnan(*codec::parseScalar<double>(codec::formatScalar(std::nan("")))));
    EXPECT_EQ(codec::parseScalar<double>(codec::formatScalar(-std::numeric_limits<double>::infinity())),
              -std::numeric_limits<double>::infinity());
}

TEST(ValueCodec, VectorsAreChildrenWithEmptyKeysAndNest) {
    ptree node;
    // The empty row in the middle must become a child without children. If it were skipped, the
    // size would be 2 and later rows would move up.
    codec::writeTree(node, std::vector<std::vector<int32_t>>{{1, 2}, {}, {3}});
    ASSERT_EQ(node.size(), 3u);
    for (const auto& child : node) EXPECT_EQ(child.first, "");
    EXPECT_EQ(node.front().second.back().second.data(), "2");

    // The target starts with a row of its own to show that readTree appends. A caller who wants
    // only the tree's content has to pass an empty vector.
    std::vector<std::vector<int32_t>> read{{9}};
    EXPECT_TRUE(codec::readTree(node, read));
    EXPECT_EQ(read, (std::vector<std::vector<int32_t>>{{9}, {1, 2}, {}, {3}}));

    ptree bad;
    codec::writeTree(bad, std::vector<std::string>{"7", "x"});
    std::vector<int32_t> numbers;
    EXPECT_FALSE(codec::readTree(bad, numbers));
    // The unreadable "x" still takes up a place, filled with 0, so the result must not be used
    // without looking at the return value.
    EXPECT_EQ(numbers, (std::vector<int32_t>{7, 0}));
}

TEST(ValueCodec, BinaryFormIsBigEndian) {
    EXPECT_EQ(codec::toBinary<int32_t>(0x01020304), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(codec::fromBinary<uint16_t>(std::string("\x01\x02", 2)), 0x0102);
    // Elements follow each other with no count in front: 1 is 00 01 and -1 is ff ff. The explicit
    // length is needed because the literal begins with a NUL.
    EXPECT_EQ(codec::toBinary(std::vector<int16_t>{1, -1}), std::string("\x00\x01\xff\xff", 4));
    char raw[] = {1, 2, 3, 4, 5, 6};
    // Reverses the bytes within each group of 2, in place, so 1 2 3 4 5 6 becomes 2 1 4 3 6 5.
    adjustHighEndian(raw, sizeof(raw), 2);
    EXPECT_EQ(std::string(raw, 6), std::string("\x02\x01\x04\x03\x06\x05", 6));
}

TEST(ValueCodec, BinaryRoundTripsOfEveryShape) {
    // The empty string and the embedded NUL come back only if lengths are stored; a terminator
    // would cut the second text to "a".
    std::vector<std::string> texts{"", std::string("a\0b", 3), "xyz"};
    EXPECT_EQ(codec::fromBinary<std::vector<std::string>>(codec::toBinary(texts)), texts);
    std::vector<std::vector<double>> nested{{0.5}, {}, {1e300, -2}};
    EXPECT_EQ(codec::fromBinary<std::vector<std::vector<double>>>(codec::toBinary(nested)), nested);
    // std::vector<bool> packs its elements and has no plain array behind it, so it cannot be
    // copied like the other vectors.
    std::vector<bool> flags{true, false, true};
    EXPECT_EQ(codec::fromBinary<std::vector<bool>>(codec::toBinary(flags)), flags);
    EXPECT_EQ(codec::fromBinary<double>(codec::toBinary(0.1)), 0.1);
}

TEST(ValueCodec, BinaryOfTheWrongLengthIsRefused) {
    EXPECT_THROW(codec::fromBinary<int32_t>(std::string(3, '\0')), QevConfigException);
    // Six bytes are one and a half int32_t elements; the remainder must not be dropped silently.
    EXPECT_THROW(codec::fromBinary<std::vector<int32_t>>(std::string(6, '\0')), QevConfigException);
    // A length prefix that promises more than is there.
    EXPECT_THROW(codec::fromBinary<std::vector<std::string>>(std::string("\0\0\0\x09""ab", 6)), QevConfigException);
}

}  // namespace
