// The directory against the least work beneath it, in one run:
//   select/<shape>   GetDatapointsUris of the directory tree (the directory provider's selection)
//                    over 100,000 data points /pI/dJ/sK (10 x 100 x 100) for the pattern shapes
//                    "/**", "/p3/*/s1?" and "/**/s5"
//     vs walk        a plain depth-first walk of a tree of the same shape that only builds every
//                    data point's path text (each a string of its own, parent text + "/" + key)
//     vs walk_buffer the same walk appending to one reused buffer (the least any matcher does)
//     and std_regex  our walk matching with std::regex (ECMAScript) instead, for comparison
//   fill/<n>         construction of the directory tree provider from a configuration store
//                    holding n data points: time (median of 3) and the directory's memory (live
//                    heap bytes it keeps, counted by this program's operator new)
// Then "ratio <case>: X.XX" lines: select/<shape> over each walk, and fill n=largest over n/10
// (time and memory; linear growth gives about 10).
//
// Fill sizes: 100, 1,000 and 10,000 by default (CI's smoke run); with VIMO_DIRECTORY_BENCH_FULL=1
// 1,000, 10,000 and 100,000. Needs
// VIMO_TEST_REDIS for the publish/subscribe provider that the directory provider subscribes to.
// Repetitions run interleaved unless the command line says otherwise; for medians of 5:
//   VIMO_DIRECTORY_BENCH_FULL=1 build/bin/directory_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "QevVimoConfigClass.h"
#include "TemporaryConfigStore.h"
#include "bench_environment.h"
#include "config_store_fill.h"
#include "median_reporter.h"
#include "provider/qevVimoDirectoryTree.h"
#include "provider/qevVimoDirectoryTreeProvider.h"
#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoRedisDataPointProvider.h"

// --- Live heap bytes of the whole program, counted while the fill is measured ----------------------
// Counting only then keeps the selections' allocations at the cost a program pays for them.
namespace {
std::atomic<long long> g_live_bytes{0};
std::atomic<bool> g_counting{false};

void* Allocate(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    if (g_counting.load(std::memory_order_relaxed))
        g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void Release(void* p) noexcept {
    if (!p) return;
    if (g_counting.load(std::memory_order_relaxed))
        g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

using zorv::kesh::Uri;
using zorv::vimo::impl::QevVimoDirectoryTree;
using Tree = boost::property_tree::ptree;

constexpr int kTop = 10, kMiddle = 100, kLeaves = 100;

std::string LeafPath(int top, int middle, int leaf) {
    return "/p" + std::to_string(top) + "/d" + std::to_string(middle) + "/s" + std::to_string(leaf);
}

struct Shape {
    std::string name;
    std::string pattern_uri;  // the glob as a URI ("?" percent-encoded)
    std::string regex;        // what the glob converts to
};

const std::vector<Shape> kShapes = {
    {"all", "qev.vimo:///**", "^/.*$"},
    {"p3_any_s1x", "qev.vimo:///p3/*/s1%3F", "^/p3/[^/]*/s1[^/]$"},
    {"any_s5", "qev.vimo:///**/s5", "^/.*/s5$"},
};

// The directory tree under test and a plain tree of the same shape for the walks.
struct Trees {
    Trees() {
        for (int top = 0; top < kTop; ++top)
            for (int middle = 0; middle < kMiddle; ++middle)
                for (int leaf = 0; leaf < kLeaves; ++leaf) {
                    const std::string path = LeafPath(top, middle, leaf);
                    directory.InsertDataPointUriInDirectory(Uri("qev.vimo://" + path));
                    std::string tree_path = path.substr(1);
                    std::replace(tree_path.begin(), tree_path.end(), '/', '.');
                    plain.put(tree_path, QevVimoDirectoryTree::NODE_VALUE_FOR_DATAPOINT);
                }
    }
    QevVimoDirectoryTree directory;
    Tree plain;
};

Trees& SharedTrees() {
    static Trees trees;
    return trees;
}

void WalkFresh(const Tree& node, const std::string& path) {
    for (const auto& child : node) {
        std::string child_path = path + "/" + child.first;
        if (child.second.empty())
            benchmark::DoNotOptimize(child_path.data());
        else
            WalkFresh(child.second, child_path);
    }
}

template <class OnLeaf>
void WalkBuffer(const Tree& node, std::string& path, OnLeaf& on_leaf) {
    const size_t length = path.size();
    for (const auto& child : node) {
        path += '/';
        path += child.first;
        if (child.second.empty())
            on_leaf(path);
        else
            WalkBuffer(child.second, path, on_leaf);
        path.resize(length);
    }
}

void Select(benchmark::State& state, const Shape& shape) {
    auto& trees = SharedTrees();
    const std::vector<Uri> patterns{Uri(shape.pattern_uri)};
    size_t found = 0;
    for (auto _ : state) {
        auto uris = trees.directory.GetDatapointsUris(patterns);
        found = uris.size();
        benchmark::DoNotOptimize(uris.data());
    }
    state.counters["found"] = static_cast<double>(found);
}

void StdRegex(benchmark::State& state, const Shape& shape) {
    auto& trees = SharedTrees();
    const std::regex expression(shape.regex, std::regex::ECMAScript);
    for (auto _ : state) {
        std::vector<Uri> uris;
        std::string path;
        auto on_leaf = [&](const std::string& text) {
            if (std::regex_match(text, expression)) uris.emplace_back("qev.vimo://" + text);
        };
        WalkBuffer(trees.plain, path, on_leaf);
        benchmark::DoNotOptimize(uris.data());
    }
}

void Walk(benchmark::State& state) {
    auto& trees = SharedTrees();
    for (auto _ : state) WalkFresh(trees.plain, "");
}

void WalkOneBuffer(benchmark::State& state) {
    auto& trees = SharedTrees();
    auto on_leaf = [](const std::string& text) { benchmark::DoNotOptimize(text.data()); };
    for (auto _ : state) {
        std::string path;
        WalkBuffer(trees.plain, path, on_leaf);
    }
}


// --- Filling -------------------------------------------------------------------------------------

struct Fill {
    double median_ms;
    long long bytes;
};

// The nodes of `count` data points, written straight into the store's layout.
void SaveNodes(const zorv::vimo::testing::TemporaryConfigStore& store, int count) {
    std::vector<std::string> paths;
    paths.reserve(count);
    for (int i = 0; i < count; ++i) paths.push_back(LeafPath(i / (kMiddle * kLeaves), i / kLeaves % kMiddle, i % kLeaves));
    zorv::vimo::bench::WriteDataPointNodes(store.Root(), paths, "VimoDoubleStd");
}

Fill MeasureFill(int count) {
    zorv::vimo::testing::TemporaryConfigStore store;
    SaveNodes(store, count);
    std::vector<double> times;
    long long bytes = 0;
    for (int run = 0; run < 3; ++run) {
        // Counted from before the provider is made until it is gone, so that what it frees
        // matches what it took.
        g_counting = true;
        const long long before = g_live_bytes.load();
        const auto start = std::chrono::steady_clock::now();
        auto provider = std::make_shared<zorv::vimo::impl::QevVimoDirectoryTreeProvider>();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        bytes = g_live_bytes.load() - before;
        provider.reset();
        g_counting = false;
    }
    std::sort(times.begin(), times.end());
    return {times[1], bytes};
}

bool RegisterPubSub() {
    const auto redis = zorv::vimo::bench::AddressFromEnvironment("VIMO_TEST_REDIS");
    if (!redis) return false;
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
    zorv::vimo::QevVimoProviderFactory::RegisterPubSubDataPointProvider(
        std::make_shared<zorv::vimo::impl::QevVimoRedisDataPointProvider>(configuration, redis->host, redis->port));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (const Shape& shape : kShapes) {
        benchmark::RegisterBenchmark(("select/" + shape.name).c_str(), [&shape](benchmark::State& s) { Select(s, shape); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("std_regex/" + shape.name).c_str(),
                                     [&shape](benchmark::State& s) { StdRegex(s, shape); })
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("walk", Walk)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("walk_buffer", WalkOneBuffer)->Unit(benchmark::kMillisecond);
    // Interleaved repetitions: the walks and the selections then share the machine's state
    // (caches, neighbours' load) instead of each meeting its own. The trees are built first,
    // outside every timed case.
    SharedTrees();
    zorv::vimo::bench::MedianReporter reporter;
    if (!zorv::vimo::bench::RunInterleaved({argv, argv + argc}, reporter)) return 1;

    for (const Shape& shape : kShapes) {
        for (const char* walk : {"walk", "walk_buffer"}) {
            const double base = reporter.Time(walk), ours = reporter.Time("select/" + shape.name);
            if (base <= 0 || ours <= 0) continue;
            std::printf("ratio select/%s over %s: %.2f (std::regex: %.2f)\n", shape.name.c_str(), walk, ours / base,
                        reporter.Time("std_regex/" + shape.name) / base);
        }
    }

    if (!RegisterPubSub()) return 1;
    const char* full = std::getenv("VIMO_DIRECTORY_BENCH_FULL");
    const bool full_sizes = full && std::string(full) == "1";
    const std::vector<int> sizes = full_sizes ? std::vector<int>{1000, 10000, 100000} : std::vector<int>{100, 1000, 10000};
    std::vector<Fill> fills;
    for (int size : sizes) {
        fills.push_back(MeasureFill(size));
        std::printf("fill/%d: %.1f ms, directory %lld bytes (%.0f per data point)\n", size, fills.back().median_ms,
                    fills.back().bytes, static_cast<double>(fills.back().bytes) / size);
    }
    std::printf("ratio fill/%d over fill/%d: time %.2f, memory %.2f\n", sizes[2], sizes[1],
                fills[2].median_ms / fills[1].median_ms,
                static_cast<double>(fills[2].bytes) / static_cast<double>(fills[1].bytes));
    zorv::vimo::QevVimoProviderFactory::ClearAllDataPointProviders();
    return reporter.Errors() == 0 ? 0 : 1;
}
