#pragma once
// Test support: while closed, holds each thread that passes it until it is opened, and shows
// whether one is held. A test thus stops a thread of the library at a point of its choosing (a
// listener's callback, a timer's handler, a catch-up) instead of betting on where that thread is.
//
// Threading: every member from any thread; Pass from the thread to hold.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorv::vimo::testing {

class ThreadGate {
public:
    explicit ThreadGate(bool open = true) : m_open(open) {}

    // Threads that pass from now on are held.
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    // The held threads go on, and later ones pass.
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Called on the thread to hold: waits while the gate is closed, at most `limit` (so that a
    // failing test ends).
    void Pass(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_open) return;
        ++m_held;
        m_changed.notify_all();
        m_changed.wait_for(lock, limit, [this] { return m_open; });
        --m_held;
    }
    // Waits at most `limit` until a thread is held.
    bool WaitHeld(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_held > 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open;     // guarded by m_mutex
    int m_held = 0;  // guarded by m_mutex
};

}  // namespace zorv::vimo::testing
