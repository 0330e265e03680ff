// Hostile input for the decoders: random bytes, every truncation of valid records and messages,
// and single-byte and int32-field mutations of them. Every call must either decode or raise
// QevVimoException "De-serialization error:..."; no crash, no read past the input (checked by the
// sanitizer build: inputs are exactly sized heap copies) and no allocation out of proportion to
// the input (checked by the counting operator new below). Deterministic seed, bounded rounds.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>

#include "SerializationTestSupport.h"
#include "qevVimoExceptions.h"
#include "qevVimoSerializationUtil.h"

namespace {
std::atomic<size_t> g_largest_allocation{0};
}  // namespace

// Records the largest single allocation of the test program, so a decoder that sizes memory from
// an untrusted count before checking it is caught even when the allocation would succeed.
void* operator new(size_t size) {
    size_t largest = g_largest_allocation.load(std::memory_order_relaxed);
    while (size > largest && !g_largest_allocation.compare_exchange_weak(largest, size)) {
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
// GCC pairs inlined calls of these replacements with the library's new and warns; the
// replacements above and below do belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

using namespace zorv::vimo;
using namespace zorv::vimo::test_support;
using zorv::common::QevBasicDataType;

namespace {

using Util = QevVimoSerializationUtil;

class SerializationFuzz : public ::testing::Test {
protected:
    // Runs every decoder on an exactly sized heap copy of `input`.
    void DecodeAll(const Bytes& input) {
        const auto copy = std::make_unique<char[]>(input.size());
        std::copy(input.begin(), input.end(), copy.get());
        const char* bytes = copy.get();
        const size_t size = input.size();
        Expect([&] { Util::DeserializeDp(bytes, size); }, size);
        Expect([&] { Util::DeserializeDpHeader(bytes, size); }, size);
        Expect([&] { Util::DeserializePublishMessage(bytes, size); }, size);
        for (int code : {0, 9, 10, 11, 16, 17, 22, 23, 24, -1}) {
            Expect([&] { Util::DeserializeValue(bytes, size, static_cast<QevBasicDataType>(code)); }, size);
        }
    }

    // A decoded value copies at most the input; string vectors add their element objects
    // (at most one per 4 input bytes). Anything beyond that was sized from an unchecked field.
    void Expect(const std::function<void()>& decode, size_t input_size) {
        const size_t bound = 16 * input_size + 4096;
        g_largest_allocation = 0;
        try {
            decode();
            ++decoded_;
        } catch (const QevVimoException& error) {
            ++refused_;
            const std::string text = error.what();
            ASSERT_EQ(text.rfind("De-serialization error:", 0), 0u) << text;
        }
        ASSERT_LE(g_largest_allocation.load(), bound);
    }

    // Valid records and messages of every shape to cut and mutate: every type code, a trace,
    // outside-store keys, string vectors, notification and change messages.
    static std::vector<Bytes> Seeds() {
        std::vector<Bytes> seeds;
        const auto add = [&](std::unique_ptr<ByteBuffer> buffer, bool as_message) {
            Bytes block = WholeBlock(*buffer);
            if (!as_message) block.erase(block.begin());
            seeds.push_back(block);
        };
        const std::vector<std::pair<QevBasicDataType, Bytes>> values = {
            {QevBasicDataType::INT8, {0x80}},
            {QevBasicDataType::INT64, I64(-5)},
            {QevBasicDataType::DOUBLE, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
            {QevBasicDataType::BOOLEAN, {1}},
            {QevBasicDataType::STRING, Text("hello")},
            {QevBasicDataType::VECTOR_INT16, {1, 0, 2, 0, 3, 0}},
            {QevBasicDataType::MATRIX2D_DOUBLE, Bytes(24, 0x11)},
            {QevBasicDataType::VECTOR_STRING, Cat({I32(3), I32(2), Text("ab"), I32(0), I32(1), Text("c")})},
            {QevBasicDataType::BINARY, {0, 1, 2, 0xFF}},
        };
        for (const auto& [code, block] : values) {
            for (bool as_message : {false, true}) {
                auto buffer = Util::SerializeDp(code, block.data(), block.size(), 123, QevVimoDpQuality::SUSPECT,
                                                QevVimoDataLocation::VALUE, "tr");
                if (as_message) Util::SerializePublishMessage(QevVimoPublishMessageType::VALUE, *buffer);
                add(std::move(buffer), as_message);
            }
        }
        const std::string key = "alias/key";
        add(Util::SerializeDpExternal(QevBasicDataType::DOUBLE, key.data(), key.size(), 1, QevVimoDpQuality::OK,
                                      QevVimoDataLocation::EXTERNALDB, "", 2),
            false);
        add(Util::SerializePublishMessageWithNumOfSlices(QevVimoPublishMessageType::VALUE, QevBasicDataType::STRING,
                                                         key.data(), key.size(), 1, QevVimoDpQuality::OK,
                                                         QevVimoDataLocation::REMOTEFS, "t", 0),
            true);
        const char placeholder = 0;
        auto notification = Util::SerializeDp(QevBasicDataType::DOUBLE, &placeholder, 1, 1, QevVimoDpQuality::OK,
                                              QevVimoDataLocation::VALUE, "");
        Util::SerializePublishMessage(QevVimoPublishMessageType::NOTIFICATION, *notification);
        add(std::move(notification), true);
        add(Util::SerializeChangeMessage(QevVimoPublishMessageType::DEL, 9), true);
        return seeds;
    }

    size_t decoded_ = 0;
    size_t refused_ = 0;
};

TEST_F(SerializationFuzz, RandomBytes) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> length(0, 80);
    // Fewer in the sanitizer builds, where every decode costs many times more.
    for (int round = 0; round < (VIMO_SANITIZED_BUILD ? 1000 : 3000); ++round) {
        Bytes input(length(random));
        for (uint8_t& b : input) b = static_cast<uint8_t>(byte(random));
        // Small sizes and type codes in range make the deeper paths reachable.
        if (input.size() > 19 && round % 2 == 0) {
            input[10] = static_cast<uint8_t>(round % 24);
            input[11] = input[12] = input[13] = input[14] = 0;
            input[16] = input[17] = input[18] = 0;
        }
        DecodeAll(input);
    }
    EXPECT_GT(decoded_, 0u);
    EXPECT_GT(refused_, 0u);
}

TEST_F(SerializationFuzz, EveryTruncationOfValidInput) {
    for (const Bytes& seed : Seeds()) {
        for (size_t size = 0; size <= seed.size(); ++size) DecodeAll(Bytes(seed.begin(), seed.begin() + size));
    }
    EXPECT_GT(decoded_, 0u);
    EXPECT_GT(refused_, 0u);
}

TEST_F(SerializationFuzz, SingleByteAndInt32FieldMutations) {
    std::mt19937 random(7);
    // Every position of every seed; the sanitizer builds, where every decode costs many times more,
    // try the edges of a byte only (a field's low byte still turns into 0, 1, 127, 128 or 255).
    const std::vector<uint8_t> interesting_bytes =
        VIMO_SANITIZED_BUILD ? std::vector<uint8_t>{0x00, 0x01, 0x7F, 0x80, 0xFF}
                             : std::vector<uint8_t>{0x00, 0x01, 0x02, 0x04, 0x7F, 0x80, 0xFE, 0xFF};
    const std::vector<int32_t> interesting_ints = {-1, std::numeric_limits<int32_t>::min(), -4, 0, 1, 3, 255,
                                                   1 << 20, std::numeric_limits<int32_t>::max()};
    for (const Bytes& seed : Seeds()) {
        for (size_t at = 0; at < seed.size(); ++at) {
            for (uint8_t value : interesting_bytes) {
                Bytes mutated = seed;
                mutated[at] = value;
                DecodeAll(mutated);
            }
            // Any 4 bytes may be a size, count or length field of some reading.
            if (at + 4 <= seed.size()) {
                for (int32_t value : interesting_ints) {
                    Bytes mutated = seed;
                    const Bytes field = I32(value);
                    std::copy(field.begin(), field.end(), mutated.begin() + static_cast<long>(at));
                    DecodeAll(mutated);
                }
            }
        }
        for (int round = 0; round < 50; ++round) {
            Bytes mutated = seed;
            mutated[random() % mutated.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
            DecodeAll(mutated);
        }
    }
    EXPECT_GT(decoded_, 0u);
    EXPECT_GT(refused_, 0u);
}

}  // namespace
