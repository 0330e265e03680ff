// The C++ side of the Python module's benchmark (python_bench.py), as an extension module: it
// takes the very data point object the Python side uses (the class QevVimoPyB registers) and
// makes the same library calls from C++, with the interpreter lock given up, so both sides share
// one connection, one data point and one run. It also offers a C++ listener that counts values,
// the baseline of the Python listener.

#include <pybind11/pybind11.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "qevVimoDataPoint.h"
#include "qevVimoUtil.h"

namespace py = pybind11;
using zorv::vimo::QevVimoDataPoint;
using zorv::vimo::QevVimoDpQuality;
using zorv::vimo::QevVimoUtil;
using DataPoint = std::shared_ptr<QevVimoDataPoint<double>>;
using Clock = std::chrono::steady_clock;

namespace {

// Nanoseconds per call of `calls` calls.
template <class Call>
double NanosecondsPerCall(int64_t calls, Call&& call) {
    const auto start = Clock::now();
    for (int64_t i = 0; i < calls; ++i) call(i);
    const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return calls > 0 ? elapsed / static_cast<double>(calls) : 0.0;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts the positive values it receives (in order or not) and notes clock and process CPU time
// at the first one and at the value `expected`.
class CountingListener : public zorv::vimo::QevVimoDpSubscription<double> {
public:
    explicit CountingListener(double expected)
        : QevVimoDpSubscription<double>(zorv::common::QevBasicDataType::DOUBLE), m_expected(expected) {}

    void NewValue(std::shared_ptr<zorv::vimo::QevVimoDpValue<double>> value, Uri) override {
        const double number = value->GetValue();
        if (number <= 0) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_received;
        m_in_order = m_in_order && number == static_cast<double>(m_received);
        if (m_received == 1) m_first = {std::chrono::duration<double>(Clock::now().time_since_epoch()).count(), CpuSeconds()};
        if (number == m_expected) {
            m_last = {std::chrono::duration<double>(Clock::now().time_since_epoch()).count(), CpuSeconds()};
            m_done = true;
            m_condition.notify_all();
        }
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}

    // (received, in order, CPU share of one core between the first and the last value), waiting
    // up to `seconds` for the last value; the share is negative when it did not come.
    std::tuple<int64_t, bool, double> Result(double seconds) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_done; });
        const double share = m_done ? (m_last.second - m_first.second) / (m_last.first - m_first.first) : -1.0;
        return {m_received, m_in_order, share};
    }

private:
    const double m_expected;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    int64_t m_received = 0;
    bool m_in_order = true;
    bool m_done = false;
    std::pair<double, double> m_first{}, m_last{};
};

}  // namespace

PYBIND11_MODULE(vimo_bench_ext, m) {
    // What write_value(value) does from Python: current time stamp, quality OK.
    m.def(
        "time_write_value",
        [](const DataPoint& dp, int64_t calls) {
            return NanosecondsPerCall(calls, [&](int64_t i) {
                dp->WriteValue(static_cast<double>(i), QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr,
                               nullptr);
            });
        },
        py::call_guard<py::gil_scoped_release>());
    // What read_value() does from Python.
    m.def(
        "time_read_value",
        [](const DataPoint& dp, int64_t calls) {
            return NanosecondsPerCall(calls, [&](int64_t) { dp->ReadValue(true); });
        },
        py::call_guard<py::gil_scoped_release>());
    // Writes the values 1 .. count at `rate` writes per second, each due at its own instant (a
    // late write is sent at once, never skipped); returns the seconds the writes took.
    m.def(
        "write_at_rate",
        [](const DataPoint& dp, int64_t count, double rate) {
            const auto period = std::chrono::duration<double>(1.0 / rate);
            const auto start = Clock::now();
            for (int64_t i = 1; i <= count; ++i) {
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * (i - 1)));
                dp->WriteValue(static_cast<double>(i), QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr,
                               nullptr);
            }
            return std::chrono::duration<double>(Clock::now() - start).count();
        },
        py::call_guard<py::gil_scoped_release>());
    py::class_<CountingListener, std::shared_ptr<CountingListener>>(m, "CountingListener")
        .def(py::init<double>())
        .def("result", &CountingListener::Result, py::call_guard<py::gil_scoped_release>());
    m.def(
        "subscribe",
        [](const DataPoint& dp, const std::shared_ptr<CountingListener>& listener) { dp->Subscribe(listener, false); },
        py::call_guard<py::gil_scoped_release>());
}
