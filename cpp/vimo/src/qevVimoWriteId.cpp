/*
 * Reduces a serialized record or a published message to a small identity: timestamp, quality, a
 * place and, for a write that carries one, a digest of the value. A message drops its leading type
 * byte and then takes the same path as a bare record, so both give equal ids for the same
 * value-carrying write. Lengths found in the bytes are clamped before they are used.
 */
#include "qevVimoWriteId.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "qevVimoSubscription.h"

namespace zorv::vimo {
namespace {

// Record layout offsets (see qevVimoSerializationUtil.h).
constexpr size_t kQuality = 8;
constexpr size_t kLocation = 9;
constexpr size_t kTraceLength = 11;
constexpr size_t kValueSize = 15;
constexpr size_t kSlices = 19;
constexpr size_t kHeader = 23;

// memcpy because a word may start at any address; the host's byte order enters the digest.
uint64_t Load64(const char* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

uint32_t Load32(const char* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

// Each step is reversible, so two different inputs never give the same result.
uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// A fast digest of `size` bytes: it runs on every message a data point with listeners receives,
// so it must cost little beside decoding the value (a few multiplications for a scalar), four
// words a step for large values.
uint64_t Digest(const char* bytes, size_t size, uint64_t seed) {
    constexpr uint64_t kOdd = 0x9E3779B97F4A7C15ULL;
    constexpr uint64_t kMul = 0xFF51AFD7ED558CCDULL;
    // The size is part of the starting state because short tails are zero-padded below.
    uint64_t digest = (seed + 1) * kOdd ^ size;
    if (size <= 8) {  // a scalar
        uint64_t word = 0;
        if (size > 0) std::memcpy(&word, bytes, size);
        return Mix(digest ^ word);
    }
    // For 45 bytes: one 32-byte step, one word at 32, then the last 5 bytes padded with zeros.
    size_t at = 0;
    if (size >= 32) {
        uint64_t lanes[4] = {digest, digest + kOdd, digest * kMul, ~digest};
        for (; at + 32 <= size; at += 32)
            for (int lane = 0; lane < 4; ++lane) {
                const uint64_t word = Load64(bytes + at + 8 * lane) * kOdd;
                lanes[lane] = (lanes[lane] ^ word ^ (word >> 29)) * kMul;
            }
        digest = Mix(lanes[0] ^ Mix(lanes[1] ^ Mix(lanes[2] ^ Mix(lanes[3]))));
    }
    for (; at + 8 <= size; at += 8) {
        digest = (digest ^ Load64(bytes + at)) * kMul;
        digest ^= digest >> 32;
    }
    if (size > at) {
        uint64_t last = 0;
        std::memcpy(&last, bytes + at, size - at);
        digest = (digest ^ last) * kMul;
    }
    return Mix(digest);
}

QevVimoWriteId Of(std::string_view record, bool carries_value) {
    QevVimoWriteId id;
    const char* bytes = record.data();
    const size_t size = record.size();
    if (size >= sizeof(int64_t)) std::memcpy(&id.timestamp, bytes, sizeof(int64_t));
    if (size > kQuality) id.quality = static_cast<QevVimoDpQuality>(bytes[kQuality]);
    // Too short for a header: all the bytes go into the place, and the value fields keep their
    // defaults.
    if (size < kHeader) {
        id.place = Digest(bytes, size, 1);
        return id;
    }
    // A 30-byte record claiming a 10-byte trace gets 7 for the trace and 0 for the value, so no
    // digest reads past the end.
    const size_t trace = std::min<size_t>(Load32(bytes + kTraceLength), size - kHeader);
    const size_t value = std::min<size_t>(Load32(bytes + kValueSize), size - kHeader - trace);
    const uint8_t location = static_cast<uint8_t>(bytes[kLocation]);
    // Most writes carry no trace: their place is the location alone.
    id.place = trace == 0 ? location : Digest(bytes + kHeader, trace, location);
    id.carries_value = carries_value;
    if (carries_value) id.value = Digest(bytes + kHeader + trace, value, Load32(bytes + kSlices));
    return id;
}

}  // namespace

QevVimoWriteId QevVimoWriteId::OfRecord(std::string_view record) { return Of(record, true); }

QevVimoWriteId QevVimoWriteId::OfMessage(std::string_view message) {
    // front() and substr(1) both need a first byte.
    if (message.empty()) return Of(message, false);
    const bool notification =
        static_cast<uint8_t>(message.front()) == static_cast<uint8_t>(QevVimoPublishMessageType::NOTIFICATION);
    return Of(message.substr(1), !notification);
}

}  // namespace zorv::vimo
