// The three configuration classes: the client configuration, the scheduler configuration and the
// configuration of one data point, with their key accessors under snake_case names. Objects are
// shared with the bindings that take them, never copied at the boundary.

#include "qevVimoPyB.h"

#include "QevVimoConfigClass.h"
#include "QevVimoDataPointInfo.h"
#include "QevVimoSchedulerConfig.h"
#include "config/MdBase.h"
#include "config/MdStringArray.h"
#include "config/QevNodeContainer.h"

namespace zorv::vimo::pybind {
namespace {

using zorv::config::MdBase;
using zorv::config::MdStringArray;
using zorv::config::QevNodeContainer;
using zorv::config::classes::QevVimoConfigClass;
using zorv::config::classes::QevVimoDataPointInfo;
using zorv::config::classes::QevVimoSchedulerConfig;

// Binds one key: `get` reads it, `set` stores a value with new default metadata and
// `set_with_metadata` with the given metadata object. The getter comes first unless told otherwise.
template <class C, class V, class M, class Get, class Set, class SetWithMetadata>
void bindKey(py::class_<C, QevNodeContainer, std::shared_ptr<C>>& c, const char* getter, const char* setter,
             const std::string& key, Get get, Set set, SetWithMetadata set_with_metadata, bool getter_first) {
    // pybind11 copies names and docstrings while def runs, so the c_str() of the temporaries built
    // from this string need to live only until each def returns.
    const std::string quoted = "\"" + key + "\"";
    // Kept as a lambda so that one definition can be registered before or after the setters; it
    // runs only inside this call, so capturing by reference is enough here. The inner lambda
    // outlives bindKey and therefore copies `get`.
    auto define_getter = [&] {
        c.def(
            getter, [get](const C& self) { return PyValue<V>(get(self)); },
            ("The value of " + quoted + " (the default of its metadata class when missing).").c_str());
    };
    if (getter_first) define_getter();
    // First of two overloads under one Python name. pybind11 picks by the arguments: set_uri("x")
    // lands here, set_uri("x", md) in the one below. `set` takes a const V&, so PyValue<V> has to
    // convert to V implicitly.
    c.def(
        setter, [set](C& self, const PyValue<V>& value) { set(self, value); }, py::arg("value"),
        ("Replace the value of " + quoted + ", checked against a new metadata object of its class.").c_str());
    // none(false) turns a Python None for the metadata into a TypeError; without it pybind11 would
    // pass None on as a null shared_ptr to the C++ setter.
    c.def(
        setter,
        [set_with_metadata](C& self, const PyValue<V>& value, const std::shared_ptr<M>& metadata) {
            set_with_metadata(self, value, metadata);
        },
        py::arg("value"), py::arg("metadata").none(false),
        ("Replace the value of " + quoted + ", checked against the given metadata.").c_str());
    // Definition order is the order in which the names enter the class's __dict__; behaviour of
    // the calls does not depend on it.
    if (!getter_first) define_getter();
}

// Expands against a local class_ object that must be named `c`. KEY is both stringized for the
// docstrings and pasted into the accessor names: redisServers gives "redisServers",
// self.get_redisServers() and self.set_redisServers(...), so a key without these accessors fails
// to compile. A type with a comma outside parentheses would split into two macro arguments; give
// it an alias first.
#define QEV_CONFIG_KEY(C, V, M, getter, setter, KEY, getter_first)                                              \
    bindKey<C, V, M>(                                                                                           \
        c, getter, setter, #KEY, [](const C& self) { return self.get_##KEY(); },                                \
        [](C& self, const V& value) { self.set_##KEY(value); },                                                \
        [](C& self, const V& value, const std::shared_ptr<M>& metadata) { self.set_##KEY(value, metadata); }, \
        getter_first)

void bindVimoConfigClass(py::module_& m) {
    using C = QevVimoConfigClass;
    using Strings = std::vector<std::string>;
    // QevNodeContainer must already be registered with a shared_ptr holder when this runs, or
    // pybind11 throws while the class is being created. The same holds for the two classes below.
    py::class_<C, QevNodeContainer, std::shared_ptr<C>> c(
        m, "QevVimoConfigClass",
        "\nVimo configuration class\n\nThis class was generated.\n\nBinds:\n    zorv::config::classes::QevVimoConfigClass\n");
    c.def(py::init<>(), "An empty client configuration node (not stored).");
    QEV_CONFIG_KEY(C, Strings, MdBase<Strings>, "get_redis_servers", "set_redis_servers", redisServers, false);
    QEV_CONFIG_KEY(C, Strings, MdBase<Strings>, "get_redis_servers_external", "set_redis_servers_external",
                   redisServersExternal, false);
    QEV_CONFIG_KEY(C, std::string, MdBase<std::string>, "get_pub_sub_server_info", "set_pub_sub_server_info",
                   pubSubServerInfo, false);
    // The Python name and the key are independent: the first is a free literal, the second must
    // match the C++ accessors letter for letter, "Proccesing" included.
    QEV_CONFIG_KEY(C, int32_t, MdBase<int32_t>, "get_pub_sub_handler_processing_interval",
                   "set_pub_sub_handler_processing_interval", pubSubHandlerProccesingInterval, false);
    QEV_CONFIG_KEY(C, int32_t, MdBase<int32_t>, "get_value_size_limit_redis_ext", "set_value_size_limit_redis_ext",
                   valueSizeLimitRedisExt, false);
    QEV_CONFIG_KEY(C, int32_t, MdBase<int32_t>, "get_value_size_limit_hdfs", "set_value_size_limit_hdfs",
                   valueSizeLimitHDFS, false);
    QEV_CONFIG_KEY(C, int32_t, MdBase<int32_t>, "get_ext_redis_key_expire_time", "set_ext_redis_key_expire_time",
                   extRedisKeyExpireTime, false);
    QEV_CONFIG_KEY(C, std::string, MdBase<std::string>, "get_large_storage_location", "set_large_storage_location",
                   largeStorageLocation, false);
    QEV_CONFIG_KEY(C, std::string, MdBase<std::string>, "get_large_storage_endpoint", "set_large_storage_endpoint",
                   largeStorageEndpoint, false);
}

void bindVimoSchedulerConfig(py::module_& m) {
    using C = QevVimoSchedulerConfig;
    py::class_<C, QevNodeContainer, std::shared_ptr<C>> c(
        m, "QevVimoSchedulerConfig",
        "\nVimo scheduler configuration class\n\nThis class was generated.\n\nBinds:\n"
        "    zorv::config::classes::QevVimoSchedulerConfig\n");
    c.def(py::init<>(), "An empty scheduler configuration node (not stored).");
    // The metadata type here is MdStringArray, not MdBase of the vector type, so the two-argument
    // setter accepts only a Python object that converts to MdStringArray.
    QEV_CONFIG_KEY(C, std::vector<std::string>, MdStringArray, "get_calculation_nodes_uris",
                   "set_calculation_nodes_uris", calculationNodesUris, true);
}

void bindVimoDataPointInfo(py::module_& m) {
    using C = QevVimoDataPointInfo;
    py::class_<C, QevNodeContainer, std::shared_ptr<C>> c(
        m, "QevVimoDataPointInfo",
        "\nVimo data point configuration class\n\nThis class was generated.\n\nBinds:\n"
        "    zorv::config::classes::QevVimoDataPointInfo\n");
    c.def(py::init<>(), "An empty data point configuration node (not stored).");
    using S = std::string;
    QEV_CONFIG_KEY(C, S, MdBase<S>, "get_uri", "set_uri", uri, true);
    // Python callers see "metadata" as one word, while the key keeps its capital D because it is
    // pasted into get_metaDataInstanceName and set_metaDataInstanceName.
    QEV_CONFIG_KEY(C, S, MdBase<S>, "get_metadata_instance_name", "set_metadata_instance_name", metaDataInstanceName,
                   true);
    QEV_CONFIG_KEY(C, S, MdBase<S>, "get_metadata_class_name", "set_metadata_class_name", metaDataClassName, true);
    QEV_CONFIG_KEY(C, S, MdBase<S>, "get_data_type_group", "set_data_type_group", dataTypeGroup, true);
    QEV_CONFIG_KEY(C, S, MdBase<S>, "get_server_alias", "set_server_alias", serverAlias, true);
}

#undef QEV_CONFIG_KEY

}  // namespace

// Call once per module, after the base class is bound: pybind11 refuses to register a type twice.
// Binding the metadata classes earlier as well lets the setter signatures in the docstrings show
// their Python names, since pybind11 writes these at def time and falls back to C++ names for
// unknown types. The three calls do not depend on each other's order.
void bindConfigClasses(py::module_ m) {
    bindVimoConfigClass(m);
    bindVimoSchedulerConfig(m);
    bindVimoDataPointInfo(m);
}

}  // namespace zorv::vimo::pybind
