/*
 * Makes a Python exception class and feeds it from C++ exceptions. The constructor creates the
 * class, hangs getter functions on it and then publishes it in the module. Calling the proxy with
 * a C++ exception copies the details into its fields and sets the Python error; the Python handler
 * then reads those fields through the class. Getters hold the proxy's address, so the proxy must
 * stay where it was built and outlive every call to them. A derived proxy adds the severity in the
 * same way.
 */
#pragma once
// Python exception classes of the library's exceptions, each owned by a process-wide proxy that
// keeps the details of the last exception translated into its class. The class carries functions
// without `self` that return those details: they report the last translation into the class
// anywhere in the process, not the instance they may be called on.
//
// Threading: everything here runs with the interpreter lock held (construction at import, the
// translator, the class functions); nothing else guards the fields.
// Lifetime: proxies are function-local statics, destroyed at process exit, possibly after the
// interpreter is gone: then they abandon their class reference instead of releasing it.

#include "qevVimoPyTypes.h"

#include <pybind11/chrono.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "error/QevBaseException.h"
#include "error/QevException.h"

namespace zorv::vimo::pybind {
namespace {

// `T` appears in no member; it only makes the instantiations distinct types. As a `py::object` the
// proxy owns one reference to the class through `m_ptr`, and the module attribute holds a second.
// Before the first translation the getters return empty strings, zeros and the epoch.
template <class T>
class QevExceptionPyProxy : public py::object {
public:
    QevExceptionPyProxy(py::handle scope, const char* name, PyObject* base) {
        // `PyErr_NewException` insists on a dotted name and takes the part before the last dot as
        // `__module__`: scope `QevVimoPyB` with name `Foo` gives `QevVimoPyB.Foo`.
        const std::string full_name = py::str(scope.attr("__name__")).cast<std::string>() + "." + name;
        // The result is a new reference, which this object now owns. A null `base` makes the class
        // derive from `Exception`.
        m_ptr = PyErr_NewException(full_name.c_str(), base, nullptr);
        if (!m_ptr) throw py::error_already_set();
        if (py::hasattr(scope, name)) {
            // The `py::object` base is destroyed even when this constructor throws, and would drop
            // the reference again; with `m_ptr` cleared that second release does nothing.
            dec_ref();
            m_ptr = nullptr;
            throw std::runtime_error(std::string("Error during initialization: multiple incompatible definitions with name \"") +
                                     name + "\"");
        }
        // The functions go on before the class is published, so a failure here leaves no
        // half-equipped class in the module.
        AttachMethods();
        scope.attr(name) = *this;
    }
    // A copy would share the Python class, whose functions would still read the fields of the
    // proxy that attached them.
    QevExceptionPyProxy(const QevExceptionPyProxy&) = delete;
    QevExceptionPyProxy& operator=(const QevExceptionPyProxy&) = delete;
    ~QevExceptionPyProxy() {
        // `release()` clears `m_ptr`, so the base destructor finds nothing to decrement. While the
        // interpreter runs, that destructor gives the reference back as usual.
        if (!Py_IsInitialized()) release();
    }

    // Keeps the details of `e` and sets the Python error of this class with its message.
    void operator()(const zorv::error::QevException& e) {
        // The getters run after the translator has returned, when `e` may no longer exist, hence
        // the copies. Each translation overwrites all of them: after two exceptions of one class
        // only the second can be queried.
        stack_trace_as_string = e.GetStackTraceAsString();
        qev_stack_trace = e.getQevStackTrace();
        original_stack_trace = e.GetOriginalStackTraceAsString();
        full_stack_trace = e.GetFullStackTraceAsString();
        time_point = e.GetTimePoint();
        // Derived from the stored time point, so the two agree; the cast drops the fraction, and
        // 1700000000.9 s becomes 1700000000.
        creation_date = std::chrono::duration_cast<std::chrono::seconds>(time_point.time_since_epoch()).count();
        process_id = e.GetProcessId();
        host_name = e.GetHostName();
        type_name = e.GetTypeName();
        line_number = e.GetLineNumber();
        function_name = e.GetFunctionName();
        file_name = e.GetFileName();
        details = e.GetDetails();
        dump = e.Dump();
        dump_with_nested = e.DumpWithNested();
        PyErr_SetString(m_ptr, e.what());
    }

protected:
    // Sets a function without `self` on the class.
    template <class F>
    void Attach(const char* name, F&& function, const char* doc) {
        // A `cpp_function` made without a method marker is a plain built-in function, which Python
        // does not bind to an instance. Called on the class or on an instance, it therefore gets
        // no `self` argument.
        attr(name) = py::cpp_function(std::forward<F>(function), py::name(name), py::doc(doc));
    }

    // Each lambda returns its field by value, and pybind11 converts it on the call. Strings are
    // decoded as UTF-8, so a field with other bytes raises `UnicodeDecodeError` in its getter.
    // Functions set here hide those of the same name inherited from `base`, which keeps each class
    // on its own fields.
    void AttachMethods() {
        Attach("get_stack_trace_as_string", [this] { return stack_trace_as_string; },
               "\nStack trace captured in the exception's constructor.\n\nBinds:\n    std::string GetStackTraceAsString() const\n\n"
               "Returns:\n    str: stack trace of the last exception of this class\n");
        Attach("get_qev_stack_trace", [this] { return qev_stack_trace; },
               "\nThe same stack trace, as getQevStackTrace() gives it.\n\nBinds:\n    std::string getQevStackTrace() const\n\n"
               "Returns:\n    str: stack trace of the last exception of this class\n");
        Attach("get_original_stack_trace_as_string", [this] { return original_stack_trace; },
               "\nStack trace captured in the most nested exception's constructor.\n\nBinds:\n"
               "    std::string GetOriginalStackTraceAsString() const\n\nReturns:\n    str: original stack trace\n");
        Attach("get_full_stack_trace_as_string", [this] { return full_stack_trace; },
               "\nFull stack trace, nested exceptions included.\n\nBinds:\n    std::string GetFullStackTraceAsString() const\n\n"
               "Returns:\n    str: full stack trace\n");
        // The conversion to `datetime` comes from `pybind11/chrono.h`; without that include this
        // getter could not convert its result.
        Attach("get_time_point", [this] { return time_point; },
               "\nCreation time.\n\nBinds:\n    std::chrono::system_clock::time_point GetTimePoint() const\n\n"
               "Returns:\n    datetime.datetime: creation time in local time\n");
        Attach("get_creation_date", [this] { return creation_date; },
               "\nCreation time in seconds since the Unix epoch.\n\nBinds:\n    GetCreationDate() const\n\n"
               "Returns:\n    int: seconds since the Unix epoch\n");
        Attach("get_process_id", [this] { return process_id; },
               "\nId of the process that created the exception.\n\nBinds:\n    pid_t GetProcessId() const\n\n"
               "Returns:\n    int: process id\n");
        Attach("get_host_name", [this] { return host_name; },
               "\nHost on which the exception was created.\n\nBinds:\n    std::string GetHostName() const\n\n"
               "Returns:\n    str: host name\n");
        Attach("get_type_name", [this] { return type_name; },
               "\nClass name of the exception type.\n\nBinds:\n    std::string GetTypeName() const\n\n"
               "Returns:\n    str: type name\n");
        Attach("get_line_number", [this] { return line_number; },
               "\nSource line of the throw.\n\nBinds:\n    unsigned int GetLineNumber() const\n\n"
               "Returns:\n    int: line number\n");
        Attach("get_function_name", [this] { return function_name; },
               "\nFunction of the throw.\n\nBinds:\n    std::string GetFunctionName() const\n\n"
               "Returns:\n    str: function name\n");
        Attach("get_file_name", [this] { return file_name; },
               "\nSource file of the throw.\n\nBinds:\n    std::string GetFileName() const\n\n"
               "Returns:\n    str: file name\n");
        Attach("get_details", [this] { return details; },
               "\nException details.\n\nBinds:\n    std::string GetDetails() const\n\nReturns:\n    str: details\n");
        Attach("dump", [this] { return dump; },
               "\nAll exception details.\n\nBinds:\n    std::string Dump() const\n\nReturns:\n    str: all details\n");
        Attach("dump_with_nested", [this] { return dump_with_nested; },
               "\nAll details, those of nested exceptions included.\n\nBinds:\n    std::string DumpWithNested() const\n\n"
               "Returns:\n    str: all details with nested exceptions\n");
    }

    std::string stack_trace_as_string;
    std::string qev_stack_trace;
    std::string original_stack_trace;
    std::string full_stack_trace;
    std::chrono::system_clock::time_point time_point{};
    int64_t creation_date = 0;
    int process_id = 0;
    std::string host_name;
    std::string type_name;
    uint32_t line_number = 0;
    std::string function_name;
    std::string file_name;
    std::string details;
    std::string dump;
    std::string dump_with_nested;
};

// Use this for exceptions that derive from `QevBaseException`. `operator()` is not virtual: called
// through a reference to the base proxy, it would leave `severity` at its previous value.
template <class T>
class QevBaseExceptionPyProxy : public QevExceptionPyProxy<T> {
public:
    QevBaseExceptionPyProxy(py::handle scope, const char* name, PyObject* base)
        : QevExceptionPyProxy<T>(scope, name, base) {
        // Runs after the base constructor, when the class exists and is already published;
        // `get_severity` joins it as the last function.
        AttachAuxMethods();
    }

    void operator()(const zorv::error::QevBaseException& e) {
        QevExceptionPyProxy<T>::operator()(e);
        severity = e.GetSeverity();
    }

protected:
    void AttachAuxMethods() {
        // `this->` is needed because the base depends on `T`, and an unqualified `Attach` would
        // not be looked up there.
        this->Attach("get_severity", [this] { return severity; },
                     "\nException severity.\n\nBinds:\n    std::string GetSeverity() const\n\nReturns:\n    str: severity\n");
    }

    std::string severity;
};

}  // namespace
}  // namespace zorv::vimo::pybind
