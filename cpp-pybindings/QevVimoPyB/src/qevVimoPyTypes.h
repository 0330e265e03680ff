#pragma once
// What every source unit of the module shares about types at the Python boundary. Included first
// by every unit, so the vector types below are opaque everywhere in the module (one type caster
// per C++ type in the whole binary):
// - The seven vector types of the vector classes are opaque: only the vector classes of the module
//   initialisation take and return them as such.
// - Elsewhere a vector crosses as a Python list through ListValue<V>: a copy of any sequence but
//   str and bytes on the way in, a new list on the way out ("List[...]" in signatures).
// - None: pybind11 passes None for an object held by std::shared_ptr (listener, provider,
//   configuration, metadata) or for a callable as an empty pointer or function, which the library
//   would dereference or call. A binding that takes one names all its arguments, marks that one
//   py::arg(name).none(false) and ends with py::pos_only() (arguments stay positional): None then
//   fits no overload, and the TypeError lists the signature with the argument's name.
// - SharedWithPython(p): the std::shared_ptr handed to Python for a library object whose
//   destruction may take a library lock or join a thread (providers, data points). When Python
//   drops the last reference, the library object is released with the interpreter lock given up,
//   so a library thread waiting for that lock in a listener callback cannot deadlock with it.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "interpreter.h"
#include "qevVimoDpValue.h"

PYBIND11_MAKE_OPAQUE(std::vector<std::string>)
PYBIND11_MAKE_OPAQUE(std::vector<int16_t>)
PYBIND11_MAKE_OPAQUE(std::vector<int32_t>)
PYBIND11_MAKE_OPAQUE(std::vector<int64_t>)
PYBIND11_MAKE_OPAQUE(std::vector<uint8_t>)
PYBIND11_MAKE_OPAQUE(std::vector<double>)
PYBIND11_MAKE_OPAQUE(std::vector<float>)

namespace zorv::vimo::pybind {

namespace py = pybind11;

// A vector that crosses the boundary as a Python list.
template <class V>
struct ListValue : V {
    ListValue() = default;
    ListValue(const V& value) : V(value) {}
    ListValue(V&& value) : V(std::move(value)) {}
};

template <class T>
struct IsStdVector : std::false_type {};
template <class E>
struct IsStdVector<std::vector<E>> : std::true_type {};

// The type a value of T takes at the boundary: T itself, or ListValue<T> for vectors.
template <class T>
using PyValue = std::conditional_t<IsStdVector<T>::value, ListValue<T>, T>;

// Releases the last library reference without the interpreter lock (see above).
class DropWithoutInterpreterLock {
public:
    explicit DropWithoutInterpreterLock(std::shared_ptr<void> object) : m_object(std::move(object)) {}
    void operator()(void*) {
        if (Py_IsInitialized() && PyGILState_Check()) {
            const WithoutInterpreterLock released;
            m_object.reset();
        } else {
            m_object.reset();
        }
    }

private:
    std::shared_ptr<void> m_object;
};

template <class T>
std::shared_ptr<T> SharedWithPython(std::shared_ptr<T> object) {
    if (!object) return object;
    T* raw = object.get();
    return std::shared_ptr<T>(raw, DropWithoutInterpreterLock(std::move(object)));
}

template <class T>
std::vector<std::shared_ptr<T>> SharedWithPython(std::vector<std::shared_ptr<T>> objects) {
    for (auto& object : objects) object = SharedWithPython(std::move(object));
    return objects;
}

}  // namespace zorv::vimo::pybind

namespace pybind11 {
// A typed value crosses as the class of its static type QevVimoDpValue<T>. Its dynamic type is the
// library's implementation class, which is never bound: looking that up on every value handed to
// a listener (in this module's and in the shared type tables) could never find it.
template <class T>
struct polymorphic_type_hook<zorv::vimo::QevVimoDpValue<T>> {
    static const void* get(const zorv::vimo::QevVimoDpValue<T>* src, const std::type_info*&) { return src; }
};
}  // namespace pybind11

namespace pybind11::detail {
template <class V>
struct type_caster<zorv::vimo::pybind::ListValue<V>>
    : list_caster<zorv::vimo::pybind::ListValue<V>, typename V::value_type> {};
}  // namespace pybind11::detail
