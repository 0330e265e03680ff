#include "interpreter.h"

namespace zorv::vimo::pybind {
namespace {

// The listener calls under way on this thread (they nest when a listener's call of the module
// makes the library call listeners again).
thread_local int listener_calls = 0;

}  // namespace

InterpreterGate& InterpreterGate::Get() {
    static InterpreterGate* gate = new InterpreterGate();  // never freed: library threads may outlive exit
    return *gate;
}

bool InterpreterGate::Enter() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || !Py_IsInitialized()) return false;
    ++m_in_flight;
    ++listener_calls;
    return true;
}

void InterpreterGate::Leave() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --listener_calls;
    if (--m_in_flight == 0) m_idle.notify_all();
}

void InterpreterGate::GaveUp() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (Parks()) Park(lock);
    ++m_without_lock;
}

void InterpreterGate::TakeBack(PyThreadState* state) {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (--m_without_lock == 0) m_idle.notify_all();
        if (Parks()) Park(lock);
        ++m_taking_back;
    }
    PyEval_RestoreThread(state);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_taking_back == 0) m_idle.notify_all();
}

bool InterpreterGate::Parks() const {
    if (!m_closed || std::this_thread::get_id() == m_closer) return false;
    return listener_calls == 0 || m_closed_for_all;
}

void InterpreterGate::Park(std::unique_lock<std::mutex>& lock) {
    for (;;) m_parked.wait(lock);  // never notified; a spurious wake-up waits again
}

void InterpreterGate::Close(std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_closer = std::this_thread::get_id();
    }
    // Not a WithoutInterpreterLock: this thread would wait for itself.
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait_for(lock, limit, [this] { return m_in_flight == 0 && m_without_lock == 0; });
        // These only wait for the interpreter lock, which this thread does not hold.
        m_idle.wait(lock, [this] { return m_taking_back == 0; });
        m_closed_for_all = true;
    }
    PyEval_RestoreThread(state);
}

}  // namespace zorv::vimo::pybind
