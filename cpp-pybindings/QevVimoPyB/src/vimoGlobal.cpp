// The process-wide settings: the connection settings class and the class QevVimoGlobal with the
// static getters and setters and the fixed values. Every setter changes the one settings object
// of the process, which every library object uses from then on. Importing the module puts the
// configuration client's write switch in line with the library's (on by default).

#include "qevVimoPyB.h"

#include <chrono>
#include <cstddef>

#include "qevVimoGlobal.h"

namespace zorv::vimo::pybind {
namespace {

// A read-write integer field whose setter refuses an int outside the field's type with
// OverflowError, as every int of the module does.
template <class C, class I>
void defIntField(py::class_<C, std::shared_ptr<C>>& c, const char* name, I C::*field, const char* doc) {
    c.def_property(
        name, [field](const C& self) { return self.*field; },
        [field](C& self, Scalar<I> value) { self.*field = value; }, doc);
}

// Each Python attribute works directly on the C++ object, with no cached copy in between, so a
// value set from Python is in the C++ field as soon as the assignment returns. The attribute names
// are the strings given here and are what scripts depend on; renaming a C++ field leaves them as
// they are.
void bindVimoDbConfiguration(py::module_& m) {
    using C = VimoDbConfiguration;
    // The std::shared_ptr holder lets Python and C++ own one settings object together. An
    // installed object therefore need not depend on the Python variable that created it, and the
    // getter can hand out the live object. The holder named here must match the one in
    // defIntField's parameter, or the calls below do not compile.
    py::class_<C, std::shared_ptr<C>> c(m, "VimoDbConfiguration", "Vimo database configuration");
    // A new object stands alone: filling in its fields has no effect on the process until it is
    // passed to set_vimo_db_configuration.
    c.def(py::init<>(), "Connection settings with the defaults.");
    // The setters check only that a value fits the field's type. Zero, or a timeout longer than a
    // connection's lifetime, goes through to the library as it is, and no field is compared with
    // another. Pool size, lifetime and wait timeout each come twice, for the ordinary pool and for
    // the subscriber pool, and setting one leaves the other alone.
    defIntField(c, "db_connection_pool_size", &C::db_connection_pool_size, "db connection pool size");
    defIntField(c, "db_subsriber_connection_pool_size", &C::db_subscriber_connection_pool_size,
                "db subscriber connection pool size");
    defIntField(c, "db_connection_pool_conn_lifetime_ms", &C::db_connection_pool_conn_lifetime_ms,
                "how long is connection in the pool before it is recycled in milliseconds");
    defIntField(c, "db_subscriber_connection_pool_conn_lifetime_ms", &C::db_subscriber_connection_pool_conn_lifetime_ms,
                "how long is connection in the subscriber pool before it is recycled in milliseconds");
    defIntField(c, "db_connection_pool_wait_timeout_ms", &C::db_connection_pool_wait_timeout_ms,
                "wait timeout in milliseconds for obtaining a connection from pool");
    defIntField(c, "db_subscriber_connection_pool_wait_timeout_ms", &C::db_subscriber_connection_pool_wait_timeout_ms,
                "wait timeout in milliseconds for obtaining a connection from a subscriber pool");
    defIntField(c, "db_subscriber_socket_timeout_ms", &C::db_subscriber_socket_timeout_ms,
                "socket timeout in milliseconds for the subscriber's consume call;\n"
                "without it the consume call blocks without end");
    defIntField(c, "db_socket_timeout_ms", &C::db_socket_timeout_ms,
                "timeout in milliseconds for every database command;\n"
                "a command that takes longer fails with \"Resource temporarily unavailable\"");
    defIntField(c, "db_num_of_read_attempts", &C::db_num_of_read_attempts,
                "if read does not obtain any data but the key is valid, we try reading again");
    // This field is a std::chrono duration and no plain integer, so defIntField does not fit it.
    // The setter takes 0 to 4294967295 and wraps the number as milliseconds, so 250 becomes a wait
    // of 250 ms; a negative int is outside uint32_t. The getter returns the count as int64_t,
    // which is wide enough for whatever the setter accepts.
    c.def_property(
        "db_read_again_after_timeout_ms",
        [](const C& self) { return static_cast<int64_t>(self.db_read_again_after_timeout_ms.count()); },
        [](C& self, Scalar<uint32_t> ms) { self.db_read_again_after_timeout_ms = std::chrono::milliseconds(ms); },
        "if read does not obtain any data but the key is valid, we read again after this timeout");
    // Reading db_password from Python gives the plain text. No __repr__ is bound for this class,
    // so printing a settings object shows pybind11's default form without any field; one that is
    // added later has to leave the password out.
    c.def_readwrite("db_user", &C::db_user,
                    "Redis user every connection logs in as; \"default\" without a password sends no login")
        .def_readwrite("db_password", &C::db_password, "password of db_user (a secret: never print it)");
}

// Docstring of a getter: summary, bound declaration, result.
std::string GetterDoc(const char* summary, const char* binds, const char* returns) {
    // The result is a temporary at the call sites, which pass its c_str(). That works because
    // pybind11 copies a docstring while it registers the function, before the temporary is
    // destroyed at the end of the statement. Storing the pointer for later use would leave it
    // dangling.
    return std::string("\n") + summary + "\n\nBinds:\n    " + binds + "\n\nReturns:\n    " + returns + "\n";
}
// Docstring of a setter: summary, bound declaration, the one argument, None.
std::string SetterDoc(const char* summary, const char* binds, const char* argument) {
    // The indentation is added once, in front of the argument text, so that text has to be a
    // single line. The result is fixed as None, hence this helper suits only setters that return
    // nothing.
    return std::string("\n") + summary + "\n\nBinds:\n    " + binds + "\n\nArguments:\n    " + argument +
           "\n\nReturns:\n    None\n";
}

// Setters of a bool or a number go through a lambda, so that Flag or Scalar decides what Python
// may pass, and then hand the plain value to the library; the other functions are bound by their
// address. pybind11 converts the arguments before it enters the lambda. A body bound with
// ReleaseInterpreterLock() should therefore work on C++ values only and touch no Python object.
void bindSettingsMethods(py::class_<QevVimoGlobal>& c) {
    using G = QevVimoGlobal;
    // The whole chain is one statement, so the docstring temporaries live until its last call. For
    // the configuration setter, none(false) makes pybind11 raise TypeError when it is given None;
    // without it a null shared_ptr would reach the library.
    c.def_static("is_write_enabled", &G::IsWriteEnabled,
                 GetterDoc("Are write operations on the client enabled?", "static bool IsWriteEnabled()",
                           "bool: True when writing is enabled").c_str())
        .def_static("is_calc_enabled", &G::IsCalcEnabled,
                    GetterDoc("Is calculation of formulas enabled?", "static bool IsCalcEnabled()",
                              "bool: True when calculation is enabled").c_str())
        .def_static(
            "set_vimo_db_configuration",
            // The providers need connection settings whenever they create clients.
            &G::SetVimoDbConfiguration, py::arg("configuration").none(false),
            "\nInstall the database connection settings used by providers created from now on.\n\nBinds::\n"
            "  zorv::vimo::QevVimoGlobal::SetVimoDbConfiguration\n\nArguments:\n"
            "    configuration: QevVimoPyB.VimoDbConfiguration, the settings to install\n\nReturns:\n    None\n")
        .def_static("get_vimo_db_configuration", &G::GetVimoDbConfiguration,
                    "\nGet the installed database connection settings (the live object, not a copy).\n\nBinds::\n"
                    "  zorv::vimo::QevVimoGlobal::GetVimoDbConfiguration\n\nReturns:\n"
                    "    QevVimoPyB.VimoDbConfiguration: the installed settings\n")
        .def_static("is_check_formula_if_write_enabled", &G::IsCheckFormulaIfWriteEnabled,
                    GetterDoc("Is the formula check on writes enabled?", "static bool IsCheckFormulaIfWriteEnabled()",
                              "bool: True when writes to data points with a formula are checked")
                        .c_str())
        .def_static("set_write_enabled", [](Flag enable) { G::SetWriteEnabled(enable); }, ReleaseInterpreterLock(),
                    py::arg("enable"),
                    SetterDoc("Enable/disable write operations status in the client.",
                              "static void SetWriteEnabled(bool enable)",
                              "enable: bool, True to enable writing (also in the configuration client)")
                        .c_str())
        .def_static("set_check_formula_if_write_enabled", [](Flag enable) { G::SetCheckFormulaIfWriteEnabled(enable); },
                    py::arg("enable"),
                    SetterDoc("Enable/disable the formula check on writes.",
                              "static void SetCheckFormulaIfWriteEnabled(bool enable)",
                              "enable: bool, True to refuse writes to data points with a formula")
                        .c_str())
        .def_static("set_calc_enabled", [](Flag enable) { G::SetCalcEnabled(enable); }, py::arg("enable"),
                    SetterDoc("Enable/disable calculation of formulas.", "static void SetCalcEnabled(bool enable)",
                              "enable: bool, True to enable calculation")
                        .c_str())
        .def_static("get_target_config_data_points_path", &G::GetTargetConfigDataPointsPath,
                    ReleaseInterpreterLock(),
                    GetterDoc("Get target configuration data points path",
                              "static std::string GetTargetConfigDataPointsPath()",
                              "str: path of the data points in the configuration storage")
                        .c_str())
        .def_static("set_target_config_data_points_path", &G::SetTargetConfigDataPointsPath,
                    ReleaseInterpreterLock(), py::arg("path"),
                    SetterDoc("Set target configuration data points path",
                              "static void SetTargetConfigDataPointsPath(const std::string& path)",
                              "path: str, path of the data points in the configuration storage")
                        .c_str())
        .def_static("get_target_config_storage", &G::GetTargetConfigStorage, ReleaseInterpreterLock(),
                    GetterDoc("Get target configuration storage", "static std::string GetTargetConfigStorage()",
                              "str: \"remote\", \"cache\" or \"local\"")
                        .c_str())
        .def_static("set_target_config_storage", &G::SetTargetConfigStorage, ReleaseInterpreterLock(),
                    py::arg("storage"),
                    SetterDoc("Set target configuration storage",
                              "static void SetTargetConfigStorage(const std::string& storage)",
                              "storage: str, \"remote\", \"cache\" or \"local\"; others raise QevVimoException")
                        .c_str())
        .def_static("get_target_config_data_points_uri_prefix", &G::GetTargetConfigDataPointsUriPrefix,
                    ReleaseInterpreterLock(),
                    GetterDoc("Get target configuration data points URI prefix",
                              "static std::string GetTargetConfigDataPointsUriPrefix()",
                              "str: \"qev.config://\" + storage + data points path")
                        .c_str())
        .def_static("get_value_size_limit_externaldb", &G::GetValueSizeLimitExternalDb, ReleaseInterpreterLock(),
                    GetterDoc("Get value size limit of the external database",
                              "static std::size_t GetValueSizeLimitExternalDb()", "int: slice size in bytes")
                        .c_str())
        .def_static(
            "set_value_size_limit_externaldb",
            [](Scalar<size_t> limit) { G::SetValueSizeLimitExternalDb(limit); }, ReleaseInterpreterLock(),
            py::arg("limit"),
            SetterDoc("Set value size limit of the external database",
                      "static void SetValueSizeLimitExternalDb(std::size_t limit)",
                      "limit: int, slice size in bytes")
                .c_str())
        .def_static("get_value_size_limit_remotefs", &G::GetValueSizeLimitRemoteFs, ReleaseInterpreterLock(),
                    GetterDoc("Get value size limit of the remote file store",
                              "static std::size_t GetValueSizeLimitRemoteFs()",
                              "int: size in bytes above which values go to the remote file store (0: never)")
                        .c_str())
        .def_static(
            "set_value_size_limit_remotefs",
            [](Scalar<size_t> limit) { G::SetValueSizeLimitRemoteFs(limit); }, ReleaseInterpreterLock(),
            py::arg("limit"),
            SetterDoc("Set value size limit of the remote file store",
                      "static void SetValueSizeLimitRemoteFs(std::size_t limit)",
                      "limit: int, size in bytes above which values go to the remote file store")
                .c_str())
        .def_static("get_externaldb_key_expire_time", &G::GetExternalDbKeyExpireTime, ReleaseInterpreterLock(),
                    GetterDoc("Get expire time of replaced external database keys",
                              "static std::size_t GetExternalDbKeyExpireTime()", "int: milliseconds")
                        .c_str())
        .def_static(
            "set_externaldb_key_expire_time",
            [](Scalar<size_t> ms) { G::SetExternalDbKeyExpireTime(ms); }, ReleaseInterpreterLock(), py::arg("ms"),
            SetterDoc("Set expire time of replaced external database keys",
                      "static void SetExternalDbKeyExpireTime(std::size_t ms)", "ms: int, milliseconds")
                .c_str());
}

// Adds a read-only attribute to the class itself, so QevVimoGlobal.CONFIG_VERSION gives 1 without
// an instance, and assigning to it raises AttributeError.
template <class V>
void Constant(py::class_<QevVimoGlobal>& c, const char* name, V value) {
    // The lambda owns a copy of the value, so the caller's variable may go away. The parameter
    // receives the class object, which pybind11 passes to static property getters, and is not
    // needed.
    c.def_property_readonly_static(name, [value](const py::object&) { return value; });
}

// Apart from PRIORITY_VERSION, the values are literals written in this function. A change to a
// value used elsewhere does not reach Python until the literal here is changed as well.
void bindSettingsConstants(py::class_<QevVimoGlobal>& c) {
    using G = QevVimoGlobal;
    Constant(c, "CONFIG_SCHEMA_PREFIX", std::string("qev.config://"));
    Constant(c, "VIMO_SCHEMA_PREFIX", std::string("qev.vimo://"));
    Constant(c, "CONFIG_DATAPOINTS_PATH", std::string("/vimo/datapoints"));
    Constant(c, "VIMO_CONFIG_PATH", std::string("/vimo/configurations/vimoClientConfig"));
    Constant(c, "METADATA_INSTANCE_DEFAULTSTRING", std::string("ConfStringStd"));
    Constant(c, "DB_CLIENT_TYPE_SINGLE", std::string("SINGLE"));
    Constant(c, "DB_CLIENT_TYPE_CLUSTER", std::string("CLUSTER"));
    Constant(c, "CONFIG_VERSION", 1);
    Constant(c, "CONFIG_FIRST_VERSION", 1);
    Constant(c, "CONFIG_LATEST_VERSION", -1);
    // Read from the library class on every access, where Constant would keep the copy taken at
    // import.
    c.def_property_readonly_static("PRIORITY_VERSION", [](const py::object&) { return G::PRIORITY_VERSION; });
    Constant(c, "CONFIG_STORAGE_REMOTE", std::string("remote"));
    Constant(c, "CONFIG_STORAGE_LOCAL", std::string("cache"));
    // Both times are in milliseconds: 600000 is 10 minutes and 1000 is one second.
    Constant(c, "DEFAULT_NEW_KEYS_EXPIRE_TIME_MS", 600000);
    Constant(c, "EXTERNALDB_KEY_EXPIRE_TIME_MS", 1000);
    // The instance names cannot be built from the constant names, so the table spells out each
    // pair. Single precision is "Single" for a scalar but "Float" in arrays and matrices, and
    // VECTOR becomes "Array". Vectors and matrices have no 8-bit, unsigned or boolean entries, and
    // strings have a vector but no matrix.
    const std::pair<const char*, const char*> instance_names[] = {
        {"MDI_INT8", "VimoInt8Std"},
        {"MDI_INT16", "VimoInt16Std"},
        {"MDI_INT32", "VimoInt32Std"},
        {"MDI_INT64", "VimoInt64Std"},
        {"MDI_UINT8", "VimoUInt8Std"},
        {"MDI_UINT16", "VimoUInt16Std"},
        {"MDI_UINT32", "VimoUInt32Std"},
        {"MDI_UINT64", "VimoUInt64Std"},
        {"MDI_SINGLE", "VimoSingleStd"},
        {"MDI_DOUBLE", "VimoDoubleStd"},
        {"MDI_STRING", "VimoStringStd"},
        {"MDI_BOOLEAN", "VimoBoolStd"},
        {"MDI_VECTOR_INT16", "VimoInt16ArrayStd"},
        {"MDI_VECTOR_INT32", "VimoInt32ArrayStd"},
        {"MDI_VECTOR_INT64", "VimoInt64ArrayStd"},
        {"MDI_VECTOR_SINGLE", "VimoFloatArrayStd"},
        {"MDI_VECTOR_DOUBLE", "VimoDoubleArrayStd"},
        {"MDI_VECTOR_STRING", "VimoStringArrayStd"},
        {"MDI_MATRIX_INT16", "VimoInt16MatrixStd"},
        {"MDI_MATRIX_INT32", "VimoInt32MatrixStd"},
        {"MDI_MATRIX_INT64", "VimoInt64MatrixStd"},
        {"MDI_MATRIX_SINGLE", "VimoFloatMatrixStd"},
        {"MDI_MATRIX_DOUBLE", "VimoDoubleMatrixStd"},
        {"MDI_BINARY", "VimoBinaryStd"},
    };
    // A name listed twice would raise no error: the later entry would replace the earlier
    // attribute.
    for (const auto& [name, instance] : instance_names) Constant(c, name, std::string(instance));
}

}  // namespace

void bindVimoGlobal(py::module_ m) {
    // The settings class is registered first, so that the signatures pybind11 writes for the
    // methods taking or returning it show its Python name and not the C++ type.
    bindVimoDbConfiguration(m);
    // No constructor is bound, so calling QevVimoGlobal() from Python raises TypeError; everything
    // is reached through the class.
    py::class_<QevVimoGlobal> global(
        m, "QevVimoGlobal",
        "\nGlobal storage and global constants for the whole vimo client.\n\nBinds:\n    zorv::vimo::QevVimoGlobal\n");
    bindSettingsMethods(global);
    bindSettingsConstants(global);
    // Python has one write switch, the library's (the configuration client's own switch has no
    // binding, and set_write_enabled sets both): it starts on, so writing to the configuration
    // service starts allowed as well, and is_write_enabled() tells whether writes work.
    QevVimoGlobal::SetWriteEnabled(QevVimoGlobal::IsWriteEnabled());
}

}  // namespace zorv::vimo::pybind
