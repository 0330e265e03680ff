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
// Interpreter exit: calls pass the interpreter gate (interpreter.h), which closes at exit. A call
// that still meets a finalising interpreter is ended by it with a forced unwind, which the bridge
// lets through.

#include "qevVimoPyB.h"

#include <cxxabi.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "interpreter.h"
#include "qevVimoListenerCall.h"
#include "subscriptions.h"
#include "qevVimoSubscription.h"

namespace zorv::vimo::pybind {
namespace {

thread_local ListenerErrorsToCaller* errors_to_caller = nullptr;  // the innermost on this thread

// "<type name>: <text>" of a Python error, without the traceback that its what() appends. With the
// interpreter lock held.
std::string Describe(const py::error_already_set& error) {
    try {
        std::string text = py::str(error.type().attr("__name__"));
        const std::string message = py::str(error.value());
        if (!message.empty()) text += ": " + message;
        return text;
    } catch (py::error_already_set&) {
        return error.what();
    }
}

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
        if (Py_IsInitialized() && PyGILState_Check()) {
            DropPythonObjects();
            return;
        }
        GatePassage passage;
        if (!passage) {
            // The interpreter is going away: abandon the references.
            mPyImpl.release();
            mPyUri.release();
            return;
        }
        py::gil_scoped_acquire lock;
        DropPythonObjects();
    }

    void NewValue(std::shared_ptr<QevVimoDpValue<T>> value, Uri uri) override {
        Call(Method::NewValue, false, value, uri);
    }

private:
    template <class... Args>
    void Call(Method method, bool optional, const Args&... args) {
        GatePassage passage;
        if (!passage) return;
        std::unique_ptr<py::gil_scoped_acquire> lock;
        try {
            lock = KeptThreadState::AcquireLock();
            py::object bound;  // released before the lock
            try {
                const py::handle name = MethodName(method);
                if (optional && !py::hasattr(mPyImpl, name)) return;
                bound = mPyImpl.attr(name);
                bound(ToPython(args)...);
            } catch (py::error_already_set& e) {
                std::string text = Describe(e);
                // An error kept for the subscribing caller is not shown; of the others, only the
                // failure the library logs in full is shown with its traceback, the ones it counts
                // are dropped here.
                if (!ListenerErrorsToCaller::Keep(this) &&
                    ListenerCall::NoteFailure(dynamic_cast<const void*>(this), text))
                    e.discard_as_unraisable(bound ? bound : mPyImpl);
                throw std::runtime_error(std::move(text));
            }
        } catch (abi::__forced_unwind&) {
            // The interpreter ends this thread: without it, nothing Python may be touched.
            if (!Py_IsInitialized()) (void)lock.release();
            throw;
        }
    }

    // With the interpreter lock held. The URI object of the last call is handed out again while
    // the URI stays the same (a listener hears of one data point): Python URI objects are
    // immutable, and making one per notification was a good part of a call's cost.
    py::handle ToPython(const Uri& uri) {
        if (!mPyUri || uri.string() != mPyUriText) {
            mPyUri = py::cast(uri);
            mPyUriText = uri.string();
        }
        return mPyUri;
    }
    template <class A>
    const A& ToPython(const A& argument) {
        return argument;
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
    py::class_<Listener, Base, std::shared_ptr<Listener>>(scope, pyClassName.c_str(), py::module_local(local))
        .def(py::init<py::object&, QevBasicDataType>(), py::arg("handler").none(false), py::arg("type"), py::pos_only())
        .def("get_type", &QevVimoDpSubscriptionBase::GetType, "Return Qev basic type");
}

}  // namespace

ListenerErrorsToCaller::ListenerErrorsToCaller(const QevVimoDpSubscriptionBase* listener)
    : m_listener(listener), m_outer(errors_to_caller) {
    errors_to_caller = this;
}
ListenerErrorsToCaller::~ListenerErrorsToCaller() { errors_to_caller = m_outer; }

bool ListenerErrorsToCaller::Keep(const QevVimoDpSubscriptionBase* listener) {
    ListenerErrorsToCaller* current = errors_to_caller;
    if (current == nullptr || current->m_listener != listener) return false;
    current->m_error = std::current_exception();
    return true;
}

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
