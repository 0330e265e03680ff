#pragma once
// What the benchmark's listening processes and the process that drives them share: lines on
// standard output, the process's CPU time, and probes that tell when every channel is live.

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ChildProcess.h"
#include "data_point_bench_world.h"

namespace zorv::vimo::bench {

// A probe's value: marks a channel live and is not counted.
constexpr double kProbeValue = -1;

// One write(2) per line: lines from several threads never interleave, and nothing waits in a buffer.
inline void PrintLine(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::perror("write");
}

inline double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The channels of names.ThroughputDouble(0..count-1).
inline std::vector<std::string> ThroughputChannels(const Names& names, size_t count) {
    std::vector<std::string> channels;
    for (size_t i = 0; i < count; ++i)
        channels.push_back(QevVimoUtil::UriToLowerCasePathAsString(names.ThroughputDouble(i)));
    return channels;
}

// Publishes a probe on every channel until `peer` prints "LIVE" (each listener's channel goes live
// within one subscriber time-out), at most 100 times; whether it did.
inline bool ProbeUntilLive(zorv::vimo::testing::ChildProcess& peer, RawRedis& publisher,
                           const std::vector<std::string>& channels) {
    const EncodedDouble probe(kProbeValue, 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::vector<std::vector<std::string_view>> batch;
        for (const auto& channel : channels) batch.push_back({"PUBLISH", channel, probe.message});
        publisher.Pipeline(batch);
        if (peer.ReadLineStartingWith("LIVE", std::chrono::milliseconds(200))) return true;
    }
    return false;
}

// What a listening process received: a probe marks its channel live (and "LIVE" is printed once
// every channel is), any other value counts. Any thread.
class ProbeTally {
public:
    explicit ProbeTally(size_t channels) : m_live(channels, false) {}
    // Whether the value counted (false for a probe).
    bool Take(size_t channel, double value) {
        if (value != kProbeValue) {
            m_received.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_live[channel]) {
            m_live[channel] = true;
            if (++m_live_count == m_live.size()) PrintLine("LIVE");
        }
        return false;
    }
    size_t Received() const { return m_received.load(std::memory_order_relaxed); }

private:
    std::mutex m_mutex;
    std::vector<bool> m_live;
    size_t m_live_count = 0;
    std::atomic<size_t> m_received{0};
};

// One listener each, made by make(i), subscribed to names.ThroughputDouble(0..count-1) until this goes.
template <class Listener>
class ThroughputSubscriptions {
public:
    template <class Make>
    ThroughputSubscriptions(BenchWorld& world, const Names& names, size_t count, Make&& make) {
        for (size_t i = 0; i < count; ++i) {
            m_data_points.push_back(world.Get<double>(names.ThroughputDouble(i)));
            m_listeners.push_back(make(i));
            m_data_points.back()->Subscribe(m_listeners.back(), false);
        }
    }
    ~ThroughputSubscriptions() {
        for (size_t i = 0; i < m_data_points.size(); ++i) m_data_points[i]->Unsubscribe(m_listeners[i]);
    }
    ThroughputSubscriptions(const ThroughputSubscriptions&) = delete;
    ThroughputSubscriptions& operator=(const ThroughputSubscriptions&) = delete;

private:
    std::vector<std::shared_ptr<QevVimoDataPoint<double>>> m_data_points;
    std::vector<std::shared_ptr<Listener>> m_listeners;
};

}  // namespace zorv::vimo::bench
