// The start-up factory, the database facade with its type-generic and per-type operations, and the
// change publisher.
//
// Interpreter lock: start-up may join the subscription thread of providers it clears and starts a
// new one; facade operations take provider and data point locks and may run listeners (the
// in-memory provider calls them on the calling thread); publishing may do the same. All of them
// give the lock up for the library call. Only the facade's three switches and the factory's mode
// setter keep it.

#include "qevVimoPyB.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QevVimoConfigClass.h"
#include "qevVimo.h"
#include "qevVimoFactory.h"
#include "qevVimoPublisher.h"

namespace zorv::vimo::pybind {
namespace {

using Uri = zorv::kesh::Uri;
using Facade = py::class_<QevVimo, std::shared_ptr<QevVimo>>;

// "Raises:" lines shared by the facade's creations.
const char* const CREATE_RAISES =
    "Raises:\n"
    "    QevVimoWriteDisabledException: writing is switched off\n"
    "    QevVimoInvalidUriException: the URI breaks a rule\n"
    "    QevVimoUndefinedMetadataException: the metadata instance does not exist\n"
    "    QevVimoDpExistsException: the data point exists\n"
    "    QevVimoCyclicDependencyException: the metadata's formula refers back to the data point\n"
    "    QevVimoStorageError: the data source failed\n"
    "    QevVimoException: the configuration service did not answer in time\n";

// The "Raises:" line of the operations that take a metadata instance name.
const char* const NAME_RAISES =
    "    QevVimoException: the metadata instance name is empty or holds a blank or a control character\n";

// Ends with a line break so that a caller can append further "Raises:" entries, as the typed
// getters do for a wrong value type.
const char* const GET_RAISES =
    "Raises:\n"
    "    QevVimoInvalidUriException: the URI breaks a rule\n"
    "    QevVimoDpUndefinedException: the data point does not exist\n"
    "    QevVimoStorageError: the data source failed\n";

// --- Per-type families ------------------------------------------------------------------------------

template <class T>
void bindCreateAndGet(Facade& c, const std::string& suffix) {
    // An annotation for the def calls, which applies when Python calls the function. Registration
    // itself works on Python objects and needs the interpreter lock.
    const ReleaseInterpreterLock release;
    // The suffix becomes part of the Python name: "int16" gives create_data_point_int16. The name
    // and the text are temporaries that die at the end of this statement, which is enough because
    // pybind11 keeps its own copies. The lambda body runs without the interpreter lock, so code
    // added to it must not touch Python objects unless it takes the lock back.
    c.def(
        ("create_data_point_" + suffix).c_str(),
        [](QevVimo& self, const Uri& uri) { return SharedWithPython(self.CreateDataPoint<T>(uri)); }, release,
        py::arg("uri"),
        (std::string("\nCreate a data point with the default metadata instance of its value type.\n\nBinds:\n"
                     "    template <class T> std::shared_ptr<QevVimoDataPoint<T>> CreateDataPoint(const Uri& uri)\n\n"
                     "Arguments:\n    uri: QevConfigClientPyB.Uri, the new data point\n\nReturns:\n"
                     "    the data point class of the value type, holding the metadata's default value\n\n") +
         CREATE_RAISES)
            .c_str());
    // T fixes the value type that is expected: get_data_point_int32 on a data point of type DOUBLE
    // raises, whereas the untyped get_data_point accepts either. The extra entry continues the
    // list which GET_RAISES has opened.
    c.def(
        ("get_data_point_" + suffix).c_str(),
        [](const QevVimo& self, const Uri& uri) { return SharedWithPython(self.GetDataPoint<T>(uri)); }, release,
        py::arg("uri"),
        (std::string("\nGet an existing data point of this value type.\n\nBinds:\n"
                     "    template <class T> std::shared_ptr<QevVimoDataPoint<T>> GetDataPoint(const Uri& uri) const\n\n"
                     "Arguments:\n    uri: QevConfigClientPyB.Uri, the data point\n\nReturns:\n"
                     "    the data point class of the value type\n\n") +
         GET_RAISES + "    QevVimoException: the data point has another value type\n")
            .c_str());
}

// Registers get_data_points_ plus the suffix, the search with a lower and an upper limit. Both
// limits have the value type T, so the type is chosen by the Python name and not by the data_type
// argument.
template <class T>
void bindGetMany(Facade& c, const std::string& suffix) {
    // None of the four arguments has a default, so Python has to pass data_type as well to reach
    // the limits by position.
    c.def(
        ("get_data_points_" + suffix).c_str(),
        [](const QevVimo& self, const std::vector<Uri>& uris, QevBasicDataType data_type, const PyValue<T>& min_value,
           const PyValue<T>& max_value) {
            // The limits turn from PyValue<T> into T on this call. SharedWithPython takes the
            // whole list here, where the other lambdas of this family hand it a single data point.
            return SharedWithPython(self.GetDataPoints<T>(uris, data_type, min_value, max_value));
        },
        ReleaseInterpreterLock(), py::arg("uris"), py::arg("data_type"), py::arg("min_value"), py::arg("max_value"),
        "\nThe data points matching glob URIs whose current value is OK and lies between two limits.\n\nBinds:\n"
        "    template <class T> std::vector<std::shared_ptr<QevVimoDataPoint<T>>> GetDataPoints(const std::vector<Uri>& "
        "uris, QevBasicDataType data_type, T min_value, T max_value) const\n\nArguments:\n"
        "    uris: list of QevConfigClientPyB.Uri, glob patterns\n"
        "    data_type: QevBasicDataType, not consulted\n"
        "    min_value: the smallest value accepted\n    max_value: the largest value accepted\n\n"
        "Returns:\n    list of data points of the value type\n\nRaises:\n"
        "    QevVimoException: no URI given, or no directory provider registered\n"
        "    QevVimoInvalidUriException: a URI breaks a rule\n");
}

// Builds the per-type part of the facade: a create and a get function for all 19 value types, and
// the search by limits for 12 of them. The suffixes keep the Python names distinct, so no
// overloads arise and the order of the lines is free, unlike in bindCreateByValue.
void bindTypedFamilies(Facade& c) {
    // The template argument and the suffix are matched by hand only; a wrong pair compiles and
    // gives Python a function whose name promises another type.
    bindCreateAndGet<bool>(c, "boolean");
    bindCreateAndGet<int8_t>(c, "int8");
    bindCreateAndGet<uint8_t>(c, "uint8");
    bindCreateAndGet<int16_t>(c, "int16");
    bindCreateAndGet<uint16_t>(c, "uint16");
    bindCreateAndGet<int32_t>(c, "int32");
    bindCreateAndGet<uint32_t>(c, "uint32");
    bindCreateAndGet<int64_t>(c, "int64");
    bindCreateAndGet<uint64_t>(c, "uint64");
    bindCreateAndGet<std::string>(c, "string");
    bindCreateAndGet<float>(c, "single");
    bindCreateAndGet<double>(c, "double");
    bindCreateAndGet<BinaryData>(c, "binary");
    bindCreateAndGet<std::vector<int16_t>>(c, "vector_int16");
    bindCreateAndGet<std::vector<int32_t>>(c, "vector_int32");
    bindCreateAndGet<std::vector<int64_t>>(c, "vector_int64");
    bindCreateAndGet<std::vector<float>>(c, "vector_single");
    bindCreateAndGet<std::vector<double>>(c, "vector_double");
    bindCreateAndGet<std::vector<std::string>>(c, "vector_string");

    // Limits are offered for bool, the eight integer types, the two floating point types and
    // strings; arrays and binary data have no such search.
    bindGetMany<bool>(c, "boolean");
    bindGetMany<uint8_t>(c, "uint8");
    bindGetMany<int8_t>(c, "int8");
    bindGetMany<uint16_t>(c, "uint16");
    bindGetMany<int16_t>(c, "int16");
    bindGetMany<uint32_t>(c, "uint32");
    bindGetMany<int32_t>(c, "int32");
    bindGetMany<uint64_t>(c, "uint64");
    bindGetMany<int64_t>(c, "int64");
    bindGetMany<float>(c, "single");
    bindGetMany<double>(c, "double");
    bindGetMany<std::string>(c, "string");
}

// --- Creation by a first value ----------------------------------------------------------------------

std::string ByValueDoc(const std::string& what, const std::string& binds, const std::string& value_line) {
    // The pieces carry the indentation: value_line is placed behind four blanks, so it starts
    // without any, and each further line inside it must bring its own four. With "type INT64" as
    // what, the text begins "Create a data point of type INT64 with the default metadata
    // instance".
    return "\nCreate a data point of " + what +
           " with the default metadata instance of its type, then write the value.\n\nBinds:\n    " + binds +
           "\n\nArguments:\n    uri: QevConfigClientPyB.Uri, the new data point\n    " + value_line +
           "\n\nReturns:\n    the data point class of the value type\n\n" + CREATE_RAISES;
}

// Adds one overload of create_data_point_by_value for a single value of type T. The calls share
// one Python name, so pybind11 tries them in the order of registration and raises a TypeError when
// none accepts the arguments.
template <class T>
void bindByScalar(Facade& c, const std::string& what, const std::string& python_type) {
    // The keyword is "value" here and "values" in the array overloads, so a call that names its
    // argument can match only one of the two groups.
    c.def(
        "create_data_point_by_value",
        [](QevVimo& self, const Uri& uri, const PyValue<T>& value) {
            // T is given explicitly, so the type of the new data point follows from the overload
            // that matched and not from deduction on the PyValue wrapper.
            return SharedWithPython(self.CreateDataPointByValue<T>(uri, value));
        },
        ReleaseInterpreterLock(), py::arg("uri"), py::arg("value"),
        ByValueDoc(what, "template <class T> std::shared_ptr<QevVimoDataPoint<T>> CreateDataPointByValue(const Uri& uri, "
                         "const T& value)",
                   "value: " + python_type + ", the first value")
            .c_str());
}

// Gives the array and the matrix overloads one common text, which is why is_matrix is described
// even where the overload does not take it.
template <class E>
std::string ByVectorDoc(const std::string& vector_class) {
    // The last argument holds two argument lines; the second brings its own indentation, as
    // ByValueDoc expects.
    return ByValueDoc("an array of " + vector_class + " elements, or with is_matrix of a matrix",
                      "template <class E> std::shared_ptr<QevVimoDataPoint<std::vector<E>>> CreateDataPointByValue("
                      "const Uri& uri, const std::vector<E>& values, bool is_matrix)",
                      "values: " + vector_class +
                          ", the first value\n    is_matrix: bool, True for a matrix data point");
}

// Adds the overload with two arguments, for an array of E without a matrix flag.
template <class E>
void bindByVector(Facade& c, const std::string& vector_class) {
    // Two required arguments set this overload apart from the one with is_matrix: pybind11 matches
    // by the number of arguments before it looks at their types.
    c.def(
        "create_data_point_by_value",
        [](QevVimo& self, const Uri& uri, const std::vector<E>& values) {
            // The creation without a flag has a library function of its own; the overload with a
            // flag calls CreateDataPointByValue<E> instead.
            return SharedWithPython(self.CreateDataPointByVectorValue<E>(uri, values));
        },
        ReleaseInterpreterLock(), py::arg("uri"), py::arg("values"), ByVectorDoc<E>(vector_class).c_str());
}

// Adds the overload with three arguments, where the caller states whether the values form an array
// or a matrix.
template <class E>
void bindByVectorOrMatrix(Facade& c, const std::string& vector_class) {
    // is_matrix has no default. With one, a call with two arguments would fit this overload as
    // well as the one from bindByVector.
    c.def(
        "create_data_point_by_value",
        [](QevVimo& self, const Uri& uri, const std::vector<E>& values, Flag is_matrix) {
            // The flag goes to the library unchanged; passing False asks for an array, as the
            // two-argument overload does.
            return SharedWithPython(self.CreateDataPointByValue<E>(uri, values, is_matrix));
        },
        ReleaseInterpreterLock(), py::arg("uri"), py::arg("values"), py::arg("is_matrix"),
        ByVectorDoc<E>(vector_class).c_str());
}

// Registration order decides the type: a bool is BOOLEAN, any other int INT64, a float DOUBLE.
void bindCreateByValue(Facade& c) {
    // In Python, bool is a subclass of int, so True also counts as an int. BOOLEAN must therefore
    // be asked first; behind INT64, True could end up as the integer 1.
    bindByScalar<bool>(c, "type BOOLEAN", "bool");
    // INT64 stands before INT32 so that a plain int, such as 5, gets the wide type. With the two
    // lines swapped, INT32 would see it first. A caller who wants a certain width can use
    // create_data_point_int32 and write the value afterwards.
    bindByScalar<int64_t>(c, "type INT64", "int");
    bindByScalar<int32_t>(c, "type INT32", "int");
    // The floating point types follow the integers, so 5 is settled before it can be read as 5.0,
    // while 2.5 goes on to DOUBLE. DOUBLE comes before SINGLE to keep the full precision of a
    // Python float.
    bindByScalar<double>(c, "type DOUBLE", "float");
    bindByScalar<float>(c, "type SINGLE", "float");
    bindByScalar<std::string>(c, "type STRING", "str");
    // From here on the element type decides: each line belongs to a different vector class, such
    // as VectorDOUBLE for double.
    bindByVector<double>(c, "VectorDOUBLE");
    bindByVector<float>(c, "VectorSINGLE");
    bindByVector<std::string>(c, "VectorSTRING");
    bindByVector<int64_t>(c, "VectorINT64");
    bindByVector<int32_t>(c, "VectorINT32");
    bindByVector<int16_t>(c, "VectorINT16");
    // The same six element types again, now with the flag; the third argument keeps them apart
    // from the lines above.
    bindByVectorOrMatrix<double>(c, "VectorDOUBLE");
    bindByVectorOrMatrix<float>(c, "VectorSINGLE");
    bindByVectorOrMatrix<std::string>(c, "VectorSTRING");
    bindByVectorOrMatrix<int64_t>(c, "VectorINT64");
    bindByVectorOrMatrix<int32_t>(c, "VectorINT32");
    bindByVectorOrMatrix<int16_t>(c, "VectorINT16");
}

}  // namespace

// Binds the entry point of the library for Python. Its functions return the facade and the
// publisher, so the classes from bindQevVimo and bindPublisher must be registered by the time
// Python calls them; otherwise pybind11 cannot convert the result.
void bindFactory(py::module_ m) {
    using F = QevVimoFactory;
    // Passed to every function below except set_configurable_mode, which only sets the mode.
    const ReleaseInterpreterLock release;
    // No constructor is bound, so Python cannot create a factory object and uses the static
    // functions on the class itself.
    py::class_<F> factory(m, "QevVimoFactory",
                          "\nThe factory through which clients obtain the database facade and the change publisher.\n\n"
                          "Binds:\n    zorv::vimo::QevVimoFactory\n");
    // The factory class is the scope, which gives QevVimoFactory.ConfigurableMode in Python. It is
    // registered ahead of set_configurable_mode so that the signature of that function shows the
    // Python name.
    py::enum_<F::ConfigurableMode>(factory, "ConfigurableMode")
        .value("AUTOMATIC_CONFIGURABLE_MODE", F::AUTOMATIC_CONFIGURABLE_MODE)
        .value("USER_CONFIGURABLE_MODE", F::USER_CONFIGURABLE_MODE);
    // Start-up may wait for the subscription thread to end. If the caller kept the interpreter
    // lock meanwhile and that thread needed it for a Python listener, neither could go on. The
    // mode has to be set before the start-up it is meant for. none(false) makes pybind11 reject
    // None as configuration, so the library is not called with a null pointer.
    factory
        .def_static("get_instance", &F::GetInstance, release,
                    "\nThe database facade, starting the library on first use: reads the client configuration and, "
                    "in the automatic mode, registers the providers it names.\n\nBinds:\n"
                    "    static std::shared_ptr<QevVimo> GetInstance()\n\nReturns:\n    QevVimo: the cached facade\n\n"
                    "Raises:\n    QevVimoException: start-up failed, or the configuration service did not answer in "
                    "time\n")
        .def_static("get_instance_with_config", &F::GetInstanceWithConfig, release,
                    py::arg("configuration").none(false),
                    "\nThe database facade, starting the library on first use with the given client configuration "
                    "instead of the stored one.\n\nBinds:\n    static std::shared_ptr<QevVimo> GetInstanceWithConfig("
                    "ConfigurationPtr& configuration)\n\nArguments:\n"
                    "    configuration: QevVimoConfigClass, the client configuration\n\nReturns:\n"
                    "    QevVimo: the cached facade\n\nRaises:\n    QevVimoException: start-up failed\n")
        .def_static("get_publisher_instance", &F::GetPublisherInstance, release,
                    "\nThe change publisher, after making sure the library is started.\n\nBinds:\n"
                    "    static std::shared_ptr<QevVimoPublisher> GetPublisherInstance()\n\nReturns:\n"
                    "    QevVimoPublisher: the publisher\n\nRaises:\n    QevVimoException: start-up failed\n")
        .def_static("set_configurable_mode", &F::SetConfigurableMode, py::arg("mode"),
                    "\nChoose who registers the providers at the next start-up: the factory from the client "
                    "configuration (AUTOMATIC_CONFIGURABLE_MODE) or the program (USER_CONFIGURABLE_MODE).\n\nBinds:\n"
                    "    static void SetConfigurableMode(ConfigurableMode mode)\n\nArguments:\n"
                    "    mode: QevVimoFactory.ConfigurableMode, the mode\n\nReturns:\n    None\n")
        .def_static("reset_cache", &F::ResetCache, release,
                    "\nDrop the cached facade; the next get_instance builds a new one. Providers and settings "
                    "stay.\n\nBinds:\n    static void ResetCache()\n\nReturns:\n    None\n");
}

// Fills the facade class in stages: the static switches, the operations by URI, the untyped
// creation and lookup, then the overloads by value and the per-type families. All stages work on
// the same class object c.
void bindQevVimo(py::module_ m) {
    const ReleaseInterpreterLock release;
    // The Facade alias sets std::shared_ptr as holder, matching what the factory returns; with
    // pybind11's default holder, that shared pointer could not be handed over. No constructor is
    // bound, so the factory remains the only source of a facade in Python.
    Facade c(m, "QevVimo",
             "\nThe class for handling and manipulating data points; obtained through get_instance of "
             "QevVimoFactory.\n\nBinds:\n    zorv::vimo::QevVimo\n");
    // These switches are static: they act on the library as a whole, not on one facade object. The
    // setters go through lambdas so that their argument arrives as Flag before it becomes the bool
    // the library takes.
    c.def_static("is_write_enabled", &QevVimo::IsWriteEnabled,
                 "\nAre write operations enabled?\n\nBinds:\n    static bool IsWriteEnabled()\n\nReturns:\n"
                 "    bool: True when writing is switched on\n")
        .def_static("set_write_enabled", [](Flag enable) { QevVimo::SetWriteEnabled(enable); }, py::arg("enable"),
                    "\nSwitch write operations on or off (the configuration client's writing too).\n\nBinds:\n"
                    "    static void SetWriteEnabled(bool enable)\n\nArguments:\n"
                    "    enable: bool, True to allow writing\n\nReturns:\n    None\n")
        .def_static("set_check_formula_if_write_enabled",
                    [](Flag enable) { QevVimo::SetCheckFormulaIfWriteEnabled(enable); }, py::arg("enable"),
                    "\nSwitch the refusal of writes to data points with a formula on or off.\n\nBinds:\n"
                    "    static void SetCheckFormulaIfWriteEnabled(bool enable)\n\nArguments:\n"
                    "    enable: bool, True to check formulas\n\nReturns:\n    None\n");
    // Results that need no SharedWithPython are bound by member pointer. The interpreter lock is
    // given up for the library call alone; turning the map from GetChildren into a dict builds
    // Python objects and so happens with the lock held again.
    c.def("data_point_exists", &QevVimo::DataPointExists, release, py::arg("uri"),
          "\nWhether a data point is defined (one read attempt).\n\nBinds:\n"
          "    bool DataPointExists(const Uri& uri)\n\nArguments:\n"
          "    uri: QevConfigClientPyB.Uri, the data point\n\n"
          "Returns:\n    bool: True when it is defined\n\nRaises:\n"
          "    QevVimoInvalidUriException: the URI breaks a rule\n    QevVimoStorageError: the data source failed\n")
        .def("delete_data_point", &QevVimo::DeleteDataPoint, release, py::arg("uri"),
             "\nDelete a data point: its value wherever it lives, its record and its configuration; the deletion "
             "is announced to every process.\n\nBinds:\n    void DeleteDataPoint(const Uri& uri)\n\nArguments:\n"
             "    uri: QevConfigClientPyB.Uri, the data point\n\nReturns:\n    None\n\nRaises:\n"
             "    QevVimoWriteDisabledException: writing is switched off\n"
             "    QevVimoDpUndefinedException: the data point does not exist\n"
             "    QevVimoStorageError: the data source failed\n")
        .def("delete_data_point_hierarchy", &QevVimo::DeleteDataPointHierarchy, release, py::arg("uri"),
             "\nDelete every data point below a path.\n\nBinds:\n    size_t DeleteDataPointHierarchy(const Uri& uri)\n\n"
             "Arguments:\n    uri: QevConfigClientPyB.Uri, the path\n\nReturns:\n"
             "    int: the number of data points deleted\n\nRaises:\n"
             "    QevVimoWriteDisabledException: writing is switched off\n"
             "    QevVimoException: no directory provider registered\n")
        .def("get_children", &QevVimo::GetChildren, release, py::arg("uri"),
             "\nChildren of a path.\n\nBinds:\n    std::map<std::string, bool> GetChildren(const Uri& uri) const\n\n"
             "Arguments:\n    uri: QevConfigClientPyB.Uri, the path\n\nReturns:\n"
             "    dict: child URI text -> True for a data point, False for a hierarchy element\n\nRaises:\n"
             "    QevVimoException: no directory provider registered\n"
             "    QevVimoInvalidUriException: the URI breaks a rule\n");
    // Kept in a named string because two registrations below use the same text.
    const std::string get_doc = std::string(
                                    "\nGet an existing data point.\n\nBinds:\n    std::shared_ptr<QevVimoTypedDataBase> "
                                    "GetBasicDataPoint(const Uri& uri) const\n\nArguments:\n"
                                    "    uri: QevConfigClientPyB.Uri, the data point\n\nReturns:\n"
                                    "    the data point, as the data point class of its value type\n\n") +
                                GET_RAISES;
    // One lambda behind two Python names, get_basic_data_point and get_data_point, so both behave
    // alike.
    const auto get_basic = [](const QevVimo& self, const Uri& uri) {
        // The library returns a pointer to the common base class. For Python to receive the class
        // of the value type, the classes from bindDataPointAndValueClasses must be registered by
        // the time of the call.
        return SharedWithPython(self.GetBasicDataPoint(uri));
    };
    // Neither name carries a type suffix, so a data point of any value type is accepted; the
    // caller learns the type from the class of the result.
    c.def("get_basic_data_point", get_basic, release, py::arg("uri"), get_doc.c_str())
        .def("get_data_point", get_basic, release, py::arg("uri"), get_doc.c_str())
        .def(
            "get_data_points",
            [](const QevVimo& self, const std::vector<Uri>& uris) {
                // The overload without limits: the result may mix value types, and the current
                // value is not compared with anything, unlike in get_data_points_int32 and its
                // relatives.
                return SharedWithPython(self.GetDataPoints(uris));
            },
            release, py::arg("uris"),
            "\nThe data points matching glob URIs; data points that cannot be read are left out.\n\nBinds:\n"
            "    std::vector<std::shared_ptr<QevVimoTypedDataBase>> GetDataPoints(const std::vector<Uri>& uris) const\n\n"
            "Arguments:\n    uris: list of QevConfigClientPyB.Uri, glob patterns\n\nReturns:\n"
            "    list of data points, each as the data point class of its value type\n\nRaises:\n"
            "    QevVimoException: no directory provider registered\n")
        .def(
            "create_data_point",
            [](QevVimo& self, const Uri& uri, const std::string& meta_data_instance_name) {
                // Here the metadata instance decides the value type. The two other routes take it
                // from the function name, as in create_data_point_int32, or from the Python value,
                // as in create_data_point_by_value. The text joins CREATE_RAISES and NAME_RAISES
                // in this order, since only the first brings the "Raises:" heading.
                return SharedWithPython(self.CreateDataPoint(uri, meta_data_instance_name));
            },
            release, py::arg("uri"), py::arg("meta_data_instance_name"),
            (std::string("\nCreate a data point of the value type of a metadata instance.\n\nBinds:\n"
                         "    std::shared_ptr<QevVimoTypedDataBase> CreateDataPoint(const Uri& uri, "
                         "const std::string& meta_data_instance_name)\n\nArguments:\n"
                         "    uri: QevConfigClientPyB.Uri, the new data point\n"
                         "    meta_data_instance_name: str, the metadata instance\n\nReturns:\n"
                         "    the data point, as the data point class of its value type\n\n") +
             CREATE_RAISES + NAME_RAISES)
                .c_str());
    // The order of these two calls does not matter: no type suffix equals "by_value", so they add
    // different Python names.
    bindCreateByValue(c);
    bindTypedFamilies(c);
}

// Binds the two announcements a program makes after it has changed metadata or a data point
// configuration. Python gets the object from get_publisher_instance of the factory.
void bindPublisher(py::module_ m) {
    using P = QevVimoPublisher;
    // Publishing may run listeners on the calling thread, and other threads may be waiting for the
    // interpreter lock meanwhile, so both functions give it up.
    const ReleaseInterpreterLock release;
    // The shared_ptr holder matches the pointer that the factory returns. The methods are virtual
    // in C++, but no override class is registered and no constructor is bound, so a Python
    // subclass cannot stand in for the publisher.
    py::class_<P, std::shared_ptr<P>>(m, "QevVimoPublisher",
                                      "\nUsed to publish configuration and metadata changes.\n\nBinds:\n"
                                      "    zorv::vimo::QevVimoPublisher\n")
        .def("publish_metadata_change", &P::PublishMetaDataChange, release, py::arg("meta_data_instance_name"),
             (std::string("\nAnnounce a changed metadata instance.\n\nBinds:\n"
                          "    virtual void PublishMetaDataChange(const std::string& metaDataInstanceName)\n\n"
                          "Arguments:\n    meta_data_instance_name: str, the metadata instance\n\nReturns:\n"
                          "    None\n\nRaises:\n    QevVimoException: no publish/subscribe provider registered\n") +
              NAME_RAISES)
                 .c_str())
        .def("publish_configuration_change", &P::PublishConfigurationChange, release, py::arg("uri"),
             "\nAnnounce a changed data point configuration.\n\nBinds:\n"
             "    virtual void PublishConfigurationChange(const Uri& uri)\n\nArguments:\n"
             "    uri: QevConfigClientPyB.Uri, the configuration URI of the data point\n\nReturns:\n    None\n\n"
             "Raises:\n    QevVimoException: no publish/subscribe provider registered\n");
}

}  // namespace zorv::vimo::pybind
