// The configuration store at plant size, ours through the public API against the least work
// beneath it, in one run:
//   startup/<n>      QevVimoFactory::GetInstance() in the automatic mode over a store of n data
//                    point nodes: client configuration, Redis providers, subscription thread and
//                    the directory filled from the store (the registry is cleared beforehand,
//                    untimed, as in a new process)
//     vs readdir/<n> a plain readdir of that store's node folder (n + 1 entries, every name read)
//   first_write/<n>  the first WriteValue of a data point object fetched just before
//                    (GetDataPoint<double>, untimed): it reads the node and the metadata
// for n = 1,000, 10,000 and 100,000 (with VIMO_BENCH_SMOKE, CI's smoke run: 100, 1,000 and
// 10,000, one round). Each case runs once per round, 5 rounds (first writes: 15 rounds of 50),
// all rounds of all cases in random order; the medians give
//   ratio startup/<n>: X.XX                      readdir over ours (bar >= 0.1 at 100,000)
//   ratio first_write/<largest> over <smallest>: X.XX   (bar <= 1.5)
// The stores are written straight into the store's layout by the set-up (config_store_fill.h).
// Needs VIMO_TEST_REDIS (scripts/services.sh env); QEV_CONFIG_DIR is set to folders of its own.
// Loggers at WARN, as a user who wants only warnings sets them.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <hiredis/hiredis.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TemporaryConfigStore.h"
#include "bench_environment.h"
#include "config_store_fill.h"
#include "median_reporter.h"
#include "qevVimoFactory.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;

namespace {

constexpr int kRounds = 5;
// A first write takes a fraction of a millisecond: more rounds, so that the machine's neighbours
// weigh less in the median.
constexpr int kFirstWriteRounds = 15;
constexpr int kFirstWritesPerRound = 50;

bool Smoke() { return std::getenv("VIMO_BENCH_SMOKE") != nullptr; }
int Rounds() { return Smoke() ? 1 : kRounds; }
int FirstWriteRounds() { return Smoke() ? 1 : kFirstWriteRounds; }
std::vector<int> Sizes() { return Smoke() ? std::vector<int>{100, 1000, 10000} : std::vector<int>{1000, 10000, 100000}; }

bench::Address g_redis;  // the test Redis, from the environment

// A plant's shape: 100 data points per unit, 100 units per area.
std::string DataPointPath(int size, int i) {
    return "/scale" + std::to_string(::getpid()) + "_" + std::to_string(size) + "/area" + std::to_string(i / 10000) +
           "/unit" + std::to_string(i / 100 % 100) + "/dp" + std::to_string(i % 100);
}

// One store of `size` data points, seeded with the default metadata and a client configuration
// for the test Redis; the data points first written to come with a record in Redis.
struct Store {
    int size = 0;
    std::unique_ptr<testing::TemporaryConfigStore> config;
    std::vector<std::string> first_writes;  // data point paths, in the order they are written
    size_t next_first_write = 0;

    void Use() const { ::setenv("QEV_CONFIG_DIR", config->Root().c_str(), 1); }
};

std::vector<Store>& Stores() {
    static std::vector<Store> stores;
    return stores;
}

Store& StoreOfSize(int size) {
    for (auto& store : Stores())
        if (store.size == size) return store;
    throw std::runtime_error("no store of size " + std::to_string(size));
}

void MakeStores(const std::string& seeds) {
    std::mt19937 random(7);
    for (int size : Sizes()) {
        Store store;
        store.size = size;
        store.config = std::make_unique<testing::TemporaryConfigStore>();  // also sets QEV_CONFIG_DIR
        bench::SeedConfigStore(seeds, g_redis);
        std::vector<std::string> paths;
        paths.reserve(size);
        for (int i = 0; i < size; ++i) paths.push_back(DataPointPath(size, i));
        bench::WriteDataPointNodes(store.config->Root(), paths, "VimoDoubleStd");
        std::shuffle(paths.begin(), paths.end(), random);
        paths.resize(std::min<size_t>(paths.size(), static_cast<size_t>(FirstWriteRounds() * kFirstWritesPerRound)));
        store.first_writes = std::move(paths);
        Stores().push_back(std::move(store));
    }
}

// Records for the data points first written to, so that fetching them reads only Redis.
void WriteRecords() {
    for (const auto& store : Stores()) {
        store.Use();
        for (const auto& path : store.first_writes) {
            const Uri uri("qev.vimo://" + path);
            const double value = 0;
            QevVimoProviderFactory::GetRegularDataPointProvider(uri)->WriteValue(
                uri, zorv::common::DOUBLE, &value, sizeof value, QevVimoUtil::Now(), QevVimoDpQuality::OK,
                QevVimoDataLocation::VALUE, "", ExpirePolicy{}, RecordWrite::kUpdate);
        }
    }
}

void DeleteRecords() {
    redisContext* context = redisConnect(g_redis.host.c_str(), g_redis.port);
    if (!context || context->err) return;
    for (const auto& store : Stores())
        for (const auto& path : store.first_writes) {
            void* reply = redisCommand(context, "DEL %b", path.data(), path.size());
            if (reply) freeReplyObject(reply);
        }
    redisFree(context);
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Startup(benchmark::State& state, int size) {
    StoreOfSize(size).Use();
    for (auto _ : state) {
        QevVimoFactory::ResetCache();
        QevVimoProviderFactory::ClearAllDataPointProviders();
        const auto start = std::chrono::steady_clock::now();
        auto vimo = QevVimoFactory::GetInstance();
        state.SetIterationTime(Seconds(start));
        benchmark::DoNotOptimize(vimo.get());
    }
}

void ReadDirectory(benchmark::State& state, int size) {
    const std::string folder = bench::NodeFolder(StoreOfSize(size).config->Root());
    size_t entries = 0, name_bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        DIR* directory = ::opendir(folder.c_str());
        if (!directory) {
            state.SkipWithError("cannot list the node folder");
            return;
        }
        entries = name_bytes = 0;
        while (const dirent* entry = ::readdir(directory)) {
            ++entries;
            name_bytes += std::strlen(entry->d_name);
        }
        ::closedir(directory);
        state.SetIterationTime(Seconds(start));
    }
    benchmark::DoNotOptimize(name_bytes);
    state.counters["entries"] = static_cast<double>(entries);
}

void FirstWrite(benchmark::State& state, int size) {
    Store& store = StoreOfSize(size);
    store.Use();
    auto vimo = QevVimoFactory::GetInstance();
    for (auto _ : state) {
        const Uri uri("qev.vimo://" + store.first_writes[store.next_first_write++ % store.first_writes.size()]);
        auto data_point = vimo->GetDataPoint<double>(uri);
        const auto start = std::chrono::steady_clock::now();
        data_point->WriteValue(1.0, QevVimoUtil::Now(), false);
        state.SetIterationTime(Seconds(start));
    }
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer log_initializer;
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    const auto redis = bench::AddressFromEnvironment("VIMO_TEST_REDIS");
    if (!redis) return 1;
    g_redis = *redis;
    QevVimoGlobal::SetWriteEnabled(true);
    MakeStores(QEV_CONFIG_SEEDS);
    QevVimoFactory::GetInstance();
    WriteRecords();

    // One unit for every case: the reporter's times are compared across them.
    for (int size : Sizes()) {
        const std::string n = std::to_string(size);
        benchmark::RegisterBenchmark(("startup/" + n).c_str(), Startup, size)
            ->Iterations(1)->Repetitions(Rounds())->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("readdir/" + n).c_str(), ReadDirectory, size)
            ->Iterations(1)->Repetitions(Rounds())->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("first_write/" + n).c_str(), FirstWrite, size)
            ->Iterations(kFirstWritesPerRound)->Repetitions(FirstWriteRounds())->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    bench::MedianReporter reporter;
    if (!bench::RunInterleaved({argv, argv + argc}, reporter)) return 1;

    const auto sizes = Sizes();
    for (int size : sizes) {
        const std::string n = std::to_string(size);
        const double ours = reporter.Time("startup/" + n), raw = reporter.Time("readdir/" + n);
        if (ours > 0 && raw > 0)
            std::printf("ratio startup/%s: %.3f  (readdir %.1f ms over start-up %.1f ms; bar >= 0.1 at 100000)\n",
                        n.c_str(), raw / ours, raw, ours);
    }
    const double smallest = reporter.Time("first_write/" + std::to_string(sizes.front()));
    const double largest = reporter.Time("first_write/" + std::to_string(sizes.back()));
    if (smallest > 0 && largest > 0)
        std::printf("ratio first_write/%d over first_write/%d: %.2f  (%.3f ms over %.3f ms; bar <= 1.5)\n", sizes.back(),
                    sizes.front(), largest / smallest, largest, smallest);

    QevVimoFactory::ResetCache();
    QevVimoProviderFactory::ClearAllDataPointProviders();
    DeleteRecords();
    Stores().clear();
    return reporter.Errors() == 0 ? 0 : 1;
}
