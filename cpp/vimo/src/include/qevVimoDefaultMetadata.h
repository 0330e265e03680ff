#pragma once
// The value type tables of the facade: the type code of each value type (vectors as arrays or as
// matrices) and the name of the default metadata instance of each type. The default instances
// must exist in the configuration service; the library never creates them.

#include <cstdint>
#include <string>
#include <vector>

#include "error/CreateExceptionObject.h"
#include "qevVimoExceptions.h"
#include "qevVimoValueTypes.h"

namespace zorv::vimo {

namespace detail {

// One row per value type and shape: code and default metadata instance name. Only the rows below
// exist, so an unsupported combination (a matrix of strings or of bytes) does not compile.
template <class T, bool is_matrix>
struct ValueTypeRow;

#define QEV_VIMO_VALUE_TYPE_ROW(Type, is_matrix, Code, Name)               \
    template <>                                                             \
    struct ValueTypeRow<Type, is_matrix> {                                  \
        static constexpr QevBasicDataType code = zorv::common::Code;        \
        static const char* name() { return Name; }                          \
    }

QEV_VIMO_VALUE_TYPE_ROW(int8_t, false, INT8, "VimoInt8Std");
QEV_VIMO_VALUE_TYPE_ROW(int16_t, false, INT16, "VimoInt16Std");
QEV_VIMO_VALUE_TYPE_ROW(int32_t, false, INT32, "VimoInt32Std");
QEV_VIMO_VALUE_TYPE_ROW(int64_t, false, INT64, "VimoInt64Std");
QEV_VIMO_VALUE_TYPE_ROW(uint8_t, false, UINT8, "VimoUInt8Std");
QEV_VIMO_VALUE_TYPE_ROW(uint16_t, false, UINT16, "VimoUInt16Std");
QEV_VIMO_VALUE_TYPE_ROW(uint32_t, false, UINT32, "VimoUInt32Std");
QEV_VIMO_VALUE_TYPE_ROW(uint64_t, false, UINT64, "VimoUInt64Std");
QEV_VIMO_VALUE_TYPE_ROW(float, false, SINGLE, "VimoSingleStd");
QEV_VIMO_VALUE_TYPE_ROW(double, false, DOUBLE, "VimoDoubleStd");
QEV_VIMO_VALUE_TYPE_ROW(bool, false, BOOLEAN, "VimoBoolStd");
QEV_VIMO_VALUE_TYPE_ROW(std::string, false, STRING, "VimoStringStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<int16_t>, false, VECTOR_INT16, "VimoInt16ArrayStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<int32_t>, false, VECTOR_INT32, "VimoInt32ArrayStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<int64_t>, false, VECTOR_INT64, "VimoInt64ArrayStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<float>, false, VECTOR_SINGLE, "VimoFloatArrayStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<double>, false, VECTOR_DOUBLE, "VimoDoubleArrayStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<std::string>, false, VECTOR_STRING, "VimoStringArrayStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<int16_t>, true, MATRIX2D_INT16, "VimoInt16MatrixStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<int32_t>, true, MATRIX2D_INT32, "VimoInt32MatrixStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<int64_t>, true, MATRIX2D_INT64, "VimoInt64MatrixStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<float>, true, MATRIX2D_SINGLE, "VimoFloatMatrixStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<double>, true, MATRIX2D_DOUBLE, "VimoDoubleMatrixStd");
QEV_VIMO_VALUE_TYPE_ROW(std::vector<uint8_t>, false, BINARY, "VimoBinaryStd");

#undef QEV_VIMO_VALUE_TYPE_ROW

}  // namespace detail

// The type code of value type T; with is_matrix the MATRIX2D code of a numeric vector type.
template <class T, bool is_matrix = false>
QevBasicDataType GetQevBasicType() {
    return detail::ValueTypeRow<T, is_matrix>::code;
}

// The default metadata instance of value type T (vectors: the array instance). The pointer only
// selects the type and is never read.
template <class T>
std::string GetDefaultMetaDataInstanceName(const T* value) {
    return detail::ValueTypeRow<T, false>::name();
}

// The array or, with is_matrix, the matrix instance of element type T; the vector only selects the
// type. There is no matrix of strings.
template <class T, bool is_matrix>
std::string GetDefaultMetaDataInstanceNameForVector(const std::vector<T>& values) {
    if constexpr (is_matrix && std::is_same_v<T, std::string>) {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Matrix of strings not supported");
    } else {
        return detail::ValueTypeRow<std::vector<T>, is_matrix>::name();
    }
}

}  // namespace zorv::vimo
