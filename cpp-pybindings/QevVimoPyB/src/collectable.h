#pragma once
// Python's cyclic collector and the links between data point objects and listener objects that run
// through the library. A handler that keeps its data point (self.dp = dp) makes the cycle
//   data point object -> library data point -> listener -> handler -> data point object,
// whose middle links Python cannot see; left so, the cycle lives until the process ends, and the
// data point keeps its subscription. So the data point and listener classes take part in
// collection:
// - A data point holds a Python listener through a share of its own (ShareWithDataPoint): the
//   share owns a reference to the listener's Python object, which owns the library listener, so
//   the library listener is owned by its Python object alone.
// - A data point object whose library data point it owns alone (OwnedByPythonAlone) visits the
//   listener objects that the shares given to that data point hold.
// - A listener object whose library listener it owns alone visits its handler; clearing it drops
//   the handler, and the listener calls nothing from then on.
// A dropped cycle is thus freed by the collector, and its library data point with it; anything of
// it that Python still reaches keeps all of it, so a kept listener hears every value. A data point
// or listener that a library thread holds for a moment (a notification under way) is not visited:
// its cycle waits for a later collection.
//
// Threading: with the interpreter lock held, but a share goes on any thread (it takes the lock to
// release its reference, or abandons the reference when the interpreter is going away). The record
// of the shares has a mutex of its own, never held while the interpreter lock is waited for.

#include "qevVimoPyTypes.h"

#include <memory>

namespace zorv::vimo::pybind {

// The deleter of a share: owns one reference to a listener's Python object, recorded under the
// library data point the share was given to until the share goes.
class ListenerShare {
public:
    // Takes over the reference `listener_object`.
    ListenerShare(const void* data_point, PyObject* listener_object);
    // The share went: the record goes, and the reference is released.
    void operator()(const void*) const noexcept;

    // Visits the listener objects that the shares given to `data_point` hold.
    static int Visit(const void* data_point, visitproc visit, void* arg);

private:
    const void* m_data_point;
    PyObject* m_listener_object;
};

// What `data_point` is to hold of the Python listener whose library listener is `listener`: a
// share of the library listener that owns a reference to the Python object. With the interpreter
// lock held.
template <class Listener>
std::shared_ptr<Listener> ShareWithDataPoint(const void* data_point, const std::shared_ptr<Listener>& listener) {
    py::object listener_object = py::cast(listener);  // the Python object of the library listener
    return std::shared_ptr<Listener>(listener.get(), ListenerShare(data_point, listener_object.release().ptr()));
}

namespace detail {

// The C++ object of class C in a Python object and its holder; null while the object has none.
template <class C>
struct Held {
    void* value = nullptr;
    const std::shared_ptr<C>* holder = nullptr;
};

template <class C>
Held<C> Constructed(PyObject* self) {
    static const py::detail::type_info* const type = py::detail::get_type_info(typeid(C));
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    // An object is tracked from its allocation on, and a collection may come before pybind11 has
    // laid out its values and holders (the first object of a class makes a cache of the class's
    // bases first, Python objects among them).
    if (!instance->simple_layout && instance->nonsimple.values_and_holders == nullptr) return {};
    const py::detail::value_and_holder held = instance->get_value_and_holder(type, false);
    if (held.inst == nullptr || !held.holder_constructed()) return {};
    return {held.value_ptr(), &held.holder<std::shared_ptr<C>>()};
}

// The instances of a class that takes part in collection leave the collector before they go.
void DeallocUntracked(PyObject* self);

// The class option that makes a class take part in collection with `traverse` and `clear` (may be
// null); its instances leave the collector before they go.
template <traverseproc traverse, inquiry clear>
py::custom_type_setup TakingPart() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_dealloc = DeallocUntracked;
        type->tp_traverse = traverse;
        type->tp_clear = clear;
    });
}

// The traversal of a data point object of DP and of a listener object of Listener, and the clearing
// of a listener object (see above).
template <class DP>
int TraverseDataPoint(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const Held<DP> held = Constructed<DP>(self);
    if (held.holder == nullptr || !OwnedByPythonAlone(*held.holder)) return 0;
    return ListenerShare::Visit(held.value, visit, arg);
}

template <class Listener>
int TraverseListener(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const Held<Listener> held = Constructed<Listener>(self);
    if (held.holder != nullptr && held.holder->use_count() == 1) Py_VISIT((*held.holder)->Handler());
    return 0;
}

template <class Listener>
int ClearListener(PyObject* self) {
    const Held<Listener> held = Constructed<Listener>(self);
    if (held.holder != nullptr) (*held.holder)->DropHandler();
    return 0;
}

}  // namespace detail

// The class option that makes the data point class of DP take part in collection (see above).
template <class DP>
py::custom_type_setup DataPointCollection() {
    return detail::TakingPart<detail::TraverseDataPoint<DP>, nullptr>();
}

// The class option that makes the listener class of Listener take part in collection (see above);
// Listener has Handler() and DropHandler().
template <class Listener>
py::custom_type_setup ListenerCollection() {
    return detail::TakingPart<detail::TraverseListener<Listener>, detail::ClearListener<Listener>>();
}

}  // namespace zorv::vimo::pybind
