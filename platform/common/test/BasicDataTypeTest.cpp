/*
 * Checks the conversions between codes and texts both ways: a round trip over the whole code
 * range, fixed pairs, and refused input.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/QevBasicDataType.h"

using namespace zorv::common;

TEST(QevBasicDataType, TextFormRoundTripsForEveryCode) {
    for (int code = 0; code < QEV_BASIC_DATA_TYPE_COUNT; ++code) {
        auto type = static_cast<QevBasicDataType>(code);
        EXPECT_EQ(stringToBasicDataType(basicDataTypeToString(type)), type) << code;
    }
    // Two swapped table names would still round-trip; these fixed pairs catch that.
    EXPECT_EQ(basicDataTypeToString(DOUBLE), "DOUBLE");
    EXPECT_EQ(basicDataTypeToString(MATRIX2D_SINGLE), "MATRIX2D_SINGLE");
    EXPECT_EQ(stringToBasicDataType("BINARY"), BINARY);
}

TEST(QevBasicDataType, RejectsUnknownCodesAndTexts) {
    // The nearest codes outside the range: 24 follows BINARY = 23, -1 precedes INT8 = 0.
    EXPECT_THROW(basicDataTypeToString(static_cast<QevBasicDataType>(24)), std::invalid_argument);
    EXPECT_THROW(basicDataTypeToString(static_cast<QevBasicDataType>(-1)), std::invalid_argument);
    EXPECT_THROW(stringToBasicDataType("double"), std::invalid_argument);
    EXPECT_THROW(stringToBasicDataType(""), std::invalid_argument);
}
