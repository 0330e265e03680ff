#pragma once
// Notification latency across two processes: from the start of a write in this process to the
// moment a listener in another process holds the value. Both processes stamp with the system-wide
// monotonic clock, so the pipe that carries the stamps back is not measured.
//
//   ours               QevVimoDataPoint<double>::WriteValue  ->  NewValue of a subscribed listener
//   raw publish        hiredis PUBLISH of the same message   ->  message read by a hiredis subscriber
//   raw store+publish  hiredis MSET of the record and PUBLISH sent together (one round trip)
//                                                            ->  the same subscriber
//   raw checked        hiredis EVALSHA of the script that stores and announces only over a record of
//                      the write's type, as ours does        ->  the same subscriber
// The hiredis subscriber decodes each message before stamping it, as our listener's value is; the
// raw writers encode each new value before sending it, as ours does.
//
// A bare PUBLISH usually arrives later than MSET+PUBLISH: when the publication is the only
// command, the server writes the publisher's reply before the subscriber's message.
//
// The four are measured in interleaved rounds, taking turns at going first, each with its own
// writing connection and listening process, so a change of load or wake-up cost hits them alike.

#include <string>
#include <vector>

#include "data_point_bench_world.h"

namespace zorv::vimo::bench {

struct LatencyResults {
    int rounds = 0;
    double ours_us = 0;  // medians, microseconds
    double raw_publish_us = 0;
    double raw_store_publish_us = 0;
    double raw_checked_us = 0;
};

// In the first process: starts the four listening processes (`self` with "--peer
// latency-dp|latency-raw|latency-raw-stored|latency-raw-checked <prefix>"), waits until each hears, then measures. The
// data point names.latency_double must exist.
LatencyResults MeasureLatency(const std::string& self, BenchWorld& world, const Services& services, const Names& names,
                              int rounds);

// The listening process: "latency-dp" subscribes a listener to names.latency_double, "latency-raw" a
// hiredis subscriber to names.raw_channel, "latency-raw-stored" one to that channel + "/stored",
// "latency-raw-checked" one to that channel + "/checked".
// Prints "READY", then "GOT <n> <monotonic ns>" per value (n: the value, or the count of raw
// messages); ends when standard input closes.
int RunLatencyListener(const std::string& kind, const Services& services, const Names& names);

}  // namespace zorv::vimo::bench
