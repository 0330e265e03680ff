#pragma once
// Benchmark reporting shared by the benchmark programs.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zorv::vimo::bench {

// Console output as usual, plus the real time per iteration of every case by its registered
// name: the median when repetitions were asked for, else the single run.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") medians[name] = run.GetAdjustedRealTime();
            } else {
                singles[name] = run.GetAdjustedRealTime();
            }
        }
    }
    // Time per iteration in the case's time unit (keep one unit per program); 0 when absent.
    double Time(const std::string& name) const {
        for (const auto* times : {&medians, &singles}) {
            auto found = times->find(name);
            if (found != times->end()) return found->second;
        }
        return 0;
    }

private:
    std::map<std::string, double> medians;
    std::map<std::string, double> singles;
};

// Runs the registered cases into `reporter` with the repetitions of all cases in random order:
// a slow spell of this shared machine then hits ours and raw alike, not whichever case happened
// to run during it. A flag given on the command line comes later and wins. False when an
// argument was not understood (the library has said which).
inline bool RunInterleaved(std::vector<char*> arguments, benchmark::BenchmarkReporter& reporter) {
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleaving.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace zorv::vimo::bench
