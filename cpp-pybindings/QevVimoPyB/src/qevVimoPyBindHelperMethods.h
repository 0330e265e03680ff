/*
 * Turns the library's class templates into Python classes, one per value type, so that a DOUBLE
 * and a VECTOR_STRING data point become two classes with the same methods. A value from Python
 * arrives as PyValue<T>, goes through write_value into the library and comes back, read or heard
 * by a listener, as a QevVimoDpValue<T>, whose get_value converts it again. The metadata classes
 * build on one another: number, array, string and binary on MdVimo, matrix on array. pybind11
 * needs a base class bound before a class derived from it, so callers must keep that order for
 * each type.
 */
#pragma once
// Binding templates of the module: the typed data point class, the three kinds of value class
// and the six kinds of metadata class. Each creates one Python class in `scope`, registered
// globally unless `local`, with a std::shared_ptr holder; further class options are passed on.
//
// Interpreter lock: operations that take a library lock, run a listener or may wait on a thread
// give the lock up for the library call (ReleaseInterpreterLock); conversions happen with it held.
// A data point holds a Python listener through a share of its own (collectable.h), made before
// the lock is given up.

#include "qevVimoPyTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "collectable.h"
#include "config/MdBase.h"
#include "config/QevDataPointMetadataFactory.h"
#include "meta/MdVimo.h"
#include "meta/MdVimoArray.h"
#include "meta/MdVimoBinary.h"
#include "meta/MdVimoMatrix.h"
#include "meta/MdVimoNumber.h"
#include "meta/MdVimoString.h"
#include "qevVimo.h"
#include "qevVimoDataPoint.h"
#include "qevVimoDpValue.h"
#include "qevVimoTypedDataBase.h"
#include "qevVimoUtil.h"
#include "subscriptions.h"

namespace zorv::vimo::pybind {

// --- Data points --------------------------------------------------------------------------------

template <class T, class... Options>
void bindQevVimoDataPoint(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using DP = QevVimoDataPoint<T>;
    using Value = PyValue<T>;
    using Listener = std::shared_ptr<QevVimoDpSubscription<T>>;
    // Handed to the bindings whose whole body is library work. A lambda bound with it runs without
    // the interpreter lock and must not touch Python objects. read_value and subscribe go without
    // it, because they need the lock for a part of their work and give it up in a scope of their
    // own.
    const ReleaseInterpreterLock release;
    constexpr QevVimoDpQuality OK = QevVimoDpQuality::OK;
    const char* subscribe_doc =
        "Subscribe listener to notify on the data point change. Keep this data point object: its listeners are "
        "called only while it exists, so db.get_data_point_<type>(uri).subscribe(listener) without keeping the "
        "object delivers nothing (the listener object need not be kept). A handler may keep the data point: once "
        "the program keeps neither, Python's collector frees both and the listener hears nothing more. ";
    using Timestamp = Scalar<int64_t>;
    // The lock is given up for the read only: a text that is no UTF-8 is refused with it held.
    const auto read = [](DP& self, bool check_bad_quality) {
        // Declared outside the inner scope so that the value outlives it and is still there for
        // the check and the return, both done with the lock held again.
        std::shared_ptr<QevVimoDpValue<T>> value;
        {
            // If ReadValue throws, leaving this scope takes the lock back first, so the exception
            // is translated for Python with it held.
            const WithoutInterpreterLock released;
            value = self.ReadValue(check_bad_quality);
        }
        // Decoding creates Python objects, hence its place after the inner scope. For T other than
        // a text or a vector of texts the call compiles to nothing. A text that fails here raises
        // UnicodeDecodeError with the URI, and the caller gets no value object.
        RequireReadableText(self.GetUri().string(), value->GetValue());
        return value;
    };
    // Argument names, shared by the overloads.
    const py::arg value_arg("value"), timestamp_arg("timestamp"), quality_arg("quality"),
        publishing_arg("is_disable_publishing"), alias_arg("overriding_server_alias");
    // pybind11 tries the overloads of a name in the order defined here, first without converting
    // arguments, then with conversion. The write_value overloads differ in the number and types of
    // their arguments, so a new one must be checked against those of the same length: three
    // arguments already mean either a Flag or a quality in the last place.
    py::class_<DP, QevVimoTypedDataBase, std::shared_ptr<DP>>(scope, pyDataClassName.c_str(), py::module_local(local),
                                                              DataPointCollection<DP>(),
                                                              std::forward<Options>(options)...)
        .def(
            "read_value", [read](DP& self, Flag check_bad_quality) { return read(self, check_bad_quality); },
            py::arg("check_bad_quality"),
            "Read the current value. With check_bad_quality True a SUSPECT or BAD value raises the "
            "QevVimoDpQualityWithValueException of the value type, which carries it; with False it is returned.")
        .def("read_value", [read](DP& self) { return read(self, true); },
             "Read the current value; a SUSPECT or BAD value raises the QevVimoDpQualityWithValueException of the "
             "value type, which carries it.")
        .def(
            "write_value",
            [](DP& self, const Value& value) { self.WriteValue(value, QevVimoUtil::Now(), OK, false, nullptr, nullptr); },
            release, value_arg, "Write the value with quality OK and the current time stamp; announced.")
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp, Flag is_disable_publishing) {
                // The third argument is a switch here, a quality in a later overload. In the pass
                // without conversion a Flag takes only True or False (numpy's too), so a
                // QevVimoDpQuality does not match this overload there, although it is defined
                // first.
                self.WriteValue(value, timestamp, is_disable_publishing);
            },
            release, value_arg, timestamp_arg, publishing_arg,
            "Write the value with quality OK and the time stamp (nanoseconds since the Unix epoch, as "
            "time.time_ns()); announced unless is_disable_publishing.")
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp) {
                // The two null pointers mean that neither the server alias nor the size limit is
                // overridden; the longest overloads pass addresses in their place. The false
                // before them is is_disable_publishing, so the write is announced.
                self.WriteValue(value, timestamp, OK, false, nullptr, nullptr);
            },
            release, value_arg, timestamp_arg,
            "Write the value with quality OK and the time stamp (nanoseconds since the Unix epoch); announced.")
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp, QevVimoDpQuality quality,
               Flag is_disable_publishing) {
                self.WriteValue(value, timestamp, quality, is_disable_publishing, nullptr, nullptr);
            },
            release, value_arg, timestamp_arg, quality_arg, publishing_arg,
            "Write the value with the time stamp (nanoseconds since the Unix epoch) and the quality "
            "(QevVimoDpQuality); announced unless is_disable_publishing.")
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp, QevVimoDpQuality quality) {
                self.WriteValue(value, timestamp, quality, false, nullptr, nullptr);
            },
            release, value_arg, timestamp_arg, quality_arg,
            "Write the value with the time stamp (nanoseconds since the Unix epoch) and the quality "
            "(QevVimoDpQuality); announced.")
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp, QevVimoDpQuality quality, Flag is_disable_publishing,
               const std::string& overriding_server_alias) {
                // The address is passed even when the alias is empty, which keeps two cases apart:
                // a null pointer leaves the configured database in force, a pointer to an empty
                // string selects the default store. The string belongs to the converted arguments
                // and lives until the call returns.
                self.WriteValue(value, timestamp, quality, is_disable_publishing, &overriding_server_alias, nullptr);
            },
            release, value_arg, timestamp_arg, quality_arg, publishing_arg, alias_arg,
            "Write the value as with quality and is_disable_publishing, into the external database of "
            "overriding_server_alias instead of the configured one (an empty alias: the default store).")
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp, QevVimoDpQuality quality, Flag is_disable_publishing,
               const std::string& overriding_server_alias, Scalar<uint64_t> overriding_value_size_limit_hdfs) {
                // WriteValue takes the limit by pointer, so the checked number is first turned
                // into a size_t with an address. An explicit 0 arrives as a pointer to 0 (no
                // limit), which differs from the null pointer of the shorter overloads (the
                // configured size). A negative int never gets here: the Scalar conversion raises
                // OverflowError.
                const size_t limit = overriding_value_size_limit_hdfs;
                self.WriteValue(value, timestamp, quality, is_disable_publishing, &overriding_server_alias, &limit);
            },
            release, value_arg, timestamp_arg, quality_arg, publishing_arg, alias_arg,
            py::arg("overriding_value_size_limit_hdfs"),
            "Write the value as with overriding_server_alias, overriding_value_size_limit_hdfs (bytes, 0: no "
            "limit) replacing the configured size above which values go to the object store.")
        .def("get_metadata", &DP::GetMetadata, release, "The data point's metadata (read once, then cached).")
        .def("set_metadata", &DP::SetMetadata, release, py::arg("meta_data_instance_name"),
             "Give the data point the latest version of another metadata instance of the same value type, and "
             "announce it. A name that is empty or holds a blank or a control character raises QevVimoException.")
        .def("set_quality", &DP::SetQuality, release, quality_arg,
             "Write the current value again with this quality (QevVimoDpQuality) and the current time stamp.")
        .def("get_type", &DP::GetType, release,
             "Type code of the data point's metadata (a MATRIX2D code for a matrix data point).")
        .def(
            "subscribe",
            [](DP& self, const Listener& listener, Flag answer_immediately) {
                // Made while the interpreter lock is still held, and declared outside the try
                // block, so that it is also dropped with the lock held, whether Subscribe returns
                // or throws.
                const Listener share = ShareWithDataPoint(&self, listener);
                // A failing immediate answer is the caller's error, raised as the handler raised it.
                const ListenerErrorsToCaller to_caller(listener.get());
                // The released scope lies inside the try block on purpose: unwinding destroys it
                // before the handler starts, so the catch block runs with the interpreter lock
                // held and may raise a Python exception.
                try {
                    const WithoutInterpreterLock released;
                    self.Subscribe(share, answer_immediately);
                } catch (...) {
                    // Throws the handler's own exception if one was kept during the immediate
                    // answer. If it returns, the failure came from the library itself, and the
                    // plain throw below passes that on unchanged.
                    to_caller.RethrowKept();
                    throw;
                }
            },
            py::arg("listener").none(false), py::arg("answer_immediately"),
            (std::string(subscribe_doc) +
             "Parameter answer_immediately must be specified. When the listener's new_value raises in that "
             "immediate answer, the caller gets that exception itself, with its traceback, and the listener is "
             "not subscribed")
                .c_str())
        .def(
            "subscribe",
            [](DP& self, const Listener& listener) {
                // No immediate answer is asked for in this overload, so it needs no
                // ListenerErrorsToCaller. Locals are destroyed in reverse order: the lock is taken
                // back first, then this share is dropped. Swapping the two declarations would drop
                // it without the lock.
                const Listener share = ShareWithDataPoint(&self, listener);
                const WithoutInterpreterLock released;
                self.Subscribe(share, false);
            },
            py::arg("listener").none(false),
            (std::string(subscribe_doc) + "Default value assumed for answer_immediately parameter").c_str())
        .def("unsubscribe", &DP::Unsubscribe, release, py::arg("listener").none(false),
             "Unsubscribe previusly subscribed listener");
}

// --- Values -------------------------------------------------------------------------------------

// Docstring of the value constructors: quality before time stamp, unlike write_value.
inline const char* const VALUE_INIT_DOC =
    "A value object holding what it is given, as listeners receive them (nothing is stored): quality "
    "(QevVimoDpQuality), then the time stamp in nanoseconds since the Unix epoch.";

// The plain kind of value class, for a T that crosses by itself, such as a bool or a number. Texts
// and vectors have templates of their own below, because their get_value must decode or copy.
template <class T, class... Options>
void bindQevVimoDpValue(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using V = QevVimoDpValue<T>;
    // QevVimoDpValueBase must be bound already, else pybind11 refuses the class at import. Only
    // the constructor and get_value are added here; whatever the base class binds is inherited.
    py::class_<V, QevVimoDpValueBase, std::shared_ptr<V>>(scope, pyDataClassName.c_str(), py::module_local(local),
                                                          std::forward<Options>(options)...)
        .def(py::init([](const PyValue<T>& value, QevVimoDpQuality quality, Scalar<int64_t> timestamp,
                         QevBasicDataType type, QevVimoDataLocation data_location, Scalar<int32_t> num_of_slices) {
            // The Scalar arguments turn into plain numbers here, having been checked during
            // conversion: a timestamp of 2**63 is one above the largest INT64 and raises
            // OverflowError before this line runs.
            return std::make_shared<V>(value, quality, timestamp, type, data_location, num_of_slices);
        }),
             py::arg("value"), py::arg("quality"), py::arg("timestamp"), py::arg("qev_type"), py::arg("data_location"),
             py::arg("num_of_slices"), VALUE_INIT_DOC)
        .def("get_value", [](const V& self) { return self.GetValue(); }, "The value.");
}

// The text kind differs from the plain one in two ways: its constructor takes a data_location_key
// as well, placed before num_of_slices, and its get_value can fail, since the stored bytes need
// not be UTF-8.
template <class... Options>
void bindQevVimoDpValueString(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using V = QevVimoDpValue<std::string>;
    py::class_<V, QevVimoDpValueBase, std::shared_ptr<V>>(scope, pyDataClassName.c_str(), py::module_local(local),
                                                          std::forward<Options>(options)...)
        .def(py::init([](const Text& value, QevVimoDpQuality quality, Scalar<int64_t> timestamp, QevBasicDataType type,
                         QevVimoDataLocation data_location, const std::string& data_location_key,
                         Scalar<int32_t> num_of_slices) {
            return std::make_shared<V>(value, quality, timestamp, type, data_location, data_location_key,
                                       num_of_slices);
        }),
             py::arg("value"), py::arg("quality"), py::arg("timestamp"), py::arg("qev_type"), py::arg("data_location"),
             py::arg("data_location_key"), py::arg("num_of_slices"), VALUE_INIT_DOC)
        .def(
            "get_value",
            [](const V& self) {
                // Goes first so that a value handed to a listener fails with an error naming its
                // data point. A value built in Python is no HeardValue, passes here unchecked, and
                // is decoded by the next line, whose error names no data point.
                RequireReadableHeardText(self);
                return DecodeText(self.GetValue());
            },
            "The value; a text that is no UTF-8 raises UnicodeDecodeError.");
}

// The vector is shared by every holder of the value object: clear and insert_value keep the
// interpreter lock, which serialises them with every other Python access to it.
template <class T, class... Options>
void bindQevVimoDpValueVector(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using V = QevVimoDpValue<T>;
    using Element = typename T::value_type;
    // PyValue<Element> checks a single element as a data point's value is checked: for a vector of
    // int16_t, insert_value(40000) raises OverflowError with "int out of the range of INT16
    // (-32768 to 32767)" and the vector stays as it was.
    py::class_<V, QevVimoDpValueBase, std::shared_ptr<V>>(scope, pyDataClassName.c_str(), py::module_local(local),
                                                          std::forward<Options>(options)...)
        .def(py::init([](const ListValue<T>& value, QevVimoDpQuality quality, Scalar<int64_t> timestamp,
                         QevBasicDataType type, QevVimoDataLocation data_location, Scalar<int32_t> num_of_slices) {
            // ListValue<T> derives from T, so it is passed on as the vector itself. It is needed
            // in the signature because the vector types are opaque: a bare T would accept the
            // bound vector class and refuse a Python list.
            return std::make_shared<V>(value, quality, timestamp, type, data_location, num_of_slices);
        }),
             py::arg("value"), py::arg("quality"), py::arg("timestamp"), py::arg("qev_type"), py::arg("data_location"),
             py::arg("num_of_slices"), VALUE_INIT_DOC)
        .def(
            "get_value",
            [](const V& self) {
                // Has an effect only for a vector of texts that a listener received; the error
                // then also gives the index of the first element that is no UTF-8.
                RequireReadableHeardText(self);
                // The caller gets a new list built from a copy. Changing that list leaves the
                // value object alone; clear and insert_value are the way to change the vector
                // itself.
                return ListValue<T>(self.GetValue());
            },
            "Return value")
        .def("clear", [](const V& self) { self.Clear(); }, "Clear all values")
        .def("insert_value", [](const V& self, const PyValue<Element>& element) { self.InsertValue(element); },
             py::arg("value"), "Insert single value");
}

// --- Metadata -----------------------------------------------------------------------------------

// The two statics every metadata class defines again: the class selects the value type V and the
// class name given to the metadata factory. They take the facade and return data points, whose
// classes are bound after the metadata classes (data points hand out their metadata): so that their
// signatures name those Python classes, they are defined later, by defineMetadataStatics
// (metadataclasses.cpp), which the module initialisation calls once the facade is bound.
void deferMetadataStatics(std::function<void()> define);

// factory_class_name is kept as a bare pointer until the statics are called, so it must point to
// text that lives as long as the module; the callers below pass string literals.
template <class Md, class V>
void bindMetadataStatics(py::handle cls, const char* factory_class_name) {
    // The handle is captured without a reference of its own. The class stays alive until the
    // deferred call because binding it has stored it as an attribute of its scope.
    deferMetadataStatics([cls, factory_class_name] {
        // Wraps the existing Python class again as a class_<Md>, only to reach def_static; nothing
        // is registered a second time.
        auto c = py::reinterpret_borrow<py::class_<Md>>(cls);
        // A derived class hides its parent's static of the same name, since pybind11 does not join
        // overloads across classes. MdVimoNumber therefore creates data points with its own V and
        // not through the version of MdVimo.
        c.def_static(
            "static_QevVimo_create_data_point",
            [](QevVimo& qevVimoInstance, const zorv::kesh::Uri& uri, const std::string& metadata_instance_name) {
                // The wrapper makes sure that Python's last reference releases the data point with
                // the interpreter lock given up. It touches no Python object itself, so it may run
                // under the guard below.
                return SharedWithPython(qevVimoInstance.CreateDataPoint<V>(uri, metadata_instance_name));
            },
            ReleaseInterpreterLock(), py::arg("qevVimoInstance"), py::arg("uri"), py::arg("metadata_instance_name"),
            "Support for QevVimo::CreateDataPoint: create a data point of this class's value type with the named "
            "metadata instance (a name that is empty or holds a blank or a control character raises "
            "QevVimoException).");
        c.def_static(
            "static_MetadataFactory_get_new_metadata_instance",
            [factory_class_name](const std::string& name) {
                // The value type and the class name together select what is made. Array and matrix
                // metadata share V, a vector of E, and so the same registration class name; only
                // factory_class_name tells them apart.
                auto made = zorv::config::QevDataPointMetadataFactory::getNewMetadataInstance(
                    name, factory_class_name, zorv::config::MdBase<V>::getRegistrationClassName());
                // An empty result, or an object of another class than Md, becomes an empty
                // pointer, which Python sees as None and not as an error.
                return std::dynamic_pointer_cast<Md>(made);
            },
            ReleaseInterpreterLock(), py::arg("name"),
            "Support for creation of new instances: a new metadata object of this class named name, or None.");
    });
}

// The attributes every metadata class of the system has (MdVimoString declares them again).
template <class Md, class PyClass>
void bindVimoAttributes(PyClass& c) {
    // The member pointers are taken from Md, so a class that declares these methods again gets its
    // own versions bound. The age goes through a lambda to be range checked as a Scalar: 2**63
    // raises OverflowError, while 0 and negative numbers pass.
    c.def("get_max_age", &Md::get_maxAge, "Maximum age of a value in seconds (\"maxAge\").")
        .def(
            "set_max_age", [](Md& self, Scalar<int64_t> seconds) { self.set_maxAge(seconds); }, py::arg("seconds"),
            "Set the maximum age of a value in seconds (\"maxAge\"; 0 or less: values never go stale).")
        .def("get_formula", &Md::get_formula, "The formula (\"formula\").")
        .def("set_formula", &Md::set_formula, py::arg("formula"), "Set the formula (\"formula\").")
        .def("get_quality_expression", &Md::get_qualityExpression, "The quality expression (\"qualityExpression\").")
        .def("set_quality_expression", &Md::set_qualityExpression, py::arg("quality_expression"),
             "Set the quality expression (\"qualityExpression\").")
        .def("get_data_type_group", &Md::get_dataTypeGroup, "The data type group (\"dataTypeGroup\").")
        .def("set_data_type_group", &Md::set_dataTypeGroup, py::arg("data_type_group"),
             "Set the data type group (\"dataTypeGroup\").");
}

// Docstring of the metadata constructors.
inline const char* const METADATA_INIT_DOC =
    "A new metadata object, not stored: name it (set_instance_name) and store it with "
    "QevVimoUtil.save_or_update_metadata.";

// The root of the metadata classes for one value type. MdBase<T> must be bound before it, and it
// must be bound before the number, array, string or binary class of the same type.
template <class T, class... Options>
void bindMdVimo(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimo<T>;
    py::class_<Md, zorv::config::MdBase<T>, std::shared_ptr<Md>> c(scope, pyDataClassName.c_str(),
                                                                   py::module_local(local),
                                                                   std::forward<Options>(options)...);
    // Bound once at this level, the attributes reach the number, array, matrix and binary classes
    // by Python inheritance, so those templates add only what is their own.
    bindVimoAttributes<Md>(c);
    c.def(py::init<>(), METADATA_INIT_DOC);
    bindMetadataStatics<Md, T>(c, "MdVimo");
}

// Adds the units to MdVimo<T>; the age, formula and other common attributes come from that base
// class, which has to be bound for the same T beforehand.
template <class T, class... Options>
void bindMdVimoNumber(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimoNumber<T>;
    py::class_<Md, zorv::config::classes::meta::MdVimo<T>, std::shared_ptr<Md>> c(
        scope, pyDataClassName.c_str(), py::module_local(local), std::forward<Options>(options)...);
    c.def("get_units", [](const Md& self) { return self.get_units(); }, "The units of the values (\"units\").")
        .def(
            "set_units", [](Md& self, const std::string& units) { self.set_units(units); }, py::arg("units"),
            "Set the units of the values (\"units\").")
        .def(py::init<>(), METADATA_INIT_DOC);
    bindMetadataStatics<Md, T>(c, "MdVimoNumber");
}

// E is the element type, while the base class and the statics use the vector of E: for E = double
// the base is MdVimo<std::vector<double>>, and its data points hold lists of floats.
template <class E, class... Options>
void bindMdVimoArray(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimoArray<E>;
    py::class_<Md, zorv::config::classes::meta::MdVimo<std::vector<E>>, std::shared_ptr<Md>> c(
        scope, pyDataClassName.c_str(), py::module_local(local), std::forward<Options>(options)...);
    // The size is checked against the range of int32_t only: 2**31 raises OverflowError, but a
    // negative size passes this binding and reaches set_size.
    c.def("get_size", &Md::get_size, "The array size (\"size\").")
        .def(
            "set_size", [](Md& self, Scalar<int32_t> size) { self.set_size(size); }, py::arg("size"),
            "Set the array size (\"size\").")
        .def(py::init<>(), METADATA_INIT_DOC);
    bindMetadataStatics<Md, std::vector<E>>(c, "MdVimoArray");
}

// Derives from the array class of the same E, so a matrix object has get_size and set_size besides
// the width. bindMdVimoArray<E> must therefore run first.
template <class E, class... Options>
void bindMdVimoMatrix(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimoMatrix<E>;
    py::class_<Md, zorv::config::classes::meta::MdVimoArray<E>, std::shared_ptr<Md>> c(
        scope, pyDataClassName.c_str(), py::module_local(local), std::forward<Options>(options)...);
    c.def("get_width", &Md::get_width, "The row width of the matrix (\"width\", 2 when missing).")
        .def(
            "set_width", [](Md& self, Scalar<int32_t> width) { self.set_width(width); }, py::arg("width"),
            "Set the row width of the matrix (\"width\").")
        .def(py::init<>(), METADATA_INIT_DOC);
    // V is the flat vector of E, exactly as for the array class: a matrix data point has the same
    // Python type and value as an array one, and its metadata alone says that it is a matrix.
    bindMetadataStatics<Md, std::vector<E>>(c, "MdVimoMatrix");
}

// MdVimoString is no template; T only names its base MdVimo<T> and the value type of the statics.
// A T whose MdVimo<T> is not a base of MdVimoString does not compile.
template <class T, class... Options>
void bindMdVimoString(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimoString;
    using Strings = std::vector<std::string>;
    py::class_<Md, zorv::config::classes::meta::MdVimo<T>, std::shared_ptr<Md>> c(
        scope, pyDataClassName.c_str(), py::module_local(local), std::forward<Options>(options)...);
    // Repeats the call made for the base class, this time with MdVimoString's own declarations, so
    // that the Python methods of this class hide the inherited ones and call those.
    bindVimoAttributes<Md>(c);
    // The texts cross as ListValue because std::vector<std::string> is opaque; each element is
    // converted as a Text. A single str is refused rather than split into characters, and an
    // element of bytes that is no UTF-8 raises TypeError. The getter returns a new list, so
    // changes take effect only through set_allowed_values.
    c.def(
         "get_allowed_values", [](const Md& self) { return ListValue<Strings>(self.get_allowedValues()); },
         "The texts a value may take (\"allowedValues\").")
        .def(
            "set_allowed_values", [](Md& self, const ListValue<Strings>& values) { self.set_allowedValues(values); },
            py::arg("values"), "Set the texts a value may take (\"allowedValues\").")
        .def(py::init<>(), METADATA_INIT_DOC);
    bindMetadataStatics<Md, T>(c, "MdVimoString");
}

// As with the string class, the template parameter only selects the base, MdVimo of the vector of
// E, and must fit MdVimoBinary. The class has no attributes of its own, just a constructor and the
// statics.
template <class E, class... Options>
void bindMdVimoBinary(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimoBinary;
    py::class_<Md, zorv::config::classes::meta::MdVimo<std::vector<E>>, std::shared_ptr<Md>> c(
        scope, pyDataClassName.c_str(), py::module_local(local), std::forward<Options>(options)...);
    c.def(py::init<>(), METADATA_INIT_DOC);
    bindMetadataStatics<Md, std::vector<E>>(c, "MdVimoBinary");
}

}  // namespace zorv::vimo::pybind
