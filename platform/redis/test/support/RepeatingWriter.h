#pragma once
// Test support: a writer that writes as fast as it can on a thread of its own, and waiting for its
// progress. On a busy machine a writer may be slow without having stopped: a test waits for what
// it needs written for as long as the writer goes on (at most kPatience per wait), and fails at
// once, with what the writer raised, when it ended.
//
// Threading: every member but the constructor may be called from any thread except the writer's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zorv::redis::testing {

class RepeatingWriter {
public:
    // How long one wait waits for a writer still writing: far beyond what a slow machine needs,
    // well within a test's time-out.
    static constexpr std::chrono::seconds kPatience{60};

    // Calls write() again and again on a thread of its own, `most` times at most, until stop() or
    // until it raises.
    RepeatingWriter(std::function<void()> write, std::size_t most);
    ~RepeatingWriter();  // stop()
    RepeatingWriter(const RepeatingWriter&) = delete;
    RepeatingWriter& operator=(const RepeatingWriter&) = delete;

    // Waits until `reached` holds (asked now and after each write, with the writer's progress lock
    // held: it must not wait for the writer). Empty when it does; otherwise why not: the writer
    // ended (with what it raised, if anything), or it was still writing after kPatience.
    std::string wait_for(const std::function<bool()>& reached);
    // The same for `count` more writes than had returned when called.
    std::string wait_for_more(std::size_t count);
    // Calls of write() that returned.
    std::size_t writes() const;
    // Stops after the write under way and joins; what a write raised, empty when none.
    std::string stop();

private:
    void run(const std::function<void()>& write, std::size_t most);

    mutable std::mutex m_mutex;
    std::condition_variable m_progressed;
    std::size_t m_writes = 0;  // guarded by m_mutex, as are the three below
    bool m_stop = false;
    bool m_ended = false;
    std::string m_failure;
    std::thread m_thread;  // last: it starts once the members above are made
};

}  // namespace zorv::redis::testing
