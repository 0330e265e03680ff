#pragma once
// What every source unit of the module shares about types at the Python boundary. Included first
// by every unit, so the vector types below are opaque everywhere in the module (one type caster
// per C++ type in the whole binary):
// - The seven vector types of the vector classes are opaque: only the vector classes of the module
//   initialisation take and return them as such.
// - Elsewhere a vector crosses as a Python list through ListValue<V>: a copy of any sequence but
//   str and bytes on the way in, a new list on the way out ("List[...]" in signatures).
// - A bool or a number crosses as a Scalar<T> where it is a value of a data point (PyValue<T>) or
//   a switch (Flag), the elements of a ListValue likewise; Python signatures still read "bool",
//   "int" and "float". Every int the module takes crosses so, a setting or a time stamp as much as
//   a value. It is converted as pybind11 converts T, except that:
//   - a bool is True or False, or in the converting pass an int 0 or 1: pybind11 would take None
//     as False and any number Python holds true (0.5, 2) as True;
//   - a number outside the range of T raises OverflowError at once, naming T's range: pybind11
//     would let an int fit no overload, or a later one (2**63 became a BOOLEAN True in
//     create_data_point_by_value; 2**1024 fitted no DOUBLE overload), and would turn a finite
//     float beyond SINGLE's range into an infinity. Infinities and NaN given as such pass.
// - A text of a data point (a STRING value, the elements of a VECTOR_STRING value) crosses as a
//   Text: in, a str or bytes holding UTF-8 text, while bytes that are no UTF-8 raise TypeError at
//   once (stored, they would make a value that Python can never read); out, a str
//   (UnicodeDecodeError for a text another client stored that is no UTF-8, naming the data point
//   for a value read or handed to a listener: RequireReadableText). A BINARY value also
//   takes bytes (and a bytearray) as a whole, besides any sequence of ints.
// - None: pybind11 passes None for an object held by std::shared_ptr (listener, provider,
//   configuration, metadata) or for a callable as an empty pointer or function, which the library
//   would dereference or call. A binding that takes one marks it py::arg(name).none(false): None
//   then fits no overload, and the TypeError lists the signature with the argument's name.
// - Every argument of every binding has a name (py::arg), usable as a keyword, and every binding
//   a docstring; positional calls are as without names.
// - SharedWithPython(p): the std::shared_ptr handed to Python for a library object whose
//   destruction may take a library lock or join a thread (providers, data points). When Python
//   drops the last reference, the library object is released with the interpreter lock given up,
//   so a library thread waiting for that lock in a listener callback cannot deadlock with it.
//   OwnedByPythonAlone tells whether such an object is the Python object's alone (collectable.h).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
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

// A text that crosses the boundary as UTF-8 (see above).
struct Text : std::string {
    Text() = default;
    Text(const std::string& text) : std::string(text) {}
    Text(std::string&& text) : std::string(std::move(text)) {}
};

// The str of UTF-8 bytes. Bytes that are no UTF-8 raise UnicodeDecodeError (as
// pybind11::error_already_set); with `whose` ("the STRING value of data point ...") its reason
// names what held them.
py::str DecodeText(std::string_view bytes, const std::string& whose = std::string());

// Refuses a value read from a data point whose text is no UTF-8 (another client stored it) with
// DecodeText's error naming the data point, so that the read fails rather than every later
// get_value. Other value types pass.
template <class T>
void RequireReadableText(const std::string& uri, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        DecodeText(value, "the STRING value of data point " + uri);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        for (size_t i = 0; i < value.size(); ++i)
            DecodeText(value[i], "element " + std::to_string(i) + " of the VECTOR_STRING value of data point " + uri);
    }
}

template <class T>
constexpr bool kIsTextValue = std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>;

// A text value as a listener is handed it: the library's value, which every listener of the data
// point shares, seen through an object of its own that also names the data point, so that
// get_value refuses a text that is no UTF-8 with RequireReadableText's error, as read_value does.
// The text is not copied: the object's value pointer borrows the library value's, which it keeps
// alive. (The URI cannot ride in the holder of the Python object instead: pybind11 holds a value
// through the value's own shared_from_this.) Made with std::make_shared, like every value.
template <class T>
class HeardValue final : public QevVimoDpValue<T> {
    static_assert(kIsTextValue<T>, "a text value");

public:
    template <class U = T, std::enable_if_t<std::is_same_v<U, std::string>, int> = 0>
    HeardValue(std::shared_ptr<QevVimoDpValue<T>> heard, std::string uri)
        : QevVimoDpValue<T>(T(), heard->GetQuality(), heard->GetTimestamp(), heard->GetType(),
                            heard->GetDataLocation(), heard->GetDataLocationKey(), heard->GetNumberOfSlices()) {
        Borrow(std::move(heard), std::move(uri));
    }
    template <class U = T, std::enable_if_t<!std::is_same_v<U, std::string>, int> = 0>
    HeardValue(std::shared_ptr<QevVimoDpValue<T>> heard, std::string uri)
        : QevVimoDpValue<T>(T(), heard->GetQuality(), heard->GetTimestamp(), heard->GetType(),
                            heard->GetDataLocation(), heard->GetNumberOfSlices()) {
        Borrow(std::move(heard), std::move(uri));
    }
    ~HeardValue() override { (void)this->m_value.release(); }  // the borrowed value is not ours to free
    HeardValue(const HeardValue&) = delete;
    HeardValue& operator=(const HeardValue&) = delete;

    const std::string& GetUri() const { return m_uri; }

private:
    void Borrow(std::shared_ptr<QevVimoDpValue<T>> heard, std::string uri) {
        this->SetTrace(heard->GetTrace());
        m_uri = std::move(uri);
        m_heard = std::move(heard);
        this->m_value.reset(m_heard->m_value.get());  // last, and nothing throws after it
    }

    std::shared_ptr<QevVimoDpValue<T>> m_heard;
    std::string m_uri;
};

// For a text value handed to a listener (HeardValue): RequireReadableText with its data point.
// Other values pass.
template <class T>
void RequireReadableHeardText(const QevVimoDpValue<T>& value) {
    if constexpr (kIsTextValue<T>) {
        if (const auto* heard = dynamic_cast<const HeardValue<T>*>(&value))
            RequireReadableText(heard->GetUri(), value.GetValue());
    }
}

// A bool or a number that crosses the boundary checked (see above).
template <class T>
struct Scalar {
    static_assert(std::is_arithmetic_v<T>, "bool or a number");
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
// the numbers, Text for a text, else T itself.
template <class T>
using PyValue = std::conditional_t<
    IsStdVector<T>::value, ListValue<T>,
    std::conditional_t<std::is_arithmetic_v<T>, Scalar<T>, std::conditional_t<std::is_same_v<T, std::string>, Text, T>>>;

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
    // Whether the library holds no other reference to the object.
    bool Sole() const { return m_object.use_count() == 1; }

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

// Whether `holder`, the holder of a Python object, owns its library object alone: no other holder
// shares it and, for an object handed over by SharedWithPython, the library holds no other
// reference to it. An answer of a moment: a library thread may take a reference it can reach.
template <class T>
bool OwnedByPythonAlone(const std::shared_ptr<T>& holder) {
    if (holder.use_count() != 1) return false;
    const auto* share = std::get_deleter<DropWithoutInterpreterLock>(holder);
    return share == nullptr || share->Sole();
}

}  // namespace zorv::vimo::pybind

namespace pybind11 {
// A typed value crosses as the class of its static type QevVimoDpValue<T>. Its dynamic type (the
// library's implementation class, or HeardValue) is never bound: looking that up on every value
// handed to a listener (in this module's and in the shared type tables) could never find it.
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
        if constexpr (std::is_same_v<T, bool>) {
            return LoadBool(src, convert);
        } else if constexpr (std::is_floating_point_v<T>) {
            return LoadReal(src, convert);
        } else {
            if (IsInteger(src)) return LoadInteger(src);
            make_caster<T> inner;
            if (!inner.load(src, convert)) return false;
            value = cast_op<T>(inner);
            return true;
        }
    }

    static handle cast(const Checked& src, return_value_policy policy, handle parent) {
        return make_caster<T>::cast(src.value, policy, parent);
    }

private:
    // An int, or an object that stands for one (__index__).
    static bool IsInteger(handle src) { return PyLong_Check(src.ptr()) || PyIndex_Check(src.ptr()); }

    // True and False as pybind11 takes them (numpy's bool too); in the converting pass, after every
    // overload had its chance at an exact match, also an int 0 or 1.
    bool LoadBool(handle src, bool convert) {
        make_caster<bool> exact;
        if (exact.load(src, false)) {
            value = cast_op<bool>(exact);
            return true;
        }
        if (!convert || !IsInteger(src)) return false;
        const object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        const long number = index ? PyLong_AsLong(index.ptr()) : -1;
        if (PyErr_Occurred()) PyErr_Clear();
        if (number != 0 && number != 1) return false;
        value = number == 1;
        return true;
    }

    // A float; in the converting pass also an int or another object that converts to float.
    bool LoadReal(handle src, bool convert) {
        if (!convert && !PyFloat_Check(src.ptr())) return false;
        const double number = PyFloat_AsDouble(src.ptr());
        if (number == -1.0 && PyErr_Occurred()) {
            if (IsInteger(src) && PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                OutOfRange("int");
            }
            PyErr_Clear();
            return false;
        }
        // The smallest magnitude that float rounds to infinity: halfway between its largest value
        // and 2**128. Below it a double rounds to a finite float.
        constexpr double kSingleOverflow = 0x1.ffffffp+127;
        if (std::is_same_v<T, float> && std::isfinite(number) && std::fabs(number) >= kSingleOverflow)
            OutOfRange(IsInteger(src) ? std::string("int") : "float " + NumberText(number));
        value = static_cast<T>(number);
        return true;
    }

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
                OutOfRange("int");
            value = static_cast<T>(signed_value);
        } else {
            if (overflow < 0 || (overflow == 0 && signed_value < 0)) OutOfRange("int");
            unsigned long long unsigned_value = static_cast<unsigned long long>(signed_value);
            if (overflow > 0) {
                unsigned_value = PyLong_AsUnsignedLongLong(index.ptr());
                if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    PyErr_Clear();
                    OutOfRange("int");
                }
            }
            if (unsigned_value > std::numeric_limits<T>::max()) OutOfRange("int");
            value = static_cast<T>(unsigned_value);
        }
        return true;
    }

    // A number as error texts show it: floats as the shortest text that reads back as the same value.
    template <class N>
    static std::string NumberText(N number) {
        if constexpr (std::is_floating_point_v<N>) {
            char text[64];
            return std::string(text, std::to_chars(text, text + sizeof text, number).ptr);
        } else {
            return std::to_string(number);
        }
    }

    // Raised from the conversion itself: no other overload is tried, a number of the right kind
    // being there. `given` says what was given: "int" or "float <value>".
    [[noreturn]] static void OutOfRange(const std::string& given) {
        std::string type;
        if constexpr (std::is_floating_point_v<T>)
            type = std::is_same_v<T, float> ? "SINGLE" : "DOUBLE";
        else
            type = (std::is_signed_v<T> ? "INT" : "UINT") + std::to_string(8 * sizeof(T));
        const std::string text = given + " out of the range of " + type + " (" +
                                 NumberText(std::numeric_limits<T>::lowest()) + " to " +
                                 NumberText(std::numeric_limits<T>::max()) + ")";
        PyErr_SetString(PyExc_OverflowError, text.c_str());
        throw error_already_set();
    }
};

// The contents of a bytes or bytearray object, viewed in place; false for any other object.
inline bool ViewBytes(handle src, std::string_view& bytes) {
    if (src && PyBytes_Check(src.ptr())) {
        bytes = std::string_view(PyBytes_AS_STRING(src.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(src.ptr())));
        return true;
    }
    if (src && PyByteArray_Check(src.ptr())) {
        bytes = std::string_view(PyByteArray_AS_STRING(src.ptr()),
                                 static_cast<size_t>(PyByteArray_GET_SIZE(src.ptr())));
        return true;
    }
    return false;
}

// A binary value takes bytes and a bytearray as they are (pybind11's list conversion refuses
// bytes, and would convert a bytearray byte by byte).
template <>
struct type_caster<zorv::vimo::pybind::ListValue<zorv::vimo::BinaryData>>
    : list_caster<zorv::vimo::pybind::ListValue<zorv::vimo::BinaryData>, zorv::vimo::pybind::Scalar<uint8_t>> {
    bool load(handle src, bool convert) {
        std::string_view bytes;
        if (!ViewBytes(src, bytes)) return list_caster::load(src, convert);
        value.assign(bytes.begin(), bytes.end());
        return true;
    }
};

template <>
struct type_caster<zorv::vimo::pybind::Text> {
    PYBIND11_TYPE_CASTER(zorv::vimo::pybind::Text, const_name("str"));

    // A str, or bytes or a bytearray of UTF-8 text; bytes that are no UTF-8 raise TypeError from
    // the conversion itself (no other overload is tried: they would fit none).
    bool load(handle src, bool) {
        if (src && PyUnicode_Check(src.ptr())) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
            if (utf8 == nullptr) {
                PyErr_Clear();  // lone surrogates: no text of UTF-8 holds them
                return false;
            }
            value.assign(utf8, static_cast<size_t>(size));
            return true;
        }
        std::string_view text;
        if (!ViewBytes(src, text)) return false;
        try {
            zorv::vimo::pybind::DecodeText(text);
        } catch (error_already_set& failure) {
            const std::string why = "bytes given as text are no UTF-8 (" + std::string(str(failure.value())) +
                                    "): a text takes a str or UTF-8 bytes; store other bytes as a BINARY value";
            failure.restore();
            raise_from(PyExc_TypeError, why.c_str());
            throw error_already_set();
        }
        value.assign(text);
        return true;
    }

    static handle cast(const std::string& src, return_value_policy, handle) {
        return zorv::vimo::pybind::DecodeText(src).release();
    }
};
}  // namespace pybind11::detail
