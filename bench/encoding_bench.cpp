// Record encoding and decoding against the raw copies beneath them. For each value shape:
//   encode        SerializeDp of the value block          vs  memcpy of the block
//   decode        DeserializeDp of the stored record      vs  memcpy of the block
//   decode_stored the same, from the record's own block       vs  memcpy of the block
//   encode+decode both, as a write followed by a read     vs  two memcpys of the block, and vs
//                 two memcpys into freshly allocated blocks (the allocations it cannot avoid)
// After the run, "ratio <case>: X.XX" lines give ours/raw by real time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "qevVimoSerializationUtil.h"

namespace {

using zorv::common::QevBasicDataType;
using zorv::vimo::ByteBuffer;
using zorv::vimo::DeserializedDpValue;
using zorv::vimo::QevVimoDataLocation;
using zorv::vimo::QevVimoDpQuality;
using zorv::vimo::QevVimoSerializationUtil;

struct Case {
    std::string name;
    QevBasicDataType code;
    std::vector<char> block;  // the value block as the write path hands it on
};

template <class T>
std::vector<char> BytesOf(const T* values, size_t count) {
    const char* first = reinterpret_cast<const char*>(values);
    return std::vector<char>(first, first + sizeof(T) * count);
}

void PutInt32(std::vector<char>& block, int32_t value) {
    const char* bytes = reinterpret_cast<const char*>(&value);
    block.insert(block.end(), bytes, bytes + sizeof value);
}

std::vector<Case> MakeCases() {
    const double one = 1.0;
    const std::string text(1024, 's');
    std::vector<double> doubles(1024 * 1024 / sizeof(double));
    for (size_t i = 0; i < doubles.size(); ++i) doubles[i] = static_cast<double>(i) * 0.5;

    std::mt19937 random(1);
    std::uniform_int_distribution<int> length(1, 32);
    std::vector<char> strings;
    PutInt32(strings, 10000);
    for (int i = 0; i < 10000; ++i) {
        const int size = length(random);
        PutInt32(strings, size);
        strings.insert(strings.end(), static_cast<size_t>(size), static_cast<char>('a' + i % 26));
    }
    return {
        {"double", QevBasicDataType::DOUBLE, BytesOf(&one, 1)},
        {"string_1KiB", QevBasicDataType::STRING, std::vector<char>(text.begin(), text.end())},
        {"vector_double_1MiB", QevBasicDataType::VECTOR_DOUBLE, BytesOf(doubles.data(), doubles.size())},
        {"vector_string_10k", QevBasicDataType::VECTOR_STRING, strings},
    };
}

std::unique_ptr<ByteBuffer> Encode(const Case& c) {
    return QevVimoSerializationUtil::SerializeDp(c.code, c.block.data(), c.block.size(), 1, QevVimoDpQuality::OK,
                                                 QevVimoDataLocation::VALUE, "");
}

DeserializedDpValue Decode(const ByteBuffer& record) {
    return QevVimoSerializationUtil::DeserializeDp(record.getBuffer() + record.getPosition(), record.getRemaining());
}

void Encode(benchmark::State& state, const Case& c) {
    for (auto _ : state) {
        auto record = Encode(c);
        benchmark::DoNotOptimize(record->getBuffer());
        benchmark::ClobberMemory();
    }
}

// Decodes the record window of the encoded block, or (`as_stored`) a copy of the record in a
// block of its own, as the store hands it back: there the value starts at offset 23, so vectors
// take the unaligned path.
void Decode(benchmark::State& state, const Case& c, bool as_stored) {
    const auto encoded = Encode(c);
    std::vector<char> stored(encoded->getRemaining());
    std::memcpy(stored.data(), encoded->getBuffer() + encoded->getPosition(), stored.size());
    ByteBuffer stored_record(stored.data(), stored.size(), ByteBuffer::NATIVE_ORDER);
    const ByteBuffer& record = as_stored ? stored_record : *encoded;
    for (auto _ : state) {
        auto decoded = Decode(record);
        benchmark::DoNotOptimize(decoded.value);
        benchmark::ClobberMemory();
    }
}

void EncodeDecode(benchmark::State& state, const Case& c) {
    for (auto _ : state) {
        auto decoded = Decode(*Encode(c));
        benchmark::DoNotOptimize(decoded.value);
        benchmark::ClobberMemory();
    }
}

void Memcpy(benchmark::State& state, const Case& c, int copies) {
    std::vector<char> first(c.block.size()), second(c.block.size());
    for (auto _ : state) {
        std::memcpy(first.data(), c.block.data(), c.block.size());
        if (copies == 2) std::memcpy(second.data(), first.data(), first.size());
        benchmark::DoNotOptimize(first.data());
        benchmark::DoNotOptimize(second.data());
        benchmark::ClobberMemory();
    }
}

// The raw path with the allocations that encode+decode cannot avoid: a new block for the record
// and a new one for the decoded value, freed in the same order. Shows how much of the cost is
// the allocator's (fresh pages, trimming) rather than the encoding's.
void AllocMemcpy(benchmark::State& state, const Case& c) {
    const size_t size = c.block.size();
    for (auto _ : state) {
        std::unique_ptr<char[]> record(new char[size + 24]);
        std::memcpy(record.get() + 24, c.block.data(), size);
        std::unique_ptr<char[]> value(new char[size]);
        std::memcpy(value.get(), record.get() + 24, size);
        record.reset();
        benchmark::DoNotOptimize(value.get());
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Case> cases = MakeCases();
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"encode", "memcpy"},
        {"decode", "memcpy"},
        {"decode_stored", "memcpy"},
        {"encode+decode", "memcpy_x2"},
        {"encode+decode", "alloc_memcpy_x2"}};
    for (const Case& c : cases) {
        benchmark::RegisterBenchmark(("encode/" + c.name).c_str(), [&c](benchmark::State& s) { Encode(s, c); });
        benchmark::RegisterBenchmark(("decode/" + c.name).c_str(), [&c](benchmark::State& s) { Decode(s, c, false); });
        benchmark::RegisterBenchmark(("decode_stored/" + c.name).c_str(),
                                     [&c](benchmark::State& s) { Decode(s, c, true); });
        benchmark::RegisterBenchmark(("encode+decode/" + c.name).c_str(),
                                     [&c](benchmark::State& s) { EncodeDecode(s, c); });
        benchmark::RegisterBenchmark(("memcpy/" + c.name).c_str(), [&c](benchmark::State& s) { Memcpy(s, c, 1); });
        benchmark::RegisterBenchmark(("memcpy_x2/" + c.name).c_str(), [&c](benchmark::State& s) { Memcpy(s, c, 2); });
        benchmark::RegisterBenchmark(("alloc_memcpy_x2/" + c.name).c_str(),
                                     [&c](benchmark::State& s) { AllocMemcpy(s, c); });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zorv::vimo::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const Case& c : cases) {
        for (const auto& [ours, raw] : pairs) {
            const double mine = reporter.Time(ours + "/" + c.name), base = reporter.Time(raw + "/" + c.name);
            if (mine <= 0 || base <= 0) continue;
            std::printf("ratio %s/%s: %.2f (vs %s)\n", ours.c_str(), c.name.c_str(), mine / base, raw.c_str());
        }
    }
    return reporter.Errors() == 0 ? 0 : 1;
}
