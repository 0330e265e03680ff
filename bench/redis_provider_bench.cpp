// The Redis provider against raw hiredis on the same server (VIMO_TEST_REDIS), one thread:
//   write/double         provider WriteValue of a double record   vs  MSET of the same record bytes
//                        (the provider's write checks the record's type on the server, in its step)
//   read/double          provider ReadValue of that record         vs  GET + DeserializeDp
//   write_sliced/64MiB   provider WriteValueRaw, 1 MiB slices      vs  SET of each slice, one after another
//   write_sliced_pool/64MiB  the same on a thread_pool of 4 workers
// After the run, "throughput ours/raw <case>: X.XX" lines give the ratios (1.00 = as fast as raw),
// and "peak memory" the extra resident memory of one 64 MiB sliced write relative to the value.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "provider/qevVimoCallContext.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "qevVimoSerializationUtil.h"
#include "thread_pool.h"
#include "bench_environment.h"
#include "median_reporter.h"

namespace {

using namespace zorv::vimo;
using zorv::kesh::Uri;

constexpr size_t kSlicedSize = 64u << 20;
constexpr size_t kSliceSize = 1u << 20;

zorv::vimo::bench::Address g_server;  // the test Redis, from the environment
const std::string g_prefix = "bench-" + std::to_string(::getpid());
const Uri g_uri("qev.vimo:///" + g_prefix + "/double");

std::shared_ptr<impl::QevVimoRedisDataPointProvider> Provider() {
    static auto provider = std::make_shared<impl::QevVimoRedisDataPointProvider>(nullptr, g_server.host,
                                                                                 static_cast<uint16_t>(g_server.port));
    return provider;
}

// A raw hiredis connection; replies are checked, since a failed command would flatter the raw side.
class RawConnection {
public:
    RawConnection() : m_context(redisConnect(g_server.host.c_str(), g_server.port)) {
        if (!m_context || m_context->err) throw std::runtime_error("cannot connect to " + g_server.host);
    }
    ~RawConnection() { redisFree(m_context); }
    redisReply* Command(const std::vector<std::string_view>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> lengths;
        for (auto arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        auto* reply = static_cast<redisReply*>(
            redisCommandArgv(m_context, static_cast<int>(args.size()), argv.data(), lengths.data()));
        if (!reply || reply->type == REDIS_REPLY_ERROR) throw std::runtime_error("raw command failed");
        return reply;
    }
    void Run(const std::vector<std::string_view>& args) { freeReplyObject(Command(args)); }

private:
    redisContext* m_context;
};

std::unique_ptr<ByteBuffer> EncodedDouble(double value) {
    return QevVimoSerializationUtil::SerializeDp(QevBasicDataType::DOUBLE, &value, sizeof value, 1,
                                                 QevVimoDpQuality::OK, QevVimoDataLocation::VALUE, "");
}

void ProviderWrite(benchmark::State& state) {
    auto provider = Provider();
    double value = 1.0;
    for (auto _ : state) {
        auto record = provider->WriteValue(g_uri, QevBasicDataType::DOUBLE, &value, sizeof value, 1,
                                           QevVimoDataLocation::VALUE, "", ExpirePolicy{});
        benchmark::DoNotOptimize(record.get());
    }
}

void RawWrite(benchmark::State& state) {
    RawConnection raw;
    const auto record = EncodedDouble(1.0);
    const std::string key = g_uri.path();
    const std::string_view bytes(record->getBuffer() + record->getPosition(), record->getRemaining());
    for (auto _ : state) raw.Run({"MSET", key, bytes});
}

void ProviderRead(benchmark::State& state) {
    auto provider = Provider();
    for (auto _ : state) benchmark::DoNotOptimize(provider->ReadValue(g_uri, ReadPolicy{}));
}

void RawRead(benchmark::State& state) {
    RawConnection raw;
    const std::string key = g_uri.path();
    for (auto _ : state) {
        redisReply* reply = raw.Command({"GET", key});
        if (reply->type != REDIS_REPLY_STRING) throw std::runtime_error("record missing");
        auto decoded = QevVimoSerializationUtil::DeserializeDp(reply->str, reply->len);
        benchmark::DoNotOptimize(decoded.value);
        freeReplyObject(reply);
    }
}

const std::string& SlicedValue() {
    static const std::string value = [] {
        std::string bytes(kSlicedSize, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
        return bytes;
    }();
    return value;
}

void ProviderWriteSliced(benchmark::State& state, bool pooled) {
    auto provider = Provider();
    std::shared_ptr<thread_pool> pool = pooled ? std::make_shared<thread_pool>(4) : nullptr;
    QevVimoCallContext::SetThreadPool(pool);
    const std::string& value = SlicedValue();
    const std::string key = g_prefix + (pooled ? ":pooled" : ":sliced");
    int32_t slices = 0;
    for (auto _ : state)
        slices = provider->WriteValueRaw(g_uri, key, value.data(), value.size(), kSliceSize, ExpirePolicy{});
    std::shared_ptr<thread_pool> none;
    QevVimoCallContext::SetThreadPool(none);
    provider->DeleteValueRaw(g_uri, key, slices, 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}

void RawWriteSliced(benchmark::State& state) {
    RawConnection raw;
    const std::string& value = SlicedValue();
    std::vector<std::string> keys;
    for (size_t p = 0; p < value.size(); p += kSliceSize) keys.push_back(g_prefix + ":raw_" + std::to_string(keys.size()));
    for (auto _ : state) {
        for (size_t i = 0; i < keys.size(); ++i)
            raw.Run({"SET", keys[i], std::string_view(value).substr(i * kSliceSize, kSliceSize)});
    }
    for (const auto& key : keys) raw.Run({"DEL", key});
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}

long VmKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

// Extra resident memory at the peak of one 64 MiB sliced write, the value itself not counted (it
// is resident before the write starts). Measured in a child forked before anything else ran, so
// no memory freed by earlier cases hides the write's own allocations; the peak counter is reset
// right before the write. Returns the extra bytes, or -1 when the child failed.
double MeasurePeakInChild(bool pooled) {
    int channel[2];
    if (::pipe(channel) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        double extra = -1;
        try {
            const std::string& value = SlicedValue();
            auto provider = std::make_shared<impl::QevVimoRedisDataPointProvider>(nullptr, g_server.host,
                                                                                  static_cast<uint16_t>(g_server.port));
            std::shared_ptr<thread_pool> pool = pooled ? std::make_shared<thread_pool>(4) : nullptr;
            QevVimoCallContext::SetThreadPool(pool);
            const std::string key = g_prefix + ":peak";
            std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM := VmRSS
            const long before = VmKiB("VmRSS:");
            const int32_t slices =
                provider->WriteValueRaw(g_uri, key, value.data(), value.size(), kSliceSize, ExpirePolicy{});
            extra = (VmKiB("VmHWM:") - before) * 1024.0;
            provider->DeleteValueRaw(g_uri, key, slices, 0);
        } catch (const std::exception&) {
        }
        ssize_t written = ::write(channel[1], &extra, sizeof extra);
        ::_exit(written == sizeof extra ? 0 : 1);
    }
    ::close(channel[1]);
    double extra = -1;
    if (child < 0 || ::read(channel[0], &extra, sizeof extra) != sizeof extra) extra = -1;
    ::close(channel[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return extra;
}

void PrintPeakMemory(const char* name, double extra) {
    if (extra < 0) {
        std::printf("peak memory of a 64 MiB sliced write%s: not measured\n", name);
        return;
    }
    std::printf("peak memory of a 64 MiB sliced write%s: value + %.1f MiB = %.2fx the value size\n", name,
                extra / (1 << 20), 1.0 + extra / kSlicedSize);
}


}  // namespace

int main(int argc, char** argv) {
    const auto redis = zorv::vimo::bench::AddressFromEnvironment("VIMO_TEST_REDIS");
    if (!redis) return 1;
    g_server = *redis;

    const double peak_unpooled = MeasurePeakInChild(false);  // before this process allocates anything big
    const double peak_pooled = MeasurePeakInChild(true);

    {
        // The record the read cases read, stored as a data point's creation leaves it: the
        // provider writes only over a record of its own type (this data point has no
        // configuration to tell otherwise).
        const auto record = EncodedDouble(1.0);
        RawConnection().Run({"SET", g_uri.path(), std::string_view(record->getBuffer() + record->getPosition(),
                                                                   record->getRemaining())});
    }
    benchmark::RegisterBenchmark("write/double/provider", ProviderWrite);
    benchmark::RegisterBenchmark("write/double/raw", RawWrite);
    benchmark::RegisterBenchmark("read/double/provider", ProviderRead);
    benchmark::RegisterBenchmark("read/double/raw", RawRead);
    // A 64 MiB write takes tens of milliseconds: a few iterations suffice, also in the smoke run.
    benchmark::RegisterBenchmark("write_sliced/64MiB/provider", ProviderWriteSliced, false)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("write_sliced_pool/64MiB/provider", ProviderWriteSliced, true)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark("write_sliced/64MiB/raw", RawWriteSliced)->Iterations(3)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zorv::vimo::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const std::vector<std::pair<std::string, std::string>> pairs{
        {"write/double/provider", "write/double/raw"},
        {"read/double/provider", "read/double/raw"},
        {"write_sliced/64MiB/provider", "write_sliced/64MiB/raw"},
        {"write_sliced_pool/64MiB/provider", "write_sliced/64MiB/raw"},
    };
    for (const auto& [ours, raw] : pairs) {
        const double mine = reporter.Time(ours);
        const double base = reporter.Time(raw);
        if (mine > 0 && base > 0) std::printf("throughput ours/raw %s: %.2f\n", ours.c_str(), base / mine);
    }
    PrintPeakMemory("", peak_unpooled);
    PrintPeakMemory(" on a pool of 4", peak_pooled);
    Provider()->DeleteOld(g_uri);
    return reporter.Errors() == 0 ? 0 : 1;
}
