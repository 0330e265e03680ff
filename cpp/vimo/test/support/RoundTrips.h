#pragma once
// Counting the round trips to the servers that a step of a test makes.

#include <cstdint>
#include <functional>

#include "redis/CommandClient.h"

namespace zorv::vimo::testing {

// Round trips that one call of `step` began on this thread (work of pool threads not included).
inline uint64_t RoundTripsOf(const std::function<void()>& step) {
    const uint64_t before = zorv::redis::round_trips_on_this_thread();
    step();
    return zorv::redis::round_trips_on_this_thread() - before;
}

}  // namespace zorv::vimo::testing
