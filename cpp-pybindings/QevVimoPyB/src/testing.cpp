// Submodule "test_support": functions that raise each quality-with-value exception with a fixed
// URI and value, so the exception classes can be exercised without a database.

#include "qevVimoPyB.h"

#include <memory>
#include <string>
#include <vector>

#include "qevVimoExceptions.h"
#include "qevVimoValueTypes.h"

namespace zorv::vimo::pybind {
namespace {

// The throwers below all pass this one URI, so exceptions of different value types differ in type
// and value only.
const char* const QUALITY_URI = "qev.vimo://testing/dp/quality";
const char* const QUALITY_DOC = "Raise the quality-with-value exception of the value type with a fixed URI and value.";

// Serves the numeric types. 100 fits each one bound below, the tightest being int8_t with its
// maximum of 127, so the cast keeps the value; a larger constant could change it there. A type
// that cannot be cast from int needs its own specialisation, declared before bindTestSupport first
// uses it.
template <class T>
[[noreturn]] void throw_dp_quality_with_value() {
    auto value = std::make_shared<T>(static_cast<T>(100));
    throw QEV_CREATE_EXCEPTION(QevVimoDpQualityWithValueException<T>, QUALITY_URI, value);
}

// The general template would compile for bool too, since casting 100 gives true; here the value is
// spelled out.
template <>
[[noreturn]] void throw_dp_quality_with_value<bool>() {
    auto value = std::make_shared<bool>(true);
    throw QEV_CREATE_EXCEPTION(QevVimoDpQualityWithValueException<bool>, QUALITY_URI, value);
}

// Needed because an int cannot be cast to std::string, so the general template would not compile
// for it.
template <>
[[noreturn]] void throw_dp_quality_with_value<std::string>() {
    auto value = std::make_shared<std::string>("This is dp value!");
    throw QEV_CREATE_EXCEPTION(QevVimoDpQualityWithValueException<std::string>, QUALITY_URI, value);
}

// T is the element type.
template <class T>
[[noreturn]] void throw_dp_quality_with_value_vector() {
    auto value = std::make_shared<std::vector<T>>();
    // Each element fits every numeric element type bound below and is exact in float and double.
    // The order is kept: for uint8_t the result is the five bytes 1, 2, 4, 8, 16.
    for (int element : {1, 2, 4, 8, 16}) value->push_back(static_cast<T>(element));
    throw QEV_CREATE_EXCEPTION(QevVimoDpQualityWithValueException<std::vector<T>>, QUALITY_URI, value);
}

// As with the single string, the cast from int would not compile, so the same five numbers are
// given as words.
template <>
[[noreturn]] void throw_dp_quality_with_value_vector<std::string>() {
    auto value = std::make_shared<std::vector<std::string>>();
    for (const char* element : {"one", "two", "four", "eight", "sixteen"}) value->push_back(element);
    throw QEV_CREATE_EXCEPTION(QevVimoDpQualityWithValueException<std::vector<std::string>>, QUALITY_URI, value);
}

}  // namespace

// Each function takes no arguments and never returns normally: pybind11 catches the C++ exception
// at the call boundary and turns it into a Python one.
void bindTestSupport(py::module_ m) {
    py::module_ t = m.def_submodule("test_support", "Binding test support methods");
    t.def("throw_dp_quality_with_value_boolean", &throw_dp_quality_with_value<bool>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_int32", &throw_dp_quality_with_value<int32_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_int8", &throw_dp_quality_with_value<int8_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_int16", &throw_dp_quality_with_value<int16_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_int64", &throw_dp_quality_with_value<int64_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_uint32", &throw_dp_quality_with_value<uint32_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_uint8", &throw_dp_quality_with_value<uint8_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_uint16", &throw_dp_quality_with_value<uint16_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_uint64", &throw_dp_quality_with_value<uint64_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_single", &throw_dp_quality_with_value<float>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_double", &throw_dp_quality_with_value<double>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_string", &throw_dp_quality_with_value<std::string>, QUALITY_DOC);
    // A vector of uint8_t goes by the name "binary", not "vector_uint8"; "uint8" above throws a
    // single number. No other unsigned type has a vector form here.
    t.def("throw_dp_quality_with_value_binary", &throw_dp_quality_with_value_vector<uint8_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_vector_int8", &throw_dp_quality_with_value_vector<int8_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_vector_int16", &throw_dp_quality_with_value_vector<int16_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_vector_int32", &throw_dp_quality_with_value_vector<int32_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_vector_int64", &throw_dp_quality_with_value_vector<int64_t>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_vector_single", &throw_dp_quality_with_value_vector<float>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_vector_double", &throw_dp_quality_with_value_vector<double>, QUALITY_DOC);
    t.def("throw_dp_quality_with_value_vector_string", &throw_dp_quality_with_value_vector<std::string>, QUALITY_DOC);
}

}  // namespace zorv::vimo::pybind
