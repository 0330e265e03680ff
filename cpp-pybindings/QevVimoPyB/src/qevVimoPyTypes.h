#pragma once
// What every source unit of the module shares about types at the Python boundary. Included first
// by every unit, so the vector types below are opaque everywhere in the module (one type caster
// per C++ type in the whole binary):
// - The seven vector types of the vector classes are opaque: only the vector classes of the module
//   initialisation take and return them as such.
// - Elsewhere a vector crosses as a Python list through ListValue<V>: a copy of any sequence but
//   str and bytes on the way in, a new list on the way out ("List[...]" in signatures).
// - A bool or an integer crosses as a Scalar<T> where it is a value of a data point (PyValue<T>) or
//   a switch (Flag): converted as pybind11 converts T, except that None is no bool (pybind11's
//   converting pass would take it as False) and that an int outside the range of T raises
//   OverflowError at once (pybind11 would let it fit no overload, or a later one: 2**63 became a
//   BOOLEAN True in create_data_point_by_value). The integer elements of a ListValue likewise.
//   Python signatures still read "bool" and "int".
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
#include <limits>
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

// A bool or an integer that crosses the boundary checked (see above).
template <class T>
struct Scalar {
    static_assert(std::is_integral_v<T>, "bool or an integer");
    T value{};
    Scalar() = default;
    Scalar(T v) : value(v) {}
    operator T() const { return value; }
};

// A switch argument.
using Flag = Scalar<bool>;

template <class T>
struct IsStdVector : std::false_type {};
template <class E>
struct IsStdVector<std::vector<E>> : std::true_type {};

// The type a value of T takes at the boundary: ListValue<T> for vectors, Scalar<T> for bool and
// the integers, else T itself.
template <class T>
using PyValue = std::conditional_t<IsStdVector<T>::value, ListValue<T>,
                                   std::conditional_t<std::is_integral_v<T>, Scalar<T>, T>>;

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
// Integer elements are converted as scalar values are.
template <class V>
struct type_caster<zorv::vimo::pybind::ListValue<V>>
    : list_caster<zorv::vimo::pybind::ListValue<V>, zorv::vimo::pybind::PyValue<typename V::value_type>> {};

template <class T>
struct type_caster<zorv::vimo::pybind::Scalar<T>> {
    using Checked = zorv::vimo::pybind::Scalar<T>;
    PYBIND11_TYPE_CASTER(Checked, make_caster<T>::name);

    bool load(handle src, bool convert) {
        if (!src || src.is_none()) return false;
        if constexpr (!std::is_same_v<T, bool>) {
            if (PyLong_Check(src.ptr()) || PyIndex_Check(src.ptr())) return LoadInteger(src);
        }
        make_caster<T> inner;
        if (!inner.load(src, convert)) return false;
        value = cast_op<T>(inner);
        return true;
    }

    static handle cast(const Checked& src, return_value_policy policy, handle parent) {
        return make_caster<T>::cast(src.value, policy, parent);
    }

private:
    // An int, or an object that stands for one (__index__): T's value, or OverflowError.
    bool LoadInteger(handle src) {
        const object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        const long long signed_value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (signed_value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if constexpr (std::is_signed_v<T>) {
            if (overflow != 0 || signed_value < std::numeric_limits<T>::min() ||
                signed_value > std::numeric_limits<T>::max())
                OutOfRange();
            value = static_cast<T>(signed_value);
        } else {
            if (overflow < 0 || (overflow == 0 && signed_value < 0)) OutOfRange();
            unsigned long long unsigned_value = static_cast<unsigned long long>(signed_value);
            if (overflow > 0) {
                unsigned_value = PyLong_AsUnsignedLongLong(index.ptr());
                if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    PyErr_Clear();
                    OutOfRange();
                }
            }
            if (unsigned_value > std::numeric_limits<T>::max()) OutOfRange();
            value = static_cast<T>(unsigned_value);
        }
        return true;
    }

    // Raised from the conversion itself: no other overload is tried, an int of the right kind
    // being there.
    [[noreturn]] static void OutOfRange() {
        const std::string text = std::string("int out of the range of ") + (std::is_signed_v<T> ? "INT" : "UINT") +
                                 std::to_string(8 * sizeof(T)) + " (" + std::to_string(std::numeric_limits<T>::min()) +
                                 " to " + std::to_string(std::numeric_limits<T>::max()) + ")";
        PyErr_SetString(PyExc_OverflowError, text.c_str());
        throw error_already_set();
    }
};
}  // namespace pybind11::detail
