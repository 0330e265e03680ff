// The error module: the Python base class of every exception class that other extension modules
// raise for the error library's exceptions.

#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(QevErrorPyB, m) {
    PyObject* base = PyErr_NewException("QevErrorPyB.QevBaseException", PyExc_Exception, nullptr);
    if (!base) throw py::error_already_set();
    m.attr("QevBaseException") = py::reinterpret_steal<py::object>(base);
}
