#pragma once
// How long subscribing holds back another data point's values, in this process: the ticker's delays
// (data_point_ticker.h) while this thread subscribes, against those of a quiet stretch of the same
// length right before (the ticker alone). Two cases:
//   burst  `count` double data points subscribed one after another as fast as it goes (no
//          immediate answer), each by an object of its own made, and its metadata fetched,
//          beforehand; every round has data points of its own, never subscribed before.
//   large  one external vector<double> of `bytes` subscribed by three fresh objects one after
//          another, each with the immediate answer, and in another round each without; the two
//          take turns at going first.
// A case lasts from its first Subscribe until every channel it asked for is live and caught up: a
// probe published on the last data point subscribed (in the large case a small double subscribed
// after the three) came through, and the channels are confirmed in the order they were asked for.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "data_point_bench_world.h"
#include "data_point_ticker.h"

namespace zorv::vimo::bench {

struct LagRound {
    double busy_s = 0;   // the case's length
    double quiet_s = 0;  // the quiet stretch's: the same, unless the case outlasted the lead
    Lag busy;
    Lag quiet;
};

struct SubscribeLagResults {
    std::string name;  // "subscribe_burst_lag", "subscribe_large_lag_answer", "subscribe_large_lag_no_answer"
    std::string what;  // what was subscribed, for the report
    std::vector<LagRound> rounds;
};

// Before each round the ticker runs alone for `lead`, or for half as long again as the longest
// round so far if that is longer.
SubscribeLagResults MeasureSubscribeBurstLag(BenchWorld& world, const Services& services, const Names& names,
                                             Ticker& ticker, size_t count, int rounds, std::chrono::milliseconds lead);

// The answered case, then the unanswered one. The external value is written once beforehand and
// emptied afterwards, so its slices go.
std::vector<SubscribeLagResults> MeasureSubscribeLargeLag(BenchWorld& world, const Services& services,
                                                          const Names& names, Ticker& ticker, size_t bytes, int rounds,
                                                          std::chrono::milliseconds lead);

}  // namespace zorv::vimo::bench
