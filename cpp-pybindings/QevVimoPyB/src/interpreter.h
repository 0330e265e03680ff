#pragma once
// The threads that run outside the interpreter lock while the interpreter lives, and how that ends
// at interpreter exit:
// - library threads call into Python (listener calls, log records) through the interpreter gate;
// - a Python thread gives the lock up for a call of the module (WithoutInterpreterLock) and takes
//   it back through the gate.
//
// At exit (Python's atexit, before the interpreter finalises) the gate closes. Listener calls that
// arrive later return without touching Python. A Python thread (a daemon thread: the others were
// joined before) that gives the lock up or takes it back later is parked for good, holding
// nothing: a finalising interpreter would end it by unwinding its stack from inside the lock's
// re-acquisition, which runs in a destructor (the process aborts), and a library call would run
// into the process's exit (the library's static objects being destroyed under it). The closing
// thread waits, with the lock given up, for the listener calls and the calls without the lock
// under way, for a bounded time, and for the threads let through to take the lock back until they
// have it: none of those meets a finalising interpreter. Exceptions: the closing thread (it
// finalises) is never parked, and a thread inside a listener call only once that wait is over.

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zorv::vimo::pybind {

namespace py = pybind11;

// Counts the threads outside the interpreter lock and closes them off at interpreter exit.
// Thread-safe; its own mutex is never held while the interpreter lock is waited for.
class InterpreterGate {
public:
    // The module's one gate; it outlives every library thread.
    static InterpreterGate& Get();

    // For a library thread: true when the caller may take the interpreter lock; it then calls
    // Leave() afterwards. The interpreter finalises only after the exit functions ran, so a closed
    // gate also stands for a finalising interpreter (the interpreter's own test of that is not part
    // of its stable interface, and a module that used it would not even load into another version
    // to be told that it was built for another).
    bool Enter();
    void Leave();

    // For a thread that just gave the interpreter lock up for a call of the module: returns when
    // the call may go on; parks the thread once the gate is closed (see above).
    void GaveUp();
    // After GaveUp: takes the interpreter lock back with `state` (from PyEval_SaveThread), or parks
    // the thread once the gate is closed (see above).
    void TakeBack(PyThreadState* state);

    // At exit, with the interpreter lock held: closes the gate and waits, with the interpreter lock
    // given up, for the calls under way (listener calls and calls without the lock) for at most
    // `limit`, and for the threads let through to take the lock back until they have it.
    void Close(std::chrono::milliseconds limit);

private:
    InterpreterGate() = default;

    // Whether this thread is parked when it gives the lock up or takes it back. With m_mutex held.
    bool Parks() const;
    [[noreturn]] void Park(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::condition_variable m_parked;  // never notified
    int m_in_flight = 0;     // listener calls
    int m_without_lock = 0;  // threads in a call of the module without the lock
    int m_taking_back = 0;   // threads let through to take the lock back, not having it yet
    bool m_closed = false;
    bool m_closed_for_all = false;  // Close stopped waiting: listener calls are no exception any more
    std::thread::id m_closer;
};

// Gives the interpreter lock up for its lifetime, on a thread that holds it, and takes it back,
// both through the gate (which parks the thread at interpreter exit). The module's one way to give
// the lock up: the call guard of a binding (ReleaseInterpreterLock) or a local object.
class WithoutInterpreterLock {
public:
    WithoutInterpreterLock() : m_state(PyEval_SaveThread()) { InterpreterGate::Get().GaveUp(); }
    ~WithoutInterpreterLock() { InterpreterGate::Get().TakeBack(m_state); }
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

private:
    PyThreadState* m_state;
};

// Gives the interpreter lock up for the duration of a bound call.
using ReleaseInterpreterLock = py::call_guard<WithoutInterpreterLock>;

// One passage through the gate.
class GatePassage {
public:
    GatePassage() : m_entered(InterpreterGate::Get().Enter()) {}
    ~GatePassage() {
        if (m_entered) InterpreterGate::Get().Leave();
    }
    GatePassage(const GatePassage&) = delete;
    GatePassage& operator=(const GatePassage&) = delete;
    explicit operator bool() const { return m_entered; }

private:
    bool m_entered;
};

// Drops Python references on any thread, with or without the interpreter lock: `drop` runs with the
// lock (taken through the gate when this thread lacks it); when the interpreter is going away,
// `abandon` runs instead, which must leave the references without touching the interpreter.
template <class Drop, class Abandon>
void DropPythonReferences(Drop&& drop, Abandon&& abandon) {
    if (Py_IsInitialized() && PyGILState_Check()) {
        drop();
        return;
    }
    GatePassage passage;
    if (!passage) {
        abandon();
        return;
    }
    py::gil_scoped_acquire lock;
    drop();
}

// One Python thread state per library thread, kept from the thread's first call into Python on.
// Without it every call creates and deletes a thread state, and each one maps and unmaps its frame
// stack: a TLB shootdown on every processor, which cost about 90 µs of CPU per notification.
// Threads that Python made keep their own state and are left alone.
//
// The state is never deleted by its thread: deleting needs the interpreter lock, and a library
// thread ends while it is being joined, possibly by a thread that holds that lock (a provider
// released from Python). The interpreter deletes the states left over when it finalises; until
// then each ended library thread leaves one (a few KiB).
class KeptThreadState {
public:
    // Takes the interpreter lock (after passing the gate), creating this thread's state on its
    // first call and keeping it: one reference more than the lock's own, so releasing the lock
    // leaves the state. On the heap because the lock can be neither copied nor moved.
    static std::unique_ptr<py::gil_scoped_acquire> AcquireLock() {
        const bool missing = PyGILState_GetThisThreadState() == nullptr;
        auto lock = std::make_unique<py::gil_scoped_acquire>();
        if (missing) lock->inc_ref();
        return lock;
    }
};

}  // namespace zorv::vimo::pybind
