#pragma once
// A timer with one worker thread: handlers run once or periodically at points of the steady
// clock, and are cancelled by the id `add` returns.
//
// Threading: `add` and `remove` may be called from any thread, also from inside a handler
// (handlers run with the timer's mutex released). Handlers of one timer never overlap; a handler
// that blocks delays every later firing. `remove` does not wait for a running handler.
// Ids are recycled: an id freed by `remove` or by the end of a one-shot entry is handed out again
// by the next `add`, so a caller must not keep an id after its one shot has run.
// Handlers must not throw and must not destroy the timer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stack>
#include <thread>

namespace CppTime {

using timer_id = std::size_t;
using handler_t = std::function<void(timer_id)>;
using timestamp = std::chrono::time_point<std::chrono::steady_clock>;
using duration = std::chrono::microseconds;

namespace detail {

struct Event {
    Event() : id(0), valid(false) {}
    Event(timer_id id, timestamp start, duration period, handler_t&& handler)
        : id(id), start(start), period(period), handler(std::move(handler)), valid(true) {}
    Event(Event&&) = default;
    Event& operator=(Event&&) = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    timer_id id;
    timestamp start;
    duration period;
    handler_t handler;
    bool valid;
};

struct Time_event {
    timestamp next;
    timer_id ref;
};

inline bool operator<(const Time_event& l, const Time_event& r) { return l.next < r.next; }

}  // namespace detail

class Timer {
    using scoped_m = std::unique_lock<std::mutex>;

public:
    Timer() {
        scoped_m lock(m);
        done = false;
        worker = std::thread([this] { run(); });
    }

    ~Timer() {
        {
            scoped_m lock(m);
            done = true;
        }
        cond.notify_all();
        worker.join();
        events.clear();
        time_events.clear();
        while (!free_ids.empty()) free_ids.pop();
    }

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Registers `handler` to run at `when`, then every `period` when the period is positive.
    timer_id add(const timestamp& when, handler_t&& handler, const duration& period = duration::zero()) {
        timer_id id;
        {
            scoped_m lock(m);
            if (free_ids.empty()) {
                id = events.size();
                events.emplace_back(id, when, period, std::move(handler));
            } else {
                id = free_ids.top();
                free_ids.pop();
                events[id] = detail::Event(id, when, period, std::move(handler));
            }
            // multiset::insert places equal keys after the existing ones.
            time_events.insert(detail::Time_event{when, id});
        }
        cond.notify_all();
        return id;
    }

    // Delays given as plain counts of microseconds from now.
    timer_id add(uint64_t when, handler_t&& handler, uint64_t period = 0) {
        return add(std::chrono::steady_clock::now() + duration(when), std::move(handler), duration(period));
    }

    // Cancels an entry; returns whether a pending firing was cancelled.
    bool remove(timer_id id) {
        bool cancelled = false;
        {
            scoped_m lock(m);
            if (id >= events.size()) return false;
            events[id].valid = false;
            for (auto it = time_events.begin(); it != time_events.end(); ++it) {
                if (it->ref == id) {
                    free_ids.push(id);
                    time_events.erase(it);
                    cancelled = true;
                    break;
                }
            }
        }
        cond.notify_all();
        return cancelled;
    }

private:
    void run() {
        scoped_m lock(m);
        while (!done) {
            if (time_events.empty()) {
                cond.wait(lock);
            } else {
                detail::Time_event te = *time_events.begin();
                if (std::chrono::steady_clock::now() < te.next) {
                    cond.wait_until(lock, te.next);
                } else {
                    time_events.erase(time_events.begin());
                    // Looked up under the mutex: `add` may grow the table meanwhile. The entry
                    // itself stays in place (a deque keeps it) and is not reused while it runs.
                    handler_t& handler = events[te.ref].handler;
                    lock.unlock();
                    handler(te.ref);
                    lock.lock();
                    detail::Event& event = events[te.ref];
                    if (event.valid && event.period.count() > 0) {
                        time_events.insert(detail::Time_event{te.next + event.period, te.ref});
                    } else {
                        event.valid = false;
                        free_ids.push(te.ref);
                    }
                }
            }
        }
    }

    std::mutex m;
    std::condition_variable cond;
    std::thread worker;
    bool done = false;
    // A deque keeps the entry of a running handler in place while `add` appends entries.
    std::deque<detail::Event> events;
    std::multiset<detail::Time_event> time_events;
    std::stack<std::size_t, std::deque<std::size_t>> free_ids;
};

}  // namespace CppTime
