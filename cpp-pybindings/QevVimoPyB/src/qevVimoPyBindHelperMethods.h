#pragma once
// Binding templates of the module: the typed data point class, the three kinds of value class
// and the six kinds of metadata class. Each creates one Python class in `scope`, registered
// globally unless `local`, with a std::shared_ptr holder; further class options are passed on.
//
// Interpreter lock: operations that take a library lock, run a listener or may wait on a thread
// give the lock up for the library call (ReleaseInterpreterLock); conversions happen with it held.

#include "qevVimoPyTypes.h"

#include <cstdint>
#include <memory>
#include <string>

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
    const ReleaseInterpreterLock release;
    constexpr QevVimoDpQuality OK = QevVimoDpQuality::OK;
    const char* subscribe_doc =
        "Subscribe listener to notify on the data point change. Keep this data point object: its listeners are "
        "called only while it exists, so db.get_data_point_<type>(uri).subscribe(listener) without keeping the "
        "object delivers nothing (the listener object need not be kept). ";
    using Timestamp = Scalar<int64_t>;
    // The lock is given up for the read only: a text that is no UTF-8 is refused with it held.
    const auto read = [](DP& self, bool check_bad_quality) {
        std::shared_ptr<QevVimoDpValue<T>> value;
        {
            const WithoutInterpreterLock released;
            value = self.ReadValue(check_bad_quality);
        }
        RequireReadableText(self.GetUri().string(), value->GetValue());
        return value;
    };
    py::class_<DP, QevVimoTypedDataBase, std::shared_ptr<DP>>(scope, pyDataClassName.c_str(), py::module_local(local),
                                                              std::forward<Options>(options)...)
        .def(
            "read_value", [read](DP& self, Flag check_bad_quality) { return read(self, check_bad_quality); },
            "Read value. Parameter arg0 = True to check for bad quality, False for no check")
        .def("read_value", [read](DP& self) { return read(self, true); }, "Read value")
        .def(
            "write_value",
            [](DP& self, const Value& value) { self.WriteValue(value, QevVimoUtil::Now(), OK, false, nullptr, nullptr); },
            release, "Write value")
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp, Flag is_disable_publishing) {
                self.WriteValue(value, timestamp, is_disable_publishing);
            },
            release, "Write value")
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp) {
                self.WriteValue(value, timestamp, OK, false, nullptr, nullptr);
            },
            release)
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp, QevVimoDpQuality quality,
               Flag is_disable_publishing) {
                self.WriteValue(value, timestamp, quality, is_disable_publishing, nullptr, nullptr);
            },
            release)
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp, QevVimoDpQuality quality) {
                self.WriteValue(value, timestamp, quality, false, nullptr, nullptr);
            },
            release)
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp, QevVimoDpQuality quality, Flag is_disable_publishing,
               const std::string& overriding_server_alias) {
                self.WriteValue(value, timestamp, quality, is_disable_publishing, &overriding_server_alias, nullptr);
            },
            release, "Write value")
        .def(
            "write_value",
            [](DP& self, const Value& value, Timestamp timestamp, QevVimoDpQuality quality, Flag is_disable_publishing,
               const std::string& overriding_server_alias, Scalar<uint64_t> overriding_value_size_limit_hdfs) {
                const size_t limit = overriding_value_size_limit_hdfs;
                self.WriteValue(value, timestamp, quality, is_disable_publishing, &overriding_server_alias, &limit);
            },
            release, "Write value")
        .def("get_metadata", &DP::GetMetadata, release)
        .def("set_metadata", &DP::SetMetadata, release)
        .def("set_quality", &DP::SetQuality, release)
        .def("get_type", &DP::GetType, release)
        .def(
            "subscribe",
            [](DP& self, const Listener& listener, Flag answer_immediately) {
                // A failing immediate answer is the caller's error, raised as the handler raised it.
                const ListenerErrorsToCaller to_caller(listener.get());
                try {
                    self.Subscribe(listener, answer_immediately);
                } catch (...) {
                    to_caller.RethrowKept();
                    throw;
                }
            },
            release, py::arg("listener").none(false), py::arg("answer_immediately"), py::pos_only(),
            (std::string(subscribe_doc) +
             "Parameter answer_immediately must be specified. When the listener's new_value raises in that "
             "immediate answer, the caller gets that exception itself, with its traceback, and the listener is "
             "not subscribed")
                .c_str())
        .def(
            "subscribe", [](DP& self, const Listener& listener) { self.Subscribe(listener, false); }, release,
            py::arg("listener").none(false), py::pos_only(),
            (std::string(subscribe_doc) + "Default value assumed for answer_immediately parameter").c_str())
        .def("unsubscribe", &DP::Unsubscribe, release, py::arg("listener").none(false), py::pos_only(),
             "Unsubscribe previusly subscribed listener");
}

// --- Values -------------------------------------------------------------------------------------

template <class T, class... Options>
void bindQevVimoDpValue(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using V = QevVimoDpValue<T>;
    py::class_<V, QevVimoDpValueBase, std::shared_ptr<V>>(scope, pyDataClassName.c_str(), py::module_local(local),
                                                          std::forward<Options>(options)...)
        .def(py::init([](const PyValue<T>& value, QevVimoDpQuality quality, Scalar<int64_t> timestamp,
                         QevBasicDataType type, QevVimoDataLocation data_location, Scalar<int32_t> num_of_slices) {
            return std::make_shared<V>(value, quality, timestamp, type, data_location, num_of_slices);
        }))
        .def("get_value", [](const V& self) { return self.GetValue(); });
}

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
        }))
        .def("get_value", [](const V& self) {
            RequireReadableHeardText(self);
            return DecodeText(self.GetValue());
        });
}

// The vector is shared by every holder of the value object: clear and insert_value keep the
// interpreter lock, which serialises them with every other Python access to it.
template <class T, class... Options>
void bindQevVimoDpValueVector(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using V = QevVimoDpValue<T>;
    using Element = typename T::value_type;
    py::class_<V, QevVimoDpValueBase, std::shared_ptr<V>>(scope, pyDataClassName.c_str(), py::module_local(local),
                                                          std::forward<Options>(options)...)
        .def(py::init([](const ListValue<T>& value, QevVimoDpQuality quality, Scalar<int64_t> timestamp,
                         QevBasicDataType type, QevVimoDataLocation data_location, Scalar<int32_t> num_of_slices) {
            return std::make_shared<V>(value, quality, timestamp, type, data_location, num_of_slices);
        }))
        .def(
            "get_value",
            [](const V& self) {
                RequireReadableHeardText(self);
                return ListValue<T>(self.GetValue());
            },
            "Return value")
        .def("clear", [](const V& self) { self.Clear(); }, "Clear all values")
        .def("insert_value", [](const V& self, const PyValue<Element>& element) { self.InsertValue(element); },
             "Insert single value");
}

// --- Metadata -----------------------------------------------------------------------------------

// The two statics every metadata class defines again: the class selects the value type V and the
// class name given to the metadata factory.
template <class Md, class V, class PyClass>
void bindMetadataStatics(PyClass& c, const char* factory_class_name) {
    c.def_static(
        "static_QevVimo_create_data_point",
        [](QevVimo& qevVimoInstance, const zorv::kesh::Uri& uri, const std::string& metadata_instance_name) {
            return SharedWithPython(qevVimoInstance.CreateDataPoint<V>(uri, metadata_instance_name));
        },
        ReleaseInterpreterLock(), "Support for QevVimo::CreateDataPoint");
    c.def_static(
        "static_MetadataFactory_get_new_metadata_instance",
        [factory_class_name](const std::string& name) {
            auto made = zorv::config::QevDataPointMetadataFactory::getNewMetadataInstance(
                name, factory_class_name, zorv::config::MdBase<V>::getRegistrationClassName());
            return std::dynamic_pointer_cast<Md>(made);
        },
        ReleaseInterpreterLock(), py::arg("name"), "Support for creation of new instances");
}

template <class T, class... Options>
void bindMdVimo(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimo<T>;
    py::class_<Md, zorv::config::MdBase<T>, std::shared_ptr<Md>> c(scope, pyDataClassName.c_str(),
                                                                   py::module_local(local),
                                                                   std::forward<Options>(options)...);
    c.def("get_max_age", &Md::get_maxAge)
        .def("set_max_age", [](Md& self, Scalar<int64_t> seconds) { self.set_maxAge(seconds); })
        .def("set_formula", &Md::set_formula)
        .def("get_formula", &Md::get_formula)
        .def("get_quality_expression", &Md::get_qualityExpression)
        .def("set_quality_expression", &Md::set_qualityExpression)
        .def("get_data_type_group", &Md::get_dataTypeGroup)
        .def("set_data_type_group", &Md::set_dataTypeGroup)
        .def(py::init<>());
    bindMetadataStatics<Md, T>(c, "MdVimo");
}

template <class T, class... Options>
void bindMdVimoNumber(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimoNumber<T>;
    py::class_<Md, zorv::config::classes::meta::MdVimo<T>, std::shared_ptr<Md>> c(
        scope, pyDataClassName.c_str(), py::module_local(local), std::forward<Options>(options)...);
    c.def("get_units", [](const Md& self) { return self.get_units(); })
        .def("set_units", [](Md& self, const std::string& units) { self.set_units(units); })
        .def(py::init<>());
    bindMetadataStatics<Md, T>(c, "MdVimoNumber");
}

template <class E, class... Options>
void bindMdVimoArray(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimoArray<E>;
    py::class_<Md, zorv::config::classes::meta::MdVimo<std::vector<E>>, std::shared_ptr<Md>> c(
        scope, pyDataClassName.c_str(), py::module_local(local), std::forward<Options>(options)...);
    c.def("get_size", &Md::get_size)
        .def("set_size", [](Md& self, Scalar<int32_t> size) { self.set_size(size); })
        .def(py::init<>());
    bindMetadataStatics<Md, std::vector<E>>(c, "MdVimoArray");
}

template <class E, class... Options>
void bindMdVimoMatrix(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimoMatrix<E>;
    py::class_<Md, zorv::config::classes::meta::MdVimoArray<E>, std::shared_ptr<Md>> c(
        scope, pyDataClassName.c_str(), py::module_local(local), std::forward<Options>(options)...);
    c.def("get_width", &Md::get_width)
        .def("set_width", [](Md& self, Scalar<int32_t> width) { self.set_width(width); })
        .def(py::init<>());
    bindMetadataStatics<Md, std::vector<E>>(c, "MdVimoMatrix");
}

template <class T, class... Options>
void bindMdVimoString(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimoString;
    using Strings = std::vector<std::string>;
    py::class_<Md, zorv::config::classes::meta::MdVimo<T>, std::shared_ptr<Md>> c(
        scope, pyDataClassName.c_str(), py::module_local(local), std::forward<Options>(options)...);
    c.def("get_max_age", &Md::get_maxAge)
        .def("set_max_age", [](Md& self, Scalar<int64_t> seconds) { self.set_maxAge(seconds); })
        .def("get_allowed_values", [](const Md& self) { return ListValue<Strings>(self.get_allowedValues()); })
        .def("set_allowed_values", [](Md& self, const ListValue<Strings>& values) { self.set_allowedValues(values); })
        .def("get_formula", &Md::get_formula)
        .def("set_formula", &Md::set_formula)
        .def("get_quality_expression", &Md::get_qualityExpression)
        .def("set_quality_expression", &Md::set_qualityExpression)
        .def("get_data_type_group", &Md::get_dataTypeGroup)
        .def("set_data_type_group", &Md::set_dataTypeGroup)
        .def(py::init<>());
    bindMetadataStatics<Md, T>(c, "MdVimoString");
}

template <class E, class... Options>
void bindMdVimoBinary(py::handle scope, const std::string& pyDataClassName, bool local, Options&&... options) {
    using Md = zorv::config::classes::meta::MdVimoBinary;
    py::class_<Md, zorv::config::classes::meta::MdVimo<std::vector<E>>, std::shared_ptr<Md>> c(
        scope, pyDataClassName.c_str(), py::module_local(local), std::forward<Options>(options)...);
    c.def(py::init<>());
    bindMetadataStatics<Md, std::vector<E>>(c, "MdVimoBinary");
}

}  // namespace zorv::vimo::pybind
