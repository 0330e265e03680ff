// The typed data point classes and value classes of the 19 value types.

#include "qevVimoPyB.h"

#include "qevVimoPyBindHelperMethods.h"

namespace zorv::vimo::pybind {

// Registers the Python classes of the typed values and the typed data points on the module passed
// in, one pair per value type. A first run of helper calls covers the values, a second the data
// points, and both name the same 19 C++ types, so a type added to one run needs its line in the
// other. Values go through three helpers, chosen by the shape of the type: scalar, string or
// container. pybind11 writes a method's signature text when the method is defined, so a type
// registered later than its first use would appear there under its C++ name.
void bindDataPointAndValueClasses(py::module_ m) {
    // The value classes first: read_value returns them.
    bindQevVimoDpValue<uint8_t>(m, "QevVimoDpValueUINT8", false);
    bindQevVimoDpValue<int8_t>(m, "QevVimoDpValueINT8", false);
    bindQevVimoDpValue<uint16_t>(m, "QevVimoDpValueUINT16", false);
    bindQevVimoDpValue<int16_t>(m, "QevVimoDpValueINT16", false);
    bindQevVimoDpValue<uint32_t>(m, "QevVimoDpValueUINT32", false);
    bindQevVimoDpValue<int32_t>(m, "QevVimoDpValueINT32", false);
    bindQevVimoDpValue<uint64_t>(m, "QevVimoDpValueUINT64", false);
    bindQevVimoDpValue<int64_t>(m, "QevVimoDpValueINT64", false);
    bindQevVimoDpValue<bool>(m, "QevVimoDpValueBOOLEAN", false);
    bindQevVimoDpValue<float>(m, "QevVimoDpValueSINGLE", false);
    bindQevVimoDpValue<double>(m, "QevVimoDpValueDOUBLE", false);
    // The string has a helper of its own without a template argument; its data point below goes
    // through the common template.
    bindQevVimoDpValueString(m, "QevVimoDpValueSTRING", false);
    // The template argument is the whole container, not its element: std::vector<float> for
    // VectorSINGLE.
    bindQevVimoDpValueVector<std::vector<std::string>>(m, "QevVimoDpValueVectorSTRING", false);
    bindQevVimoDpValueVector<std::vector<float>>(m, "QevVimoDpValueVectorSINGLE", false);
    bindQevVimoDpValueVector<std::vector<double>>(m, "QevVimoDpValueVectorDOUBLE", false);
    // Binary data shares the container helper, but its Python name carries no "Vector" part.
    bindQevVimoDpValueVector<BinaryData>(m, "QevVimoDpValueBINARY", false);
    bindQevVimoDpValueVector<std::vector<int16_t>>(m, "QevVimoDpValueVectorINT16", false);
    bindQevVimoDpValueVector<std::vector<int32_t>>(m, "QevVimoDpValueVectorINT32", false);
    bindQevVimoDpValueVector<std::vector<int64_t>>(m, "QevVimoDpValueVectorINT64", false);

    // One template serves every data point shape here, strings, arrays and binary data included.
    bindQevVimoDataPoint<uint8_t>(m, "QevVimoDataPointUINT8", false);
    bindQevVimoDataPoint<int8_t>(m, "QevVimoDataPointINT8", false);
    bindQevVimoDataPoint<uint16_t>(m, "QevVimoDataPointUINT16", false);
    bindQevVimoDataPoint<int16_t>(m, "QevVimoDataPointINT16", false);
    bindQevVimoDataPoint<uint32_t>(m, "QevVimoDataPointUINT32", false);
    bindQevVimoDataPoint<int32_t>(m, "QevVimoDataPointINT32", false);
    bindQevVimoDataPoint<uint64_t>(m, "QevVimoDataPointUINT64", false);
    bindQevVimoDataPoint<int64_t>(m, "QevVimoDataPointINT64", false);
    bindQevVimoDataPoint<bool>(m, "QevVimoDataPointBOOLEAN", false);
    bindQevVimoDataPoint<float>(m, "QevVimoDataPointSINGLE", false);
    bindQevVimoDataPoint<double>(m, "QevVimoDataPointDOUBLE", false);
    bindQevVimoDataPoint<std::string>(m, "QevVimoDataPointSTRING", false);
    bindQevVimoDataPoint<BinaryData>(m, "QevVimoDataPointBINARY", false);
    bindQevVimoDataPoint<std::vector<std::string>>(m, "QevVimoDataPointVectorSTRING", false);
    bindQevVimoDataPoint<std::vector<float>>(m, "QevVimoDataPointVectorSINGLE", false);
    bindQevVimoDataPoint<std::vector<double>>(m, "QevVimoDataPointVectorDOUBLE", false);
    bindQevVimoDataPoint<std::vector<int16_t>>(m, "QevVimoDataPointVectorINT16", false);
    bindQevVimoDataPoint<std::vector<int32_t>>(m, "QevVimoDataPointVectorINT32", false);
    bindQevVimoDataPoint<std::vector<int64_t>>(m, "QevVimoDataPointVectorINT64", false);
}

}  // namespace zorv::vimo::pybind
