#pragma once
// A "ticker": a double data point written about every millisecond by a thread of its own, through a
// provider of its own (its writes share no connection with the rest of the process), and listened
// to through the registered provider's subscription thread, which records for every value the delay
// from the writer's time stamp to NewValue. How much longer those delays get while the process does
// something else tells how long that held the subscription thread back from other data points.
//
// Threading: construct, call and destroy on one thread; the writer thread and the subscription
// thread feed it meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data_point_bench_world.h"

namespace zorv::vimo::bench {

// The delays of the ticker's values written within one stretch of time.
struct Lag {
    double worst_ms = 0;
    double p99_ms = 0;
    size_t values = 0;  // received
    size_t missed = 0;  // written between two received ones, never received
};

class Ticker {
public:
    // Creates the data point (names.prefix + "/ticker"), subscribes the listener, starts the writer
    // and returns once the first value came through.
    Ticker(BenchWorld& world, const Services& services, const Names& names);
    // Stops and joins the writer, unsubscribes.
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // The clock of the values' time stamps (QevVimoUtil::Now, nanoseconds).
    static int64_t Now();
    // The delays of the values whose time stamps lie in [begin, end), once a value written at `end`
    // or later came through (in order: then every earlier one did); raises if none does within a
    // minute.
    Lag Between(int64_t begin, int64_t end);

private:
    class Listener;
    void Write();
    void Stop();  // stops and joins the writer, unsubscribes

    std::shared_ptr<impl::QevVimoRedisDataPointProvider> m_writer_provider;
    std::shared_ptr<QevVimoDataPoint<double>> m_written;     // the writer's object
    std::shared_ptr<QevVimoDataPoint<double>> m_subscribed;  // the listener's object
    std::shared_ptr<Listener> m_listener;
    std::mutex m_mutex_stop;
    std::condition_variable m_stopped;
    bool m_stop = false;  // guarded by m_mutex_stop
    std::thread m_writer;
};

}  // namespace zorv::vimo::bench
