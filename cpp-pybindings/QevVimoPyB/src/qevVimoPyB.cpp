// Module initialisation of QevVimoPyB, the vector classes, the bases of the data point and value
// classes and the utility class.
//
// Importing the module starts no thread and opens no connection. The interpreter version check is
// pybind11's: the module loads only into the Python version it was compiled for.

#include "qevVimoPyB.h"

#include <pybind11/stl_bind.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "QevVimoDataPointInfo.h"
#include "config/QevDataPointMetadataBase.h"
#include "interpreter.h"
#include "qevVimoDpValue.h"
#include "qevVimoTypedDataBase.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::pybind {
namespace {

using Uri = zorv::kesh::Uri;

// `module_local` confines each registration to this extension, so another pybind11 module in the
// process can bind the same `std::vector` type without a duplicate registration error at import.
// Elements are checked against the C++ type: appending 40000 to a `VectorINT16`, whose largest
// value is 32767, raises `TypeError`.
void bindVectorClasses(py::module_& m) {
    py::bind_vector<std::vector<std::string>>(m, "VectorSTRING", py::module_local(true));
    py::bind_vector<std::vector<int16_t>>(m, "VectorINT16", py::module_local(true));
    py::bind_vector<std::vector<int32_t>>(m, "VectorINT32", py::module_local(true));
    py::bind_vector<std::vector<int64_t>>(m, "VectorINT64", py::module_local(true));
    py::bind_vector<BinaryData>(m, "VectorBINARY", py::module_local(true));
    py::bind_vector<std::vector<double>>(m, "VectorDOUBLE", py::module_local(true));
    py::bind_vector<std::vector<float>>(m, "VectorSINGLE", py::module_local(true));
}

// Must run before any class that names one of these two as its base is bound, since pybind11
// rejects an unknown base type and the import would fail. Derived classes also need a
// `std::shared_ptr` holder, because pybind11 does not let a class with the default holder derive
// from one with another.
void bindBaseClasses(py::module_& m) {
    // No constructor is bound, so Python code cannot create this type itself and meets it only
    // through objects that C++ hands out. `get_type` and `set_quality` carry
    // `ReleaseInterpreterLock()`, `get_uri` does not; code reached by a call running without the
    // lock must not touch Python objects.
    py::class_<QevVimoTypedDataBase, std::shared_ptr<QevVimoTypedDataBase>>(
        m, "QevVimoTypedDataBase",
        "\nBase class of all data point classes; get_type tells the value type of the data point.\n\nBinds:\n"
        "    zorv::vimo::QevVimoTypedDataBase\n")
        .def("get_type", &QevVimoTypedDataBase::GetType, ReleaseInterpreterLock(),
             "\nType code of the data point's metadata.\n\nBinds:\n    virtual QevBasicDataType GetType() const\n\n"
             "Returns:\n    QevBasicDataType: the type code (a MATRIX2D code for a matrix data point)\n\nRaises:\n"
             "    QevVimoDpUndefinedException: the data point's configuration is gone\n")
        .def("set_quality", &QevVimoTypedDataBase::SetQuality, ReleaseInterpreterLock(), py::arg("quality"),
             "\nWrite the current value again with another quality.\n\nBinds:\n"
             "    virtual void SetQuality(QevVimoDpQuality quality)\n\nArguments:\n"
             "    quality: QevVimoDpQuality, the new quality\n\nReturns:\n    None\n\nRaises:\n"
             "    QevVimoWriteDisabledException: writing is switched off\n")
        .def("get_uri", &QevVimoTypedDataBase::GetUri,
             "\nURI of the data point.\n\nBinds:\n    Uri GetUri() const\n\nReturns:\n"
             "    QevConfigClientPyB.Uri: the URI\n");

    // The enumerations in the constructor's signature are registered earlier in the import, by
    // `bindEnumerations`. Unlike the class above, this one can be created from Python, and its
    // getters all keep the interpreter lock.
    py::class_<QevVimoDpValueBase, std::shared_ptr<QevVimoDpValueBase>>(
        m, "QevVimoDpValueBase", "\nBase class of all data point values.\n\nBinds:\n    zorv::vimo::QevVimoDpValueBase\n")
        .def(py::init([](Scalar<int64_t> timestamp, QevVimoDpQuality quality, QevBasicDataType type,
                         QevVimoDataLocation data_location, const std::string& data_location_key,
                         Scalar<int32_t> num_of_slices) {
            // The factory returns the same `std::shared_ptr` type as the class's holder, so
            // pybind11 adopts the pointer and C++ code can share ownership with the Python object.
            return std::make_shared<QevVimoDpValueBase>(timestamp, quality, type, data_location, data_location_key,
                                                        num_of_slices);
        }),
             py::arg("timestamp"), py::arg("quality"), py::arg("qev_type"), py::arg("data_location"),
             py::arg("data_location_key"), py::arg("num_of_slices"),
             "A value without a value: time stamp in nanoseconds since the Unix epoch, quality (QevVimoDpQuality), "
             "type code, data location, its key and the number of slices.")
        .def("get_quality", &QevVimoDpValueBase::GetQuality, "The quality (QevVimoDpQuality).")
        .def("get_timestamp", &QevVimoDpValueBase::GetTimestamp, "The time stamp, nanoseconds since the Unix epoch.")
        .def("get_type", &QevVimoDpValueBase::GetType, "The type code (QevBasicDataType).")
        .def("get_data_location", &QevVimoDpValueBase::GetDataLocation,
             "Where the value lives (QevVimoDataLocation: in the record, the object store or an external database).")
        .def("get_data_location_key", &QevVimoDpValueBase::GetDataLocationKey,
             "Key of the value where it lives outside the record (empty for a value in the record).")
        .def("get_number_of_slices", &QevVimoDpValueBase::GetNumberOfSlices,
             "Number of slices of a value kept in an external database.");
}

// Only static functions are bound and no constructor, so the Python class serves as a namespace.
// Where an argument is marked `none(false)`, passing `None` raises `TypeError` before the C++
// function is entered. The 36 characters of `new_uuid` are 32 hexadecimal digits and 4 hyphens.
void bindUtil(py::module_& m) {
    py::class_<QevVimoUtil>(m, "QevVimoUtil",
                            "\nUtility methods of the library; only those relevant in Python are bound.\n\nBinds:\n"
                            "    zorv::vimo::QevVimoUtil\n")
        .def_static("new_uuid", &QevVimoUtil::NewUUID,
                    "\nA new random identifier.\n\nBinds:\n    static std::string NewUUID()\n\nReturns:\n"
                    "    str: 36-character text form\n")
        .def_static("make_vimo_uri", &QevVimoUtil::MakeVimoUri, py::arg("uri"),
                    "\nCheck a data point URI and give its normal form.\n\nBinds:\n    static Uri MakeVimoUri(const Uri& uri)\n\n"
                    "Arguments:\n    uri: QevConfigClientPyB.Uri, the data point URI\n\nReturns:\n"
                    "    QevConfigClientPyB.Uri: the URI, lower-cased\n\nRaises:\n"
                    "    QevVimoInvalidUriException: the URI breaks a rule\n")
        .def_static("get_server_alias", &QevVimoUtil::GetServerAlias, py::arg("data_point_info").none(false),
                    "\nThe server alias of a data point configuration.\n\nBinds:\n"
                    "    static std::string GetServerAlias(QevVimoDataPointInfo& data_point_info)\n\nArguments:\n"
                    "    data_point_info: QevVimoDataPointInfo, the configuration\n\nReturns:\n"
                    "    str: the alias, empty when it has none\n")
        .def_static("save_or_update_metadata", &QevVimoUtil::SaveOrUpdateMetadata, ReleaseInterpreterLock(),
                    py::arg("definition").none(false),
                    "\nStore a metadata instance, updating one of the same name.\n\nBinds:\n"
                    "    static void SaveOrUpdateMetadata(QevDataPointMetadataBase& definition)\n\nArguments:\n"
                    "    definition: QevDataPointMetadataBase, the metadata\n\nReturns:\n    None\n\nRaises:\n"
                    "    QevVimoException: the configuration service failed, or the instance name is empty or holds "
                    "a blank or a control character (nothing is stored)\n");
}

}  // namespace
}  // namespace zorv::vimo::pybind

// The steps run in this order on first import. An exception from one of them ends the
// initialisation, and Python reports the import as failed.
PYBIND11_MODULE(QevVimoPyB, m) {
    using namespace zorv::vimo::pybind;
    // Provides the `Uri` class that functions bound below take and return. pybind11 finds it in
    // the registry shared between extensions; if this import fails, so does that of this module.
    py::module_::import("QevConfigClientPyB");
    bindVectorClasses(m);
    bindExceptions(m);
    // Comes before the classes whose signatures use enumerations such as `QevVimoDpQuality`, so
    // that their generated signatures show the Python names.
    bindEnumerations(m);
    bindMetadataClasses(m);
    bindSubscriptions(m);
    bindConfigClasses(m);
    bindVimoGlobal(m);
    bindTestSupport(m);
    // Time stamps count nanoseconds from the Unix epoch, so 0 also reads as 1970-01-01 00:00 UTC;
    // a value built with it returns 0 from `get_timestamp`.
    m.def("default_timestamp", []() -> int64_t { return 0; }, "The time stamp 0, for a value with none.");
    // A signature names a type by its Python class only when that class is bound already: each class
    // comes after the classes its functions take and return (the metadata statics, which take the
    // facade and return data points, last).
    bindBaseClasses(m);
    // Follows `bindBaseClasses`, which registers the bases that data point and value classes build
    // on.
    bindDataPointAndValueClasses(m);
    bindProviderClasses(m);
    bindDirectoryClasses(m);
    bindProviderFactory(m);
    bindQevVimo(m);
    bindPublisher(m);
    bindFactory(m);
    // Adds to classes that are already bound, once the types named in the signatures of these
    // functions exist in Python.
    defineMetadataStatics();
    bindUtil(m);
    // Placed after all binding steps: if one of them throws, neither the log bridge nor the exit
    // hook below has been set up, and there is nothing to undo. The hook is registered after it
    // because it stops this bridge. `atexit` runs hooks in reverse order of registration, so this
    // one runs ahead of those registered earlier, including the shutdown of `logging` if that was
    // imported by then.
    installLogBridge();
    // At exit, while the interpreter can still run them to their end: the calls under way (listener
    // calls, calls of the module without the interpreter lock) finish, later ones are refused or
    // their threads parked (interpreter.h), then the log lines still queued are handed to logging.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        // Has to precede `stopLogBridge()`: calls that finish while the gate closes may still
        // write log lines, and these must reach the queue before it is emptied for the last time.
        InterpreterGate::Get().Close(std::chrono::seconds(5));
        stopLogBridge();
    }));
}
