#pragma once
// Calls into Python from library threads (listener calls, log records): the gate that closes them
// off at interpreter exit, and the Python thread state each such thread keeps.
//
// At exit (Python's atexit, before the interpreter finalises) the gate closes: calls that arrive
// later return without touching Python, and the calls already under way are waited for, with the
// interpreter lock given up, for a bounded time. So no library thread blocks in taking the lock of
// an interpreter that is going away.

#include "qevVimoPyTypes.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zorv::vimo::pybind {

// Counts the calls into Python from library threads and closes them off at interpreter exit.
class InterpreterGate {
public:
    // The module's one gate; it outlives every library thread.
    static InterpreterGate& Get();

    // True when the caller may take the interpreter lock; it then calls Leave() afterwards. The
    // interpreter finalises only after the exit functions ran, so a closed gate also stands for a
    // finalising interpreter (the interpreter's own test of that is not part of its stable
    // interface, and a module that used it would not even load into another version to be told
    // that it was built for another).
    bool Enter();
    void Leave();

    // At exit, with the interpreter lock held: refuses new calls and waits for those under way.
    // The interpreter lock is given up first and taken back last, never while m_mutex is held.
    void Close(std::chrono::milliseconds limit);

private:
    InterpreterGate() = default;

    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_in_flight = 0;
    bool m_closed = false;
};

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
