// Creations and deletions of many different data points through the facade, by one thread and by
// 16 threads of one process against the single test Redis: each iteration creates and deletes
// 1,000 data points (100 when VIMO_BENCH_SMOKE is set, the CI smoke run), shared out among the
// threads. Data points are independent, so nothing but the resources they really share (the
// server, the configuration store's storage) should keep the threads waiting for each other.
//
// Prints the operations per second of each (a creation or a deletion is one operation; medians of
// 3) and "ratio threads16_vs_1: X.XX" (bar >= 3).
//
// Needs the test services (scripts/services.sh env); QEV_CONFIG_DIR is set to a fresh directory of
// its own.
#include <benchmark/benchmark.h>
#include <log4cplus/initializer.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_environment.h"
#include "median_reporter.h"
#include "qevVimoFactory.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;

namespace {

std::string g_prefix;
std::shared_ptr<QevVimo> g_vimo;  // made before the cases run
std::atomic<int64_t> g_round{0};

int DataPoints() { return std::getenv("VIMO_BENCH_SMOKE") ? 100 : 1000; }

// One iteration: thread t creates and deletes data points t, t + threads, ...
void CreateDeleteMany(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const std::shared_ptr<QevVimo> vimo = g_vimo;
    const int count = DataPoints();
    for (auto _ : state) {
        const std::string round = g_prefix + "/r" + std::to_string(++g_round);
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = t; i < count; i += threads) {
                    const Uri uri("qev.vimo://" + round + "/p" + std::to_string(i));
                    try {
                        vimo->CreateDataPoint<double>(uri);
                        vimo->DeleteDataPoint(uri);
                    } catch (const std::exception& e) {
                        if (failures++ == 0) std::fprintf(stderr, "%s: %s\n", uri.string().c_str(), e.what());
                    }
                }
            });
        }
        for (auto& worker : workers) worker.join();
        if (failures > 0) state.SkipWithError("creations or deletions failed");
    }
    state.counters["ops_per_s"] = benchmark::Counter(2.0 * count * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(CreateDeleteMany)->Name("life_cycle/threads1")->Arg(1)->Repetitions(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CreateDeleteMany)->Name("life_cycle/threads16")->Arg(16)->Repetitions(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    benchmark::Initialize(&argc, argv);
    QevVimoGlobal::SetWriteEnabled(true);
    if (!zorv::vimo::bench::MakeSeededStore(QEV_CONFIG_SEEDS, "vimo-life-cycle-threads")) return 1;
    g_prefix = "/lifecyclethreads" + std::to_string(::getpid());
    try {
        g_vimo = QevVimoFactory::GetInstance();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "no library instance: %s\n", e.what());
        return 1;
    }
    zorv::vimo::bench::MedianReporter reporter(benchmark::ConsoleReporter::OO_Defaults, false);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto one = reporter.Counter("life_cycle/threads1", "ops_per_s");
    const auto sixteen = reporter.Counter("life_cycle/threads16", "ops_per_s");
    if (one && sixteen && *one > 0) {
        std::printf("life_cycle ops/s: 1 thread %.0f, 16 threads %.0f\n", *one, *sixteen);
        std::printf("ratio threads16_vs_1: %.2f  (ops/s of 16 threads over 1, median of 3; bar >= 3)\n", *sixteen / *one);
    }
    g_vimo.reset();
    std::filesystem::remove_all(std::getenv("QEV_CONFIG_DIR"));
    benchmark::Shutdown();
    return reporter.Errors() == 0 ? 0 : 1;
}
