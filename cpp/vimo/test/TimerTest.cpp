#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <thread>
#include <mutex>
#include <vector>

#include "cppTimer.h"
#include "support/ThreadGate.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using CppTime::Timer;
using CppTime::timer_id;
using zorv::vimo::testing::ThreadGate;

namespace {

// Collects handler calls; waits with a deadline.
class Recorder {
public:
    void Record(int what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(what);
        m_cv.notify_all();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_calls.size() >= count; });
    }
    std::vector<int> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_calls;
};

// Holds the timer's thread in a handler until opened: the entries added meanwhile are all in
// place before any of them can fire, however late this thread runs. Outlives the timer.
class Gate {
public:
    // Adds the holding handler, due at once: the earliest entry until the others are added.
    void Hold(Timer& timer) {
        timer.add(Clock::now(), [this](timer_id) { m_gate.Pass(); });
    }
    void Open() { m_gate.Open(); }

private:
    ThreadGate m_gate{false};
};

TEST(Timer, PastDueFiresFirstAndEqualDueTimesKeepAddOrder) {
    Recorder recorder;  // outlives the timer, whose handlers use it
    Gate gate;
    Timer timer;
    gate.Hold(timer);
    const auto when = Clock::now();
    for (int i = 0; i < 3; ++i) timer.add(when, [&recorder, i](timer_id) { recorder.Record(i); });
    timer.add(when - 1s, [&recorder](timer_id) { recorder.Record(9); });
    gate.Open();
    ASSERT_TRUE(recorder.WaitFor(4));
    EXPECT_EQ(recorder.Calls(), (std::vector<int>{9, 0, 1, 2}));
}

TEST(Timer, IdsAreRecycledLastFreedFirst) {
    Recorder recorder;  // outlives the timer, whose handlers use it
    Gate gate;
    Timer timer;
    // Both are added while the gate holds the timer, so they hold ids of their own. The second one
    // shot runs after the first has finished and been freed; an add made from inside it must reuse
    // the first one's id.
    gate.Hold(timer);
    const auto when = Clock::now();
    timer_id first = timer.add(when, [](timer_id) {});
    timer.add(when, [&](timer_id) { recorder.Record(static_cast<int>(timer.add(Clock::now() + 1h, [](timer_id) {}))); });
    gate.Open();
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Calls(), std::vector<int>{static_cast<int>(first)});

    // On a timer of its own, where nothing fires: the ids change by this thread's calls alone
    // (the first timer's thread frees the second one shot's id after its handler returned).
    Timer idle;
    std::vector<timer_id> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(idle.add(Clock::now() + 1h, [](timer_id) {}));
    idle.remove(ids[3]);
    idle.remove(ids[5]);
    EXPECT_EQ(idle.add(Clock::now() + 1h, [](timer_id) {}), ids[5]);
    EXPECT_EQ(idle.add(Clock::now() + 1h, [](timer_id) {}), ids[3]);
    EXPECT_FALSE(idle.remove(1000));
}

TEST(Timer, RemovedEntryNeverRuns) {
    Recorder recorder;  // outlives the timer, whose handlers use it
    Gate gate;
    Timer timer;
    // Removed while the gate holds the timer: it would fire before the other, added after it.
    gate.Hold(timer);
    const auto when = Clock::now();
    timer_id id = timer.add(when, [&recorder](timer_id) { recorder.Record(1); });
    timer.add(when, [&recorder](timer_id) { recorder.Record(2); });
    const bool removed = timer.remove(id);
    gate.Open();
    EXPECT_TRUE(removed);
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Calls(), std::vector<int>{2});
}

TEST(Timer, SlowPeriodicHandlerKeepsItsSchedule) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Clock::time_point> firings;
    Timer timer;  // destroyed first: joins a handler that may still be running
    auto start = Clock::now();
    timer_id id = timer.add(
        start,
        [&](timer_id) {
            std::this_thread::sleep_for(30ms);  // longer than the period
            std::lock_guard<std::mutex> lock(mutex);
            firings.push_back(Clock::now());
            cv.notify_all();
        },
        CppTime::duration(10ms));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return firings.size() >= 3; }));
    }
    timer.remove(id);
    // Every firing after the first starts at once: no gap beyond the handler's own time.
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 1; i < 3; ++i) EXPECT_LT(firings[i] - firings[i - 1], 1s);
}

TEST(Timer, HandlerMayAddEntriesAndDestructionSkipsPendingOnes) {
    Recorder recorder;
    {
        Timer timer;
        timer.add(Clock::now(), [&](timer_id) {
            // Grows the table while this handler runs.
            for (int i = 0; i < 100; ++i) timer.add(Clock::now() + 1h, [&recorder](timer_id) { recorder.Record(-1); });
            recorder.Record(1);
        });
        ASSERT_TRUE(recorder.WaitFor(1));
    }
    EXPECT_EQ(recorder.Calls(), std::vector<int>{1});
}

// Entries added from inside running handlers and, at the same time, from another thread all fire
// (under ThreadSanitizer this also shows that firing and adding never race on the table).
TEST(Timer, EntriesAddedWhileHandlersRunAllFire) {
    constexpr int kChain = 200;
    constexpr int kOutside = 200;
    Recorder recorder;
    Timer timer;
    std::function<void(int)> chain = [&](int left) {
        timer.add(Clock::now(), [&, left](timer_id) {
            recorder.Record(left);
            if (left > 1) chain(left - 1);
        });
    };
    chain(kChain);
    std::thread outside([&] {
        for (int i = 0; i < kOutside; ++i) timer.add(Clock::now(), [&](timer_id) { recorder.Record(-1); });
    });
    outside.join();
    ASSERT_TRUE(recorder.WaitFor(kChain + kOutside));
    const auto calls = recorder.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), -1), kOutside);
}

}  // namespace
