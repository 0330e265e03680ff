/*
 * Turns a data point whose type is known only at run time into the text fields of a dump line.
 * GetDataPointValue switches on the type code and picks a reader for the matching C++ type; the
 * readers narrow the pointer through Typed, read the value once and hand it to a renderer, several
 * of which come from DumpFormat. A mismatch of class or metadata raises, so a holder is returned
 * only for a value that was read.
 */
#include "DataPointValueHolder.h"

#include <string>
#include <utility>
#include <vector>

#include "DumpFormat.h"
#include "config/QevConfigExceptions.h"
#include "meta/MdVimoMatrix.h"
#include "qevVimoDataPoint.h"
#include "qevVimoExceptions.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::app {

using zorv::config::classes::meta::MdVimoMatrix;

// Inside the initialisers the names mean the parameters: the int64_t time stamp is converted here
// and the member keeps only its text.
DataPointValueHolder::DataPointValueHolder(zorv::kesh::Uri uri, QevVimoDpQuality quality, int64_t timestamp,
                                           std::string value)
    : uri(std::move(uri)),
      quality(quality),
      timestamp(QevVimoUtil::ToISO8601TimeUTC(timestamp)),
      value(std::move(value)) {}

namespace {

// The type code chose T, but the object's real class decides: the cast gives null when they
// disagree, and raising here keeps the readers from dereferencing it.
template <class T>
std::shared_ptr<QevVimoDataPoint<T>> Typed(const std::shared_ptr<QevVimoTypedDataBase>& data_point) {
    auto typed = std::dynamic_pointer_cast<QevVimoDataPoint<T>>(data_point);
    if (!typed)
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Data point type does not match for uri:" + data_point->GetUri().string());
    return typed;
}

// Reads a value of type T and renders it with `render(value)`.
template <class T, class Render>
DataPointValueHolder Read(const std::shared_ptr<QevVimoTypedDataBase>& data_point, Render render) {
    // Quality, time stamp and value are taken from the one object this read returned, so they
    // belong together.
    auto value = Typed<T>(data_point)->ReadValue(false);
    return DataPointValueHolder(data_point->GetUri(), value->GetQuality(), value->GetTimestamp(), render(value->GetValue()));
}

template <class T>
DataPointValueHolder ReadNumber(const std::shared_ptr<QevVimoTypedDataBase>& data_point) {
    return Read<T>(data_point, [](const T& value) {
        // One-byte integers are widened to int and so print as numbers: a uint8_t of 200 gives
        // 200. For float and double, std::to_string writes six decimals, so 0.5 gives 0.500000,
        // whereas vector elements are streamed and give 0.5.
        if constexpr (sizeof(T) == 1)
            return std::to_string(static_cast<int>(value));
        else
            return std::to_string(value);
    });
}

template <class E>
DataPointValueHolder ReadVector(const std::shared_ptr<QevVimoTypedDataBase>& data_point) {
    // Width 0 asks for one flat list without row brackets: 1, 2, 3 gives [1,2,3].
    return Read<std::vector<E>>(data_point, [](const std::vector<E>& values) { return ConvertValueToStr(values, 0); });
}

// The value of a matrix is a flat vector, so the row length has to come from the metadata. The
// metadata is checked before the read; with the wrong kind nothing is read.
template <class E>
DataPointValueHolder ReadMatrix(const std::shared_ptr<QevVimoTypedDataBase>& data_point) {
    auto typed = Typed<std::vector<E>>(data_point);
    auto metadata = std::dynamic_pointer_cast<MdVimoMatrix<E>>(typed->GetMetadata());
    if (!metadata) throw QEV_CREATE_EXCEPTION(QevVimoException, "Not correct meta data");
    auto value = typed->ReadValue(false);
    // Rows of two elements are the fallback when get_width raises QevPathNotFound: 1 to 6 then
    // gives [[1,2],[3,4],[5,6]]. Other exceptions from get_width pass through to the caller.
    size_t width = 2;
    try {
        width = static_cast<size_t>(metadata->get_width());
    } catch (const zorv::config::QevPathNotFound&) {
    }
    return DataPointValueHolder(data_point->GetUri(), value->GetQuality(), value->GetTimestamp(),
                                ConvertValueToStr(value->GetValue(), width));
}

}  // namespace

// Keep in step with the switch in GetDataPointValue: these three types have no case there and
// would end in its exception.
bool IsLeftOutOfDump(zorv::common::QevBasicDataType type) {
    using namespace zorv::common;
    return type == BOOLEAN || type == VECTOR_INT16 || type == MATRIX2D_INT16;
}

DataPointValueHolder GetDataPointValue(const std::shared_ptr<QevVimoTypedDataBase>& data_point) {
    using namespace zorv::common;
    const QevBasicDataType type = data_point->GetType();
    switch (type) {
        case INT8: return ReadNumber<int8_t>(data_point);
        case INT16: return ReadNumber<int16_t>(data_point);
        case INT32: return ReadNumber<int32_t>(data_point);
        case INT64: return ReadNumber<int64_t>(data_point);
        case UINT8: return ReadNumber<uint8_t>(data_point);
        case UINT16: return ReadNumber<uint16_t>(data_point);
        case UINT32: return ReadNumber<uint32_t>(data_point);
        case UINT64: return ReadNumber<uint64_t>(data_point);
        case SINGLE: return ReadNumber<float>(data_point);
        case DOUBLE: return ReadNumber<double>(data_point);
        case STRING: return Read<std::string>(data_point, [](const std::string& value) { return value; });
        case VECTOR_INT32: return ReadVector<int32_t>(data_point);
        case VECTOR_INT64: return ReadVector<int64_t>(data_point);
        case VECTOR_SINGLE: return ReadVector<float>(data_point);
        case VECTOR_DOUBLE: return ReadVector<double>(data_point);
        case VECTOR_STRING: return Read<std::vector<std::string>>(data_point, StringsToStr);
        case MATRIX2D_INT32: return ReadMatrix<int32_t>(data_point);
        case MATRIX2D_INT64: return ReadMatrix<int64_t>(data_point);
        case MATRIX2D_SINGLE: return ReadMatrix<float>(data_point);
        case MATRIX2D_DOUBLE: return ReadMatrix<double>(data_point);
        case BINARY: return Read<BinaryData>(data_point, BinaryToStr);
        default: break;
    }
    // A code outside the known types is reported by its number instead of a name.
    const std::string name = IsKnownType(type) ? basicDataTypeToString(type) : std::to_string(static_cast<int>(type));
    throw QEV_CREATE_EXCEPTION(QevVimoIllegalOperationException, "Data point type " + name + " is not supported");
}

}  // namespace zorv::vimo::app
