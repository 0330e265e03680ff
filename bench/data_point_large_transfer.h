#pragma once
// The four ways a large vector<double> travels in the data point benchmark: through a data point to
// the external database (sliced) or to the object store, and the raw transfer of the same bytes
// beneath each (for the external database: new slices SET together, the record stored and
// announced, the previous slices set to expire, on plain hiredis connections; a read GETs the
// record, then the GETs of all slices go together and each is received straight into the value,
// two round trips; one object written and read with our object-store client). The throughput
// benchmarks and the peak-memory probes use the same objects, so both measure the same path.
//
// Threading: one thread per object.

#include <memory>
#include <string>
#include <vector>

#include "data_point_bench_world.h"

namespace zorv::vimo::bench {

// Every read returns a fresh value, ours and raw alike: the raw external read receives its slices
// into one buffer of the value's final size, the raw object-store read gets one already.
enum class LargeRoute { OursExternal, RawExternal, OursObjectStore, RawObjectStore };

// "ours_external", ... (command-line and report names).
std::string RouteName(LargeRoute route);
bool ParseRoute(const std::string& name, LargeRoute& route);

class LargeTransfer {
public:
    // The data points must exist (CreateLargeDataPoints); connections are made here. `huge`: the
    // external routes on a data point and keys of their own, for the kHugeSize writes.
    static std::unique_ptr<LargeTransfer> Make(LargeRoute route, BenchWorld& world, const Services& services,
                                               const Names& names, bool huge = false);
    virtual ~LargeTransfer() = default;

    // Stores `value` as the value Read returns (done once per run, before any read).
    virtual void Prepare(const std::vector<double>& value) = 0;
    // One write of the value, as a fresh value (the raw writes use new slice keys or a new object,
    // as our placements do).
    virtual void Write(const std::vector<double>& value) = 0;
    // One read of the prepared value; returns the bytes received.
    virtual size_t Read() = 0;
    // One small write and read over the same connections and clients.
    virtual void Warm() = 0;
    // Round trips to the Redis servers so far (each wait for replies, however many commands went
    // together); 0 for the object store, whose requests are not counted.
    virtual uint64_t RoundTrips() const = 0;
};

// Creates the data points the large routes use (in the first process of a run).
void CreateLargeDataPoints(BenchWorld& world, const Names& names);

}  // namespace zorv::vimo::bench
