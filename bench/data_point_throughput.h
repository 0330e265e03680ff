#pragma once
// Listener throughput across two processes: one process listens to `count` subscribed double data
// points (one listener each) while this one publishes pre-encoded VALUE messages over their
// channels, pipelined, at a fixed rate. Reported: messages sent and received, the receiving rate
// and the CPU the listening process spent (cores: CPU seconds per second of receiving). A loss is
// also logged by the listening process itself (its library's WARN on a dropped subscriber).

#include <cstddef>
#include <string>

#include "data_point_bench_world.h"

namespace zorv::vimo::bench {

struct ThroughputResults {
    size_t data_points = 0;
    size_t sent = 0;
    size_t received = 0;
    double send_rate = 0;      // messages per second, as published
    double receive_rate = 0;   // messages per second, first to last received
    double cores = 0;          // CPU of the listening process over that time
};

// The data points of the throughput case: names.ThroughputDouble(0..count-1).
void CreateThroughputDataPoints(BenchWorld& world, const Names& names, size_t count);

// In the first process: starts the listening process (`self` "--peer throughput <prefix> <count>"),
// waits until every channel is live, then publishes `messages` at `rate` per second.
ThroughputResults MeasureThroughput(const std::string& self, const Services& services, const Names& names,
                                    size_t count, size_t messages, double rate);

// The listening process: prints "READY" once subscribed, "LIVE" once every data point has received
// a probe, and "RECEIVED <n> <cpu s> <first-to-last s>" when standard input closes.
int RunThroughputListener(const Services& services, const Names& names, size_t count);

}  // namespace zorv::vimo::bench
