/*
 * Converts between type codes and their text forms through one name table, indexed by code one way
 * and searched the other, so both directions agree.
 */
#include "common/QevBasicDataType.h"

#include <stdexcept>

namespace zorv::common {
namespace {

// The position is the code: DOUBLE = 9 reads entry 9, so a reordered enumerator needs the same
// move here.
constexpr const char* kNames[QEV_BASIC_DATA_TYPE_COUNT] = {
    "INT8",          "INT16",         "INT32",          "INT64",          "UINT8",           "UINT16",
    "UINT32",        "UINT64",        "SINGLE",         "DOUBLE",         "BOOLEAN",         "STRING",
    "VECTOR_INT16",  "VECTOR_INT32",  "VECTOR_INT64",   "VECTOR_SINGLE",  "VECTOR_DOUBLE",   "VECTOR_STRING",
    "MATRIX2D_INT16", "MATRIX2D_INT32", "MATRIX2D_INT64", "MATRIX2D_SINGLE", "MATRIX2D_DOUBLE", "BINARY",
};

}  // namespace

std::string basicDataTypeToString(QevBasicDataType type) {
    int code = static_cast<int>(type);
    // A cast can put any int into the enum, so the range is checked before indexing.
    if (code < 0 || code >= QEV_BASIC_DATA_TYPE_COUNT)
        throw std::invalid_argument("Unknown basic data type code " + std::to_string(code));
    return kNames[code];
}

QevBasicDataType stringToBasicDataType(const std::string& text) {
    for (int code = 0; code < QEV_BASIC_DATA_TYPE_COUNT; ++code)
        if (text == kNames[code]) return static_cast<QevBasicDataType>(code);
    throw std::invalid_argument("Unknown basic data type " + text);
}

}  // namespace zorv::common
