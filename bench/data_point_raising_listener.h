#pragma once
// The cost of a raising listener to the others: `values` VALUE messages published on one data
// point's channel, pipelined on one connection as fast as it goes, to a good listener alone and to
// the same good listener beside one that raises on every value (a new one each round, so each
// round logs its first failure in full, as the library does). Measured: the time from the first
// publication until the good listener has every value; rounds of the two cases interleaved.

#include <cstddef>
#include <vector>

#include "data_point_bench_world.h"

namespace zorv::vimo::bench {

struct RaisingListenerResults {
    size_t values = 0;
    std::vector<double> alone_s;   // per round
    std::vector<double> beside_s;  // per round, after the round of alone_s with the same index
};

RaisingListenerResults MeasureRaisingListener(BenchWorld& world, const Services& services, const Names& names,
                                              size_t values, int rounds);

}  // namespace zorv::vimo::bench
