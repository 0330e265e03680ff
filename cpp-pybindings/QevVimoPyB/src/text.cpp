// Texts of data points between UTF-8 bytes and str (qevVimoPyTypes.h).

#include "qevVimoPyTypes.h"

namespace zorv::vimo::pybind {

py::str DecodeText(std::string_view bytes, const std::string& whose) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (text != nullptr) return py::reinterpret_steal<py::str>(text);
    // An empty whose, or an error other than bad bytes such as MemoryError, is passed on
    // unchanged.
    if (whose.empty() || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    // The same error, its reason followed by what held the bytes.
    const py::error_already_set failure;
    // Constructing failure took the error out of the interpreter, so the calls below start with
    // none pending. The pointer is borrowed and valid only while failure lives.
    PyObject* error = failure.value().ptr();
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    PyObject* reason = PyUnicodeDecodeError_GetReason(error);
    if (reason == nullptr || PyUnicodeDecodeError_GetStart(error, &start) != 0 ||
        PyUnicodeDecodeError_GetEnd(error, &end) != 0) {
        // reason may be set although a later getter failed; Py_XDECREF drops that reference and
        // accepts null too.
        Py_XDECREF(reason);
        throw py::error_already_set();
    }
    // For the bytes 61 ff held by "x", this gives "invalid start byte (x is no UTF-8 text)", with
    // start 1 and end 2 kept.
    const std::string named =
        std::string(py::reinterpret_steal<py::str>(reason)) + " (" + whose + " is no UTF-8 text)";
    const py::object renamed = py::reinterpret_steal<py::object>(PyUnicodeDecodeError_Create(
        "utf-8", bytes.data(), static_cast<Py_ssize_t>(bytes.size()), start, end, named.c_str()));
    if (!renamed) throw py::error_already_set();
    PyErr_SetObject(PyExc_UnicodeDecodeError, renamed.ptr());
    throw py::error_already_set();
}

}  // namespace zorv::vimo::pybind
