/*
 * Builds ids by copying 64-bit words from a Mersenne Twister engine, seeded once per thread at its
 * first use.
 */
#include "RandomIds.h"

#include <cstring>
#include <random>

namespace zorv::kesh::tracing::detail {

namespace {

std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

// An all-zero id means "invalid" on the wire, so draw again in that (unlikely) case.
template <class Id>
Id randomId() {
    Id id{};
    while (id == Id{}) {
        // A TraceId takes two words (offsets 0 and 8), a SpanId one.
        for (std::size_t i = 0; i < id.size(); i += sizeof(std::uint64_t)) {
            const std::uint64_t word = generator()();
            std::memcpy(id.data() + i, &word, sizeof(word));
        }
    }
    return id;
}

// Whole words only: with a size such as 12, the second memcpy would write four bytes past the id.
static_assert(sizeof(TraceId) % sizeof(std::uint64_t) == 0);
static_assert(sizeof(SpanId) % sizeof(std::uint64_t) == 0);

}  // namespace

TraceId randomTraceId() { return randomId<TraceId>(); }
SpanId randomSpanId() { return randomId<SpanId>(); }

}  // namespace zorv::kesh::tracing::detail
