#pragma once
// Listener CPU per message across two processes, ours against a hand-written hiredis subscriber:
//   ours  one process with `count` subscribed double data points, one listener each
//   raw   one process with a standard hiredis subscriber on `count` channels (redisGetReply, which
//         allocates a reply object per message) that routes each message to its channel's handler
//         (a table lookup) and decodes it, as a listener's value is; its socket gets the delayed
//         acknowledgement ours gets
// Pre-encoded VALUE messages go round the channels, published by several connections pipelining
// PUBLISH: at fixed rates, and as fast as the publishers can for a while (the publisher's
// maximum). Each listening process reports its received count and its CPU time (the whole
// process) when asked, so the CPU of a case is what the process spent on that case's messages.
// The two sides take turns at going first, round by round; each round gives a ratio ours/raw, and
// the median of those ratios is reported (with the medians of each side's figures beside it).

#include <cstddef>
#include <string>
#include <vector>

#include "data_point_bench_world.h"

namespace zorv::vimo::bench {

// One case (a rate, or the publisher's maximum) over several rounds.
struct ListenerCpuCase {
    std::string name;   // "480k", "960k", "max"
    double rate = 0;    // messages per second asked for; 0: as fast as the publishers can
    std::vector<double> ours_us, raw_us;  // CPU per received message, one entry per round
    std::vector<double> ratios;           // ours/raw per round
    std::vector<double> send_rates;       // messages per second as published, per round (both sides)
    size_t ours_sent = 0, ours_lost = 0;  // over every round
    size_t raw_sent = 0, raw_lost = 0;
};

struct ListenerCpuResults {
    size_t data_points = 0;
    int rounds = 0;
    std::vector<ListenerCpuCase> cases;
};

// In the first process: starts both listening processes (`self` "--peer listener-dp|listener-raw
// <prefix> <count>") over names.ThroughputDouble(0..count-1) (which must exist) and raw channels of
// their own, then measures `rounds` rounds of every case: `seconds_per_rate_case` seconds of
// publishing at each of `rates`, and `max_seconds` at the publisher's maximum.
ListenerCpuResults MeasureListenerCpu(const std::string& self, const Services& services, const Names& names,
                                      size_t count, int rounds, const std::vector<double>& rates,
                                      double seconds_per_rate_case, double max_seconds);

// The listening processes: print "READY" once subscribed, "LIVE" once every channel has received
// a probe (the value -1, not counted), answer every "MARK" line with
// "MARK <received values> <process CPU seconds>", and end when standard input closes.
int RunListenerCpuPeer(const std::string& kind, const Services& services, const Names& names, size_t count);

}  // namespace zorv::vimo::bench
