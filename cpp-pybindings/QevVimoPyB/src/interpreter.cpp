#include "interpreter.h"

namespace zorv::vimo::pybind {

InterpreterGate& InterpreterGate::Get() {
    static InterpreterGate* gate = new InterpreterGate();  // never freed: library threads may outlive exit
    return *gate;
}

bool InterpreterGate::Enter() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || !Py_IsInitialized()) return false;
    ++m_in_flight;
    return true;
}

void InterpreterGate::Leave() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_in_flight == 0) m_idle.notify_all();
}

void InterpreterGate::Close(std::chrono::milliseconds limit) {
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    m_idle.wait_for(lock, limit, [this] { return m_in_flight == 0; });
}

}  // namespace zorv::vimo::pybind
