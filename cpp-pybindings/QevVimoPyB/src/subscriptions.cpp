// Listener classes of submodule "subs" and the bridge that turns the library's listener calls into
// calls of a Python handler object's methods ("new_value", "value_stale", "value_changed",
// "dp_removed" and the optional "metadata_modified" and "metadata_changed").
//
// Threading: the library calls listeners on its subscription thread, its stale timer threads and,
// once, on a Python thread that subscribes with an immediate answer. Each call takes the
// interpreter lock only while the handler runs. A failing handler reaches the library as
// std::runtime_error with the Python error's type and text; the library logs it, limited per
// listener and callback (qevVimoListenerCall.h), and calls the other listeners. The failure it logs
// in full is also shown as an unraisable exception, with the traceback. In the immediate answer of a
// subscribe the Python error itself reaches the caller instead (subscriptions.h).
//
// A listener object takes part in Python's cyclic collection (collectable.h): cleared, it drops
// its handler and calls nothing any more.
//
// Interpreter exit: calls pass the interpreter gate (interpreter.h), which closes at exit. A handler
// still running after the wait at exit meets the finalising interpreter at its next take of the
// interpreter lock, and the interpreter ends the thread there with a forced unwind, which the bridge
// lets through without the lock: it then abandons every Python reference of the call (see
// CallReferences) instead of releasing it while the finalising thread frees the interpreter.

#include "qevVimoPyB.h"

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "collectable.h"
#include "interpreter.h"
#include "qevVimoListenerCall.h"
#include "subscriptions.h"
#include "qevVimoSubscription.h"

namespace zorv::vimo::pybind {
namespace {

thread_local ListenerErrorsToCaller* errors_to_caller = nullptr;  // the innermost on this thread

// The Python references of one listener call, all held in the call's own frame: a thread that a
// finalising interpreter ends is unwound without the interpreter lock, and releasing a reference
// then (in this frame or in one nearer to the handler) could free an object while the finalising
// thread frees the interpreter. The call's handler of that unwind abandons them all. So what runs
// Python code during the call (the handler, its error's text, the unraisable hook) keeps what it
// makes in here, never in a temporary of its own. Released as usual otherwise, the lock last.
struct CallReferences {
    static constexpr size_t MAX_ARGUMENTS = 2;

    std::unique_ptr<py::gil_scoped_acquire> lock;
    py::object bound;  // the handler method
    std::array<py::object, MAX_ARGUMENTS> arguments;
    py::object error_type, error_value, error_trace;  // the handler's error, fetched
    py::object text;                                  // a text made from the error

    void Abandon() {
        for (py::object* reference : {&bound, &arguments[0], &arguments[1], &error_type, &error_value,
                                      &error_trace, &text})
            (void)reference->release();
        (void)lock.release();
    }

    // Takes the Python error that is set. With the interpreter lock held.
    void FetchError() {
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        error_type = py::reinterpret_steal<py::object>(type);
        error_value = py::reinterpret_steal<py::object>(value);
        error_trace = py::reinterpret_steal<py::object>(trace);
    }

    // Sets the fetched error again, handing it over to the interpreter.
    void RestoreError() {
        PyErr_Restore(error_type.release().ptr(), error_value.release().ptr(), error_trace.release().ptr());
    }

    // "<type name>: <text>" of the fetched error, without a traceback. With the interpreter lock held.
    std::string DescribeError() {
        std::string description = Text(error_type ? PyObject_GetAttrString(error_type.ptr(), "__name__") : nullptr);
        if (description.empty()) description = error_type ? reinterpret_cast<PyTypeObject*>(error_type.ptr())->tp_name : "error";
        const std::string message = Text(error_value ? PyObject_Str(error_value.ptr()) : nullptr);
        if (!message.empty()) description += ": " + message;
        return description;
    }

private:
    // The UTF-8 text of a new reference to a str, held in `text` while it is read; empty when there
    // is none (the error of making it is cleared).
    std::string Text(PyObject* made) {
        text = py::reinterpret_steal<py::object>(made);
        Py_ssize_t size = 0;
        const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
        std::string result = utf8 != nullptr ? std::string(utf8, static_cast<size_t>(size)) : std::string();
        if (utf8 == nullptr) PyErr_Clear();
        text = py::object();
        return result;
    }
};

// The handler methods the bridge calls.
enum class Method { NewValue, ValueStale, ValueChanged, DpRemoved, MetadataModified, MetadataChanged, Count };

// The name of a handler method as an interned string, made on first use and never freed: a lookup
// by it spares making and hashing a new string on every call. Only with the interpreter lock held.
py::handle MethodName(Method method) {
    static const char* const texts[] = {"new_value",   "value_stale",       "value_changed",
                                        "dp_removed",  "metadata_modified", "metadata_changed"};
    static_assert(sizeof texts / sizeof texts[0] == static_cast<size_t>(Method::Count), "a name per method");
    static PyObject* names[static_cast<size_t>(Method::Count)] = {};  // guarded by the interpreter lock
    PyObject*& name = names[static_cast<size_t>(method)];
    if (name == nullptr) {
        name = PyUnicode_InternFromString(texts[static_cast<size_t>(method)]);
        if (name == nullptr) throw py::error_already_set();
    }
    return name;
}

template <class T, class Base>
class PyQevVimoDpSubscription : public Base {
public:
    using Uri = zorv::kesh::Uri;

    PyQevVimoDpSubscription(py::object& impl, QevBasicDataType type) : Base(type), mPyImpl(impl) {}
    PyQevVimoDpSubscription(const PyQevVimoDpSubscription&) = delete;
    PyQevVimoDpSubscription& operator=(const PyQevVimoDpSubscription&) = delete;

    void DpRemoved(Uri uri) override { Call(Method::DpRemoved, false, uri); }
    void ValueChanged(Uri uri) override { Call(Method::ValueChanged, false, uri); }
    void ValueStale(Uri uri) override { Call(Method::ValueStale, false, uri); }
    void MetadataModified(std::string name) override {
        Call(Method::MetadataModified, true, name);
    }
    void MetadataChanged(Uri uri, std::string name) override {
        Call(Method::MetadataChanged, true, uri, name);
    }

    // May run on any thread, with or without the interpreter lock.
    ~PyQevVimoDpSubscription() override {
        DropPythonReferences([this] { DropPythonObjects(); },
                             [this] {
                                 mPyImpl.release();
                                 mPyUri.release();
                             });
    }

    // The handler object (null once dropped). With the interpreter lock held.
    PyObject* Handler() const { return mPyImpl.ptr(); }
    // Lets the handler go: the listener calls nothing from now on. With the interpreter lock held.
    void DropHandler() { mPyImpl = py::object(); }

    void NewValue(std::shared_ptr<QevVimoDpValue<T>> value, Uri uri) override {
        if constexpr (kIsTextValue<T>) value = std::make_shared<HeardValue<T>>(std::move(value), uri.string());
        Call(Method::NewValue, false, value, uri);
    }

private:
    template <class... Args>
    void Call(Method method, bool optional, const Args&... args) {
        static_assert(sizeof...(Args) <= CallReferences::MAX_ARGUMENTS, "a reference per argument");
        GatePassage passage;
        if (!passage) return;
        CallReferences held;
        try {
            held.lock = KeptThreadState::AcquireLock();
            if (!mPyImpl) return;  // dropped by the collector (collectable.h)
            const py::handle name = MethodName(method);
            if (optional && !py::hasattr(mPyImpl, name)) return;
            held.bound = py::reinterpret_steal<py::object>(PyObject_GetAttr(mPyImpl.ptr(), name.ptr()));
            if (held.bound) {
                size_t next = 0;
                ((held.arguments[next++] = ToPython(args)), ...);
                // The arguments end at the first empty one. (A call made without the interpreter's
                // newer calling functions: the module must still load into another version of the
                // interpreter, to be refused by pybind11's version check.)
                PyObject* result = PyObject_CallFunctionObjArgs(held.bound.ptr(), held.arguments[0].ptr(),
                                                                held.arguments[1].ptr(), nullptr);
                if (result != nullptr) {
                    Py_DECREF(result);
                    return;
                }
            }
            Failed(held);
        } catch (abi::__forced_unwind&) {
            held.Abandon();
            throw;
        }
    }

    // The handler method could not be had or raised: the error set is shown or kept as the header
    // says, and reaches the library as std::runtime_error. With the interpreter lock held.
    [[noreturn]] void Failed(CallReferences& held) {
        held.FetchError();
        std::string text = held.DescribeError();
        if (ListenerErrorsToCaller::Wants(this)) {
            held.RestoreError();
            ListenerErrorsToCaller::Keep(std::make_exception_ptr(py::error_already_set()));
        } else if (ListenerCall::NoteFailure(dynamic_cast<const void*>(this), text)) {
            // Only the failure the library logs in full is shown, the ones it counts are dropped.
            held.RestoreError();
            PyErr_WriteUnraisable(held.bound ? held.bound.ptr() : mPyImpl.ptr());
        }
        throw std::runtime_error(std::move(text));
    }

    // With the interpreter lock held. The URI object of the last call is handed out again while
    // the URI stays the same (a listener hears of one data point): Python URI objects are
    // immutable, and making one per notification was a good part of a call's cost.
    py::object ToPython(const Uri& uri) {
        if (!mPyUri || uri.string() != mPyUriText) {
            mPyUri = py::cast(uri);
            mPyUriText = uri.string();
        }
        return mPyUri;
    }
    template <class A>
    py::object ToPython(const A& argument) {
        return py::cast(argument);
    }

    void DropPythonObjects() {
        mPyImpl = py::object();
        mPyUri = py::object();
    }

    py::object mPyImpl;
    py::object mPyUri;        // guarded by the interpreter lock
    std::string mPyUriText;   // the text of mPyUri
};

template <class T>
void bindQevVimoSubscription(py::handle scope, const std::string& pyBaseClassName, const std::string& pyClassName,
                             bool local) {
    using Base = QevVimoDpSubscription<T>;
    using Listener = PyQevVimoDpSubscription<T, Base>;
    py::class_<Base, std::shared_ptr<Base>>(scope, pyBaseClassName.c_str(), py::module_local(local));
    py::class_<Listener, Base, std::shared_ptr<Listener>>(scope, pyClassName.c_str(), py::module_local(local),
                                                          ListenerCollection<Listener>())
        .def(py::init<py::object&, QevBasicDataType>(), py::arg("handler").none(false), py::arg("type"),
             "A listener calling handler's methods (new_value, value_stale, value_changed, dp_removed, and "
             "metadata_modified and metadata_changed when it has them); type: the data point's type code.")
        .def("get_type", &QevVimoDpSubscriptionBase::GetType, "Return Qev basic type");
}

}  // namespace

ListenerErrorsToCaller::ListenerErrorsToCaller(const QevVimoDpSubscriptionBase* listener)
    : m_listener(listener), m_outer(errors_to_caller) {
    errors_to_caller = this;
}
ListenerErrorsToCaller::~ListenerErrorsToCaller() { errors_to_caller = m_outer; }

bool ListenerErrorsToCaller::Wants(const QevVimoDpSubscriptionBase* listener) {
    return errors_to_caller != nullptr && errors_to_caller->m_listener == listener;
}

void ListenerErrorsToCaller::Keep(std::exception_ptr error) { errors_to_caller->m_error = std::move(error); }

void ListenerErrorsToCaller::RethrowKept() const {
    if (m_error) std::rethrow_exception(m_error);
}

void bindSubscriptions(py::module_ m) {
    py::module_ subs = m.def_submodule("subs");
    bindQevVimoSubscription<double>(subs, "QevVimoDpSubscriptionDoubleBase", "QevVimoDpSubscriptionDouble", false);
    bindQevVimoSubscription<float>(subs, "QevVimoDpSubscriptionSingleBase", "QevVimoDpSubscriptionSingle", false);
    bindQevVimoSubscription<uint8_t>(subs, "QevVimoDpSubscriptionUint8Base", "QevVimoDpSubscriptionUint8", false);
    bindQevVimoSubscription<int8_t>(subs, "QevVimoDpSubscriptionInt8Base", "QevVimoDpSubscriptionInt8", false);
    bindQevVimoSubscription<uint16_t>(subs, "QevVimoDpSubscriptionUint16Base", "QevVimoDpSubscriptionUint16", false);
    bindQevVimoSubscription<int16_t>(subs, "QevVimoDpSubscriptionInt16Base", "QevVimoDpSubscriptionInt16", false);
    bindQevVimoSubscription<uint32_t>(subs, "QevVimoDpSubscriptionUint32Base", "QevVimoDpSubscriptionUint32", false);
    bindQevVimoSubscription<int32_t>(subs, "QevVimoDpSubscriptionInt32Base", "QevVimoDpSubscriptionInt32", false);
    bindQevVimoSubscription<uint64_t>(subs, "QevVimoDpSubscriptionUint64Base", "QevVimoDpSubscriptionUint64", false);
    bindQevVimoSubscription<int64_t>(subs, "QevVimoDpSubscriptionInt64Base", "QevVimoDpSubscriptionInt64", false);
    bindQevVimoSubscription<std::string>(subs, "QevVimoDpSubscriptionStringBase", "QevVimoDpSubscriptionString", false);
    bindQevVimoSubscription<std::vector<std::string>>(subs, "QevVimoDpSubscriptionVectorStringBase",
                                                      "QevVimoDpSubscriptionVectorString", false);
    bindQevVimoSubscription<bool>(subs, "QevVimoDpSubscriptionBooleanBase", "QevVimoDpSubscriptionBoolean", false);
    bindQevVimoSubscription<std::vector<float>>(subs, "QevVimoDpSubscriptionVectorSingleBase",
                                                "QevVimoDpSubscriptionVectorSingle", false);
    bindQevVimoSubscription<std::vector<double>>(subs, "QevVimoDpSubscriptionVectorDoubleBase",
                                                 "QevVimoDpSubscriptionVectorDouble", false);
    bindQevVimoSubscription<std::vector<int16_t>>(subs, "QevVimoDpSubscriptionVectorINT16Base",
                                                  "QevVimoDpSubscriptionVectorINT16", false);
    bindQevVimoSubscription<std::vector<int32_t>>(subs, "QevVimoDpSubscriptionVectorINT32Base",
                                                  "QevVimoDpSubscriptionVectorINT32", false);
    bindQevVimoSubscription<std::vector<int64_t>>(subs, "QevVimoDpSubscriptionVectorINT64Base",
                                                  "QevVimoDpSubscriptionVectorINT64", false);
    bindQevVimoSubscription<BinaryData>(subs, "QevVimoDpSubscriptionBinaryBase", "QevVimoDpSubscriptionBinary", false);
}

}  // namespace zorv::vimo::pybind
