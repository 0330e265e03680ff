#pragma once
// The value type of each basic type code, written once: every place that builds or reads a value
// from a code dispatches through VisitValueType.
//   codes 0..10  -> the scalar types, 11 -> std::string,
//   12..16 and 18..22 -> std::vector of int16_t/int32_t/int64_t/float/double (a matrix is its flat
//   element vector), 17 -> std::vector<std::string>, 23 -> BinaryData.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/QevBasicDataType.h"

namespace zorv::vimo {

using zorv::common::QevBasicDataType;
using BinaryData = std::vector<uint8_t>;

template <class T>
struct TypeTag {
    using type = T;
};

// Scalars are held by value in values and exceptions; strings and vectors are owned on the heap.
template <class T>
struct IsOwnedValue : std::false_type {};
template <>
struct IsOwnedValue<std::string> : std::true_type {};
template <class E>
struct IsOwnedValue<std::vector<E>> : std::true_type {};

inline bool IsKnownType(QevBasicDataType code) {
    return static_cast<int>(code) >= 0 && static_cast<int>(code) < zorv::common::QEV_BASIC_DATA_TYPE_COUNT;
}

// The text of every refusal of a type code that no value type has (a damaged record or message,
// a metadata class of another version): "Storage for this type not supported: type code <n>".
inline std::string UnsupportedTypeText(QevBasicDataType code) {
    return "Storage for this type not supported: type code " + std::to_string(static_cast<int>(code));
}

// Calls f(TypeTag<T>{}) with the value type T of `code` and returns its result. Callers check
// IsKnownType first and raise their own text; an unknown code here is a programming error.
template <class F>
decltype(auto) VisitValueType(QevBasicDataType code, F&& f) {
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
    throw std::logic_error("VisitValueType: unknown type code " + std::to_string(static_cast<int>(code)));
}

}  // namespace zorv::vimo
