#pragma once
// The value types of configuration entries and metadata, and their basic data type codes.
//   codes 0..10 -> the scalar types, 11 -> std::string,
//   12..16 and 18..22 -> std::vector of int16_t/int32_t/int64_t/float/double (a matrix is its flat
//   element vector), 17 -> std::vector<std::string>, 23 -> BinaryData (std::vector<uint8_t>).
// Every other type (std::vector<bool>, std::vector<std::vector<double>>, ...) has no code.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/QevBasicDataType.h"

namespace zorv::config {

using zorv::common::QevBasicDataType;
using BinaryData = std::vector<uint8_t>;

template <class T>
struct TypeTag {
    using type = T;
};

// Code of a value type; `known` is false for types without one.
template <class T>
struct BasicTypeOf {
    static constexpr bool known = false;
};

#define QEV_CONFIG_BASIC_TYPE_OF(T, CODE)                                  \
    template <>                                                            \
    struct BasicTypeOf<T> {                                                \
        static constexpr bool known = true;                                \
        static constexpr QevBasicDataType code = zorv::common::CODE;       \
    };
QEV_CONFIG_BASIC_TYPE_OF(int8_t, INT8)
QEV_CONFIG_BASIC_TYPE_OF(int16_t, INT16)
QEV_CONFIG_BASIC_TYPE_OF(int32_t, INT32)
QEV_CONFIG_BASIC_TYPE_OF(int64_t, INT64)
QEV_CONFIG_BASIC_TYPE_OF(uint8_t, UINT8)
QEV_CONFIG_BASIC_TYPE_OF(uint16_t, UINT16)
QEV_CONFIG_BASIC_TYPE_OF(uint32_t, UINT32)
QEV_CONFIG_BASIC_TYPE_OF(uint64_t, UINT64)
QEV_CONFIG_BASIC_TYPE_OF(float, SINGLE)
QEV_CONFIG_BASIC_TYPE_OF(double, DOUBLE)
QEV_CONFIG_BASIC_TYPE_OF(bool, BOOLEAN)
QEV_CONFIG_BASIC_TYPE_OF(std::string, STRING)
QEV_CONFIG_BASIC_TYPE_OF(std::vector<int16_t>, VECTOR_INT16)
QEV_CONFIG_BASIC_TYPE_OF(std::vector<int32_t>, VECTOR_INT32)
QEV_CONFIG_BASIC_TYPE_OF(std::vector<int64_t>, VECTOR_INT64)
QEV_CONFIG_BASIC_TYPE_OF(std::vector<float>, VECTOR_SINGLE)
QEV_CONFIG_BASIC_TYPE_OF(std::vector<double>, VECTOR_DOUBLE)
QEV_CONFIG_BASIC_TYPE_OF(std::vector<std::string>, VECTOR_STRING)
QEV_CONFIG_BASIC_TYPE_OF(BinaryData, BINARY)
#undef QEV_CONFIG_BASIC_TYPE_OF

// Calls f(TypeTag<T>{}) with the value type of `code` and returns its result; a matrix code gives
// its flat vector type. A code outside 0..23 raises std::out_of_range (callers check first).
template <class F>
decltype(auto) visitBasicType(QevBasicDataType code, F&& f) {
    using namespace zorv::common;
    switch (code) {
        case INT8: return f(TypeTag<int8_t>{});
        case INT16: return f(TypeTag<int16_t>{});
        case INT32: return f(TypeTag<int32_t>{});
        case INT64: return f(TypeTag<int64_t>{});
        case UINT8: return f(TypeTag<uint8_t>{});
        case UINT16: return f(TypeTag<uint16_t>{});
        case UINT32: return f(TypeTag<uint32_t>{});
        case UINT64: return f(TypeTag<uint64_t>{});
        case SINGLE: return f(TypeTag<float>{});
        case DOUBLE: return f(TypeTag<double>{});
        case BOOLEAN: return f(TypeTag<bool>{});
        case STRING: return f(TypeTag<std::string>{});
        case VECTOR_INT16:
        case MATRIX2D_INT16: return f(TypeTag<std::vector<int16_t>>{});
        case VECTOR_INT32:
        case MATRIX2D_INT32: return f(TypeTag<std::vector<int32_t>>{});
        case VECTOR_INT64:
        case MATRIX2D_INT64: return f(TypeTag<std::vector<int64_t>>{});
        case VECTOR_SINGLE:
        case MATRIX2D_SINGLE: return f(TypeTag<std::vector<float>>{});
        case VECTOR_DOUBLE:
        case MATRIX2D_DOUBLE: return f(TypeTag<std::vector<double>>{});
        case VECTOR_STRING: return f(TypeTag<std::vector<std::string>>{});
        case BINARY: return f(TypeTag<BinaryData>{});
    }
    throw std::out_of_range("visitBasicType: unknown type code " + std::to_string(static_cast<int>(code)));
}

}  // namespace zorv::config

// The 19 value types that have a code (X-macro: X(type) per type).
#define QEV_CONFIG_FOR_EACH_VALUE_TYPE(X)                                                                         \
    X(bool) X(int8_t) X(uint8_t) X(int16_t) X(uint16_t) X(int32_t) X(uint32_t) X(int64_t) X(uint64_t) X(float)  \
    X(double) X(std::string) X(std::vector<int16_t>) X(std::vector<int32_t>) X(std::vector<int64_t>)              \
    X(std::vector<float>) X(std::vector<double>) X(std::vector<std::string>) X(std::vector<uint8_t>)

// The vectors of those 19 types that have no code: array metadata of such an element type exists
// as a class but raises QevUnknownDataTypeError when constructed.
#define QEV_CONFIG_FOR_EACH_UNCODED_VECTOR_TYPE(X)                                                          \
    X(std::vector<bool>) X(std::vector<int8_t>) X(std::vector<uint16_t>) X(std::vector<uint32_t>)          \
    X(std::vector<uint64_t>) X(std::vector<std::vector<int16_t>>) X(std::vector<std::vector<int32_t>>)     \
    X(std::vector<std::vector<int64_t>>) X(std::vector<std::vector<float>>)                                \
    X(std::vector<std::vector<double>>) X(std::vector<std::vector<std::string>>)                           \
    X(std::vector<std::vector<uint8_t>>)
