/*
 * Exercises ByteBuffer through its public calls: typed writes and reads, the position and limit
 * that bound them, wrapped caller memory, and both byte orders. The tests share two helpers, one
 * turning a thrown runtime_error into its text and one copying the raw bytes out, so refusals are
 * compared by message and layouts byte by byte. The expected byte lists hold for a little-endian
 * host.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "byteBuffer.h"

using zorv::vimo::ByteBuffer;

namespace {

constexpr int kNative = ByteBuffer::NATIVE_ORDER;
// The opposite of the host's order, so a buffer built with it has to swap whichever order the host
// has.
constexpr int kForeign =
    ByteBuffer::NATIVE_ORDER == ByteBuffer::LITTLE_ENDIAN_ORDER ? ByteBuffer::BIG_ENDIAN_ORDER : ByteBuffer::LITTLE_ENDIAN_ORDER;

// Catches runtime_error and its subclasses only; another exception type leaves the helper and
// fails the test.
template <class F>
std::string ErrorText(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no exception";
}

// Copies getSize() bytes from the start, whatever the position and limit are.
std::vector<uint8_t> Block(const ByteBuffer& buffer) {
    const auto* start = reinterpret_cast<const uint8_t*>(buffer.getBuffer());
    return std::vector<uint8_t>(start, start + buffer.getSize());
}

TEST(ByteBuffer, WritesThenReadsBackAfterFlip) {
    // 13 = 1 + 4 + 8, so the three writes below fill the buffer exactly.
    ByteBuffer buffer(13, kNative);
    EXPECT_EQ(buffer.getSize(), 13u);
    EXPECT_EQ(buffer.getPosition(), 0u);
    EXPECT_EQ(buffer.getLimit(), 13u);
    EXPECT_EQ(buffer.getRemaining(), 13u);

    buffer.put<int8_t>(-1);
    buffer.put<int32_t>(0x01020304);
    buffer.put<int64_t>(-2);
    EXPECT_EQ(buffer.getRemaining(), 0u);
    EXPECT_EQ(Block(buffer), (std::vector<uint8_t>{0xFF, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Cuts the readable part to the first 5 bytes, the int8_t and the int32_t; the int64_t behind
    // them is out of reach after flip, so the third read throws.
    buffer.setPosition(5);
    buffer.flip();  // limit = old position
    EXPECT_EQ(buffer.getPosition(), 0u);
    EXPECT_EQ(buffer.getLimit(), 5u);
    EXPECT_EQ(buffer.get<int8_t>(), -1);
    EXPECT_EQ(buffer.get<int32_t>(), 0x01020304);
    EXPECT_EQ(ErrorText([&] { buffer.get<int8_t>(); }), "sizeof(T) is greater then remaining");
}

TEST(ByteBuffer, WrapsCallerMemoryWithoutCopyingOrFreeingIt) {
    char bytes[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    {
        ByteBuffer buffer(bytes, sizeof bytes, kNative);
        EXPECT_EQ(buffer.getBuffer(), bytes);
        buffer.setPosition(2);
        EXPECT_EQ(buffer.getString(3), "cde");
        // The write starts at 0 again and must show up in the caller's own array, as "XYcdef".
        buffer.setPosition(0);
        buffer.putArray<char>("XY", 2);
    }  // must not free stack memory
    EXPECT_EQ(std::string(bytes, 6), "XYcdef");

    // invalid_argument is a logic_error, not a runtime_error, so ErrorText would not catch it.
    try {
        ByteBuffer null_buffer(nullptr, 4, kNative);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "ByteBuffer can't be constructed with NULL");
    }
}

TEST(ByteBuffer, PositionChecks) {
    ByteBuffer buffer(8, kNative);
    buffer.setPosition(8);  // the end is a valid position
    EXPECT_EQ(ErrorText([&] { buffer.setPosition(9); }), "position invalid");
    buffer.setPosition(3);
    buffer.flip();
    buffer.setPosition(3);  // up to the limit
    EXPECT_EQ(ErrorText([&] { buffer.setPosition(4); }), "position is over limit");
    // 9 breaks both rules, being past the size of 8 and the limit of 3; the size error is the one
    // reported.
    EXPECT_EQ(ErrorText([&] { buffer.setPosition(9); }), "position invalid");
}

TEST(ByteBuffer, RefusesMoreThanRemainsWithoutMoving) {
    const std::string array_error = "sizeof(T)*count is greater then remaining";
    // One byte short of 8, so each 8-byte request below just fails to fit.
    ByteBuffer buffer(7, kNative);
    EXPECT_EQ(ErrorText([&] { buffer.put<int64_t>(1); }), "sizeof(T) is greater then remaining");
    EXPECT_EQ(ErrorText([&] { buffer.putArray<char>("12345678", 8); }), array_error);
    int32_t ints[2] = {};
    EXPECT_EQ(ErrorText([&] { buffer.getArray<int32_t>(ints, 2); }), array_error);
    EXPECT_EQ(ErrorText([&] { buffer.getVector<double>(1); }), array_error);
    EXPECT_EQ(ErrorText([&] { buffer.getString(8); }), array_error);
    EXPECT_EQ(ErrorText([&] { buffer.checkRemaining<int32_t>(2); }), array_error);
    // Counts whose byte size overflows size_t must not wrap around into "fits".
    const size_t huge = std::numeric_limits<size_t>::max() / 4 + 2;
    EXPECT_EQ(ErrorText([&] { buffer.getVector<int64_t>(huge); }), array_error);
    // With a 64-bit size_t, huge is 2^62 + 1, and 4 times that wraps to 4, which would fit in the
    // 7 bytes left.
    EXPECT_EQ(ErrorText([&] { buffer.getArray<int32_t>(ints, huge); }), array_error);
    EXPECT_EQ(buffer.getPosition(), 0u);
    // 3 * 2 = 6 bytes fit in 7, so this must not throw.
    buffer.checkRemaining<int16_t>(3);
    EXPECT_EQ(buffer.getVector<int16_t>(0), std::vector<int16_t>{});
    EXPECT_EQ(buffer.getString(0), "");
    buffer.putArray<double>(nullptr, 0);  // nothing to copy
}

TEST(ByteBuffer, ArraysAndVectorsAtAnyAlignment) {
    const std::vector<double> values = {1.5, -2.25, 1e300};
    // Offsets 0 to 7 cover each possible misalignment of an 8-byte double.
    for (size_t offset = 0; offset < 8; ++offset) {
        ByteBuffer buffer(offset + sizeof(double) * values.size(), kNative);
        buffer.setPosition(offset);
        buffer.putArray<double>(values.data(), values.size());
        // The write left the position at the end, so it is put back before each read.
        buffer.setPosition(offset);
        EXPECT_EQ(buffer.getVector<double>(values.size()), values) << offset;
        buffer.setPosition(offset);
        std::vector<double> out(values.size());
        buffer.getArray<double>(out.data(), out.size());
        EXPECT_EQ(out, values) << offset;
        EXPECT_EQ(buffer.getRemaining(), 0u);
    }
}

TEST(ByteBuffer, ForeignOrderSwapsEachElement) {
    // The sizes of the writes below in order, 24 bytes in all, leaving no spare byte.
    ByteBuffer buffer(1 + 4 + 4 + 2 * 2 + 8 + 3, kForeign);
    buffer.put<int8_t>(5);
    buffer.put<int32_t>(0x01020304);
    buffer.put<float>(1.0f);
    const int16_t shorts[2] = {0x0102, 0x0304};
    buffer.putArray<int16_t>(shorts, 2);
    const double one = 1.0;
    buffer.putArray<double>(&one, 1);
    buffer.putArray<char>("abc", 3);  // bytes are never swapped
    // On this little-endian platform the foreign order is big-endian.
    EXPECT_EQ(Block(buffer), (std::vector<uint8_t>{5, 1, 2, 3, 4, 0x3F, 0x80, 0, 0, 1, 2, 3, 4, 0x3F, 0xF0, 0, 0, 0,
                                                    0, 0, 0, 'a', 'b', 'c'}));

    // The buffer is full, so the limit stays at 24 and only the position returns to 0. Reading
    // back alone would also pass if neither direction swapped; the byte list above rules that out.
    buffer.flip();
    EXPECT_EQ(buffer.get<int8_t>(), 5);
    EXPECT_EQ(buffer.get<int32_t>(), 0x01020304);
    EXPECT_EQ(buffer.get<float>(), 1.0f);
    EXPECT_EQ(buffer.getVector<int16_t>(2), (std::vector<int16_t>{0x0102, 0x0304}));
    double back = 0;
    buffer.getArray<double>(&back, 1);
    EXPECT_EQ(back, 1.0);
    EXPECT_EQ(buffer.getString(3), "abc");
}

}  // namespace
