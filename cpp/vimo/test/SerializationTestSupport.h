#pragma once
// Shared helpers of the encoding tests: literal byte building, the value block of a typed value
// (as the write path hands it to the encoder) and the consumer's view of a decoded value.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "byteBuffer.h"
#include "qevVimoSerializationUtil.h"

namespace zorv::vimo::test_support {

using Bytes = std::vector<uint8_t>;

// Little-endian literals, spelled byte by byte so the tests pin the layout independently of the
// code under test.
inline Bytes Le(uint64_t value, size_t width) {
    Bytes bytes;
    for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return bytes;
}
inline Bytes I32(int32_t value) { return Le(static_cast<uint32_t>(value), 4); }
inline Bytes I64(int64_t value) { return Le(static_cast<uint64_t>(value), 8); }
inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The 23-byte record header.
inline Bytes RecordHeader(int64_t timestamp, uint8_t quality, uint8_t location, int8_t code, int32_t trace_length,
                          int32_t value_size, int32_t slices) {
    return Cat({I64(timestamp), {quality, location, static_cast<uint8_t>(code)}, I32(trace_length),
                I32(value_size), I32(slices)});
}

inline Bytes WholeBlock(const ByteBuffer& buffer) {
    const auto* start = reinterpret_cast<const uint8_t*>(buffer.getBuffer());
    return Bytes(start, start + buffer.getSize());
}

// The bytes as decoder input. An empty vector may have no storage; decoders refuse null, and the
// write path never hands it on, so an empty block gets a valid address here as well.
inline const char* Chars(const Bytes& bytes) {
    static const char empty = 0;
    return bytes.empty() ? &empty : reinterpret_cast<const char*>(bytes.data());
}

// The value block of a value, built the way the write path builds it: a scalar's own bytes, the
// characters or elements in place, or a fresh string-vector block.
inline Bytes ValueBlock(const DeserializedValueVariant& value) {
    return boost::apply_visitor(
        [](const auto& held) -> Bytes {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_arithmetic_v<T>) {
                Bytes bytes(sizeof(T));
                std::memcpy(bytes.data(), &held, sizeof(T));
                return bytes;
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                Bytes block = I32(static_cast<int32_t>(held.size()));
                for (const std::string& text : held) block = Cat({block, I32(static_cast<int32_t>(text.size())), Text(text)});
                return block;
            } else {
                const auto* start = reinterpret_cast<const uint8_t*>(held.data());
                return Bytes(start, start + held.size() * sizeof(typename T::value_type));
            }
        },
        value);
}

// Rebuilds the value from `value` and `value_size` alone, by the type code, as the listener
// notification does. Equality with deserialized_value proves the pointer/count pairing.
inline DeserializedValueVariant ReadBack(const DeserializedDpValue& decoded) {
    return VisitValueType(decoded.basic_data_type, [&](auto tag) -> DeserializedValueVariant {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_arithmetic_v<T>) {
            EXPECT_EQ(decoded.value_size, sizeof(T));
            return *static_cast<const T*>(decoded.value);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            const auto& strings = *static_cast<const std::vector<std::string>*>(decoded.value);
            EXPECT_EQ(decoded.value_size, strings.size());
            return strings;
        } else {
            using E = typename T::value_type;
            const E* first = static_cast<const E*>(decoded.value);
            return decoded.value_size == 0 ? T() : T(first, first + decoded.value_size);
        }
    });
}

}  // namespace zorv::vimo::test_support
