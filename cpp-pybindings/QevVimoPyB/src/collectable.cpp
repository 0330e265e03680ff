#include "collectable.h"

#include <mutex>
#include <unordered_map>

#include "interpreter.h"

namespace zorv::vimo::pybind {
namespace {

// The listener objects held by the live shares, by the library data point they were given to (one
// entry per share). Never freed: shares may go on library threads after exit.
struct Shares {
    std::mutex mutex;
    std::unordered_multimap<const void*, PyObject*> held;
};

Shares& TheShares() {
    static Shares* shares = new Shares();
    return *shares;
}

}  // namespace

ListenerShare::ListenerShare(const void* data_point, PyObject* listener_object)
    : m_data_point(data_point), m_listener_object(listener_object) {
    Shares& shares = TheShares();
    try {
        std::lock_guard<std::mutex> lock(shares.mutex);
        shares.held.emplace(data_point, listener_object);
    } catch (...) {
        Py_DECREF(listener_object);  // made with the interpreter lock held
        throw;
    }
}

void ListenerShare::operator()(const void*) const noexcept {
    {
        Shares& shares = TheShares();
        std::lock_guard<std::mutex> lock(shares.mutex);
        auto [first, last] = shares.held.equal_range(m_data_point);
        for (auto entry = first; entry != last; ++entry) {
            if (entry->second == m_listener_object) {
                shares.held.erase(entry);
                break;
            }
        }
    }
    PyObject* const object = m_listener_object;
    DropPythonReferences([object] { Py_DECREF(object); }, [] {});
}

int ListenerShare::Visit(const void* data_point, visitproc visit, void* arg) {
    Shares& shares = TheShares();
    std::lock_guard<std::mutex> lock(shares.mutex);
    auto [first, last] = shares.held.equal_range(data_point);
    for (auto entry = first; entry != last; ++entry) Py_VISIT(entry->second);
    return 0;
}

namespace detail {

void DeallocUntracked(PyObject* self) {
    PyObject_GC_UnTrack(self);
    py::detail::pybind11_object_dealloc(self);
}

}  // namespace detail

}  // namespace zorv::vimo::pybind
