#pragma once
// What the benchmark's listening processes and the process that drives them share: lines on
// standard output, the process's CPU time, and probes that tell when every channel is live.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstdio>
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
