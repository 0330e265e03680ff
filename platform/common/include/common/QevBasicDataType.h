#pragma once
// The 24 basic data type codes. The numeric values are stored in every record and message.

#include <string>

namespace zorv::common {

enum QevBasicDataType : int {
    INT8 = 0,
    INT16 = 1,
    INT32 = 2,
    INT64 = 3,
    UINT8 = 4,
    UINT16 = 5,
    UINT32 = 6,
    UINT64 = 7,
    SINGLE = 8,
    DOUBLE = 9,
    BOOLEAN = 10,
    STRING = 11,
    VECTOR_INT16 = 12,
    VECTOR_INT32 = 13,
    VECTOR_INT64 = 14,
    VECTOR_SINGLE = 15,
    VECTOR_DOUBLE = 16,
    VECTOR_STRING = 17,
    MATRIX2D_INT16 = 18,
    MATRIX2D_INT32 = 19,
    MATRIX2D_INT64 = 20,
    MATRIX2D_SINGLE = 21,
    MATRIX2D_DOUBLE = 22,
    BINARY = 23,
};

constexpr int QEV_BASIC_DATA_TYPE_COUNT = 24;

// Text form of a code: the enumerator's name ("INT8" ... "BINARY").
// A value outside 0..23 raises std::invalid_argument.
std::string basicDataTypeToString(QevBasicDataType type);

// Code of a text form (exact, case-sensitive). An unknown text raises std::invalid_argument.
QevBasicDataType stringToBasicDataType(const std::string& text);

}  // namespace zorv::common
