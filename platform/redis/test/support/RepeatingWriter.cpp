/*
 * Repeats a write on a background thread, up to a given number of times, until it is stopped or
 * the write throws. The thread publishes its count, failure and end under m_mutex and signals
 * m_progressed, on which the waiting methods sleep.
 */
#include "RepeatingWriter.h"

#include <exception>
#include <utility>

namespace zorv::redis::testing {

RepeatingWriter::RepeatingWriter(std::function<void()> write, std::size_t most)
    : m_thread([this, write = std::move(write), most] { run(write, most); }) {}

RepeatingWriter::~RepeatingWriter() { stop(); }

void RepeatingWriter::run(const std::function<void()>& write, std::size_t most) {
    std::string failure;
    try {
        for (std::size_t i = 0; i < most; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The lock is released before write() runs, so a slow write does not block readers
                // of the count; a stop takes effect between two writes.
                if (m_stop) break;
            }
            write();
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_writes;
            m_progressed.notify_all();
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "an exception of no standard type";
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failure = failure;
    m_ended = true;
    m_progressed.notify_all();
}

// `reached` is called with m_mutex held, so it must not call writes() or stop(). The result is
// empty on success; the goal is tested once more after the wait, so one met by the very last write
// still succeeds.
std::string RepeatingWriter::wait_for(const std::function<bool()>& reached) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::size_t before = m_writes;
    m_progressed.wait_for(lock, kPatience, [&] { return m_ended || reached(); });
    if (reached()) return {};
    const std::string writes = std::to_string(m_writes) + " writes";
    if (!m_failure.empty()) return "the writer stopped after " + writes + ": " + m_failure;
    if (m_stop) return "the writer was stopped after " + writes;
    if (m_ended) return "the writer ended after " + writes + ", all it was to write";
    return "the writer is still writing, but wrote only " + std::to_string(m_writes - before) + " times in " +
           std::to_string(kPatience.count()) + " s";
}

std::string RepeatingWriter::wait_for_more(std::size_t count) {
    std::size_t wanted = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The target is fixed before waiting: with 7 writes done and a count of 3, the wait ends
        // at 10.
        wanted = m_writes + count;
    }
    return wait_for([&] { return m_writes >= wanted; });
}

std::size_t RepeatingWriter::writes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

std::string RepeatingWriter::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // A repeated call, such as the destructor's after an explicit stop(), finds nothing to join
    // and just returns the failure.
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

}  // namespace zorv::redis::testing
