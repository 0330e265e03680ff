#pragma once
// Subscribing many data points one after another against reading each of them once, in this
// process: `count` double data points, each subscribed (no immediate answer) by a fresh object of
// its own, against each read once (ReadValue) by another object; all objects are made, and their
// metadata fetched, beforehand. Subscribe reads
// the value, registers the listener and hands the channel to the subscription thread, which
// subscribes it and, once the server confirms, catches the listeners up (one more read, on that
// thread). Reported per round: the time of the Subscribe calls, and the time until every channel
// is live and caught up (a value published on the last data point's channel reached its listener;
// the channels are confirmed in the order they were asked for).

#include <cstddef>
#include <vector>

#include "data_point_bench_world.h"

namespace zorv::vimo::bench {

struct SubscribeResults {
    size_t data_points = 0;
    std::vector<double> read_s;       // per round: reading each once
    std::vector<double> subscribe_s;  // per round: the Subscribe calls
    std::vector<double> live_s;       // per round: until every channel is live and caught up
};

// The data points of the case: names.SubscribeDouble(0..count-1).
void CreateSubscribeDataPoints(BenchWorld& world, const Names& names, size_t count);

// `rounds` rounds, each on fresh objects (their channels are asked for again: the subscription
// thread subscribes and catches up each one again).
SubscribeResults MeasureSubscribe(BenchWorld& world, const Services& services, const Names& names, size_t count,
                                  int rounds);

}  // namespace zorv::vimo::bench
