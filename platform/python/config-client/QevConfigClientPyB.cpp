// The configuration client module: Python classes of the configuration library's types that other
// extension modules take, return and derive from. Every class is registered in pybind11's
// process-wide registry (not module-locally) with a std::shared_ptr holder, so an object made here
// can be handed to another module's binding and come back as the same object.
//
// Offered: the URI type, the type code enumeration, the metadata base, the node base, the
// metadata of each of the 19 value types (MdBase<V>, named "MdBase" + the type text) and
// MdStringArray.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "common/QevBasicDataType.h"
#include "config/MdBase.h"
#include "config/MdStringArray.h"
#include "config/QevDataPointMetadataBase.h"
#include "config/QevNodeContainer.h"
#include "config/QevValueTypes.h"
#include "kesh/Uri.h"

namespace py = pybind11;

namespace {

using zorv::common::QevBasicDataType;
using zorv::config::MdBase;
using zorv::config::QevDataPointMetadataBase;
using zorv::kesh::Uri;

void bindUri(py::module_& m) {
    py::class_<Uri, std::shared_ptr<Uri>> uri(m, "Uri", "Absolute URI, kept as the text it was made from.");
    uri.def(py::init<const std::string&>(), "Parses the text; a text that is not an absolute URI is refused.")
        .def("string", &Uri::string, "The text of the URI, exactly as given.")
        .def("scheme", &Uri::scheme)
        .def("path", &Uri::path)
        .def("__str__", &Uri::string)
        .def("__repr__", [](const Uri& self) { return "Uri('" + self.string() + "')"; })
        .def("__eq__", [](const Uri& a, const Uri& b) { return a == b; })
        .def("__hash__", [](const Uri& self) { return std::hash<Uri>()(self); });
}

void bindBasicDataType(py::module_& m) {
    py::enum_<QevBasicDataType> type(m, "QevBasicDataType");
    for (int code = 0; code < zorv::common::QEV_BASIC_DATA_TYPE_COUNT; ++code) {
        auto value = static_cast<QevBasicDataType>(code);
        type.value(zorv::common::basicDataTypeToString(value).c_str(), value);
    }
}

void bindMetadataBase(py::module_& m) {
    py::class_<QevDataPointMetadataBase, std::shared_ptr<QevDataPointMetadataBase>>(m, "QevDataPointMetadataBase")
        .def("get_instance_name", &QevDataPointMetadataBase::getInstanceName)
        .def("set_instance_name", &QevDataPointMetadataBase::setInstanceName)
        .def("get_type", &QevDataPointMetadataBase::getType)
        .def("get_class_name", &QevDataPointMetadataBase::getClassName)
        .def("is_checked", &QevDataPointMetadataBase::isChecked)
        .def("set_checked", &QevDataPointMetadataBase::setChecked);
}

template <class V>
void bindMdBase(py::module_& m) {
    const std::string name = "MdBase" + MdBase<V>::getRegistrationClassName();
    py::class_<MdBase<V>, QevDataPointMetadataBase, std::shared_ptr<MdBase<V>>>(m, name.c_str())
        .def(py::init<>())
        .def("get_default_value", [](const MdBase<V>& self) { return self.default_value_; })
        .def("set_default_value", [](MdBase<V>& self, const V& value) { self.default_value_ = value; });
}

}  // namespace

PYBIND11_MODULE(QevConfigClientPyB, m) {
    bindUri(m);
    bindBasicDataType(m);
    bindMetadataBase(m);
    py::class_<zorv::config::QevNodeContainer, std::shared_ptr<zorv::config::QevNodeContainer>>(m, "QevNodeContainer")
        .def("get_class_name", &zorv::config::QevNodeContainer::getClassName);
#define QEV_BIND_MDBASE(V) bindMdBase<V>(m);
    QEV_CONFIG_FOR_EACH_VALUE_TYPE(QEV_BIND_MDBASE)
#undef QEV_BIND_MDBASE
    py::class_<zorv::config::MdStringArray, MdBase<std::vector<std::string>>,
               std::shared_ptr<zorv::config::MdStringArray>>(m, "MdStringArray")
        .def(py::init<>());
}
