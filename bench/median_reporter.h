#pragma once
// Benchmark reporting shared by the benchmark programs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorv::vimo::bench {

// Console output as usual (in `layout`), plus the real time per iteration and the user counters of
// every case by its registered name: the medians when repetitions were asked for, else the single
// run's. Counts the runs that failed (SkipWithError): a program returns non-zero when there were
// any. The library hands a reporter only the aggregates of a case registered with
// ReportAggregatesOnly, so a failed repetition would go unseen: register repetitions without it
// and pass `repetitions_shown` false to show only their aggregates.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    explicit MedianReporter(OutputOptions layout = OO_Defaults, bool repetitions_shown = true)
        : ConsoleReporter(layout), m_repetitions_shown(repetitions_shown) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            const bool repetition = run.run_type == Run::RT_Iteration && run.repetitions > 1;
            if (m_repetitions_shown || !repetition || run.error_occurred) shown.push_back(run);
            if (run.error_occurred) {
                ++m_errors;
                continue;
            }
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") m_medians[name] = Figures(run);
            } else {
                m_singles[name] = Figures(run);
            }
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
    // Time per iteration in the case's time unit (keep one unit per program); 0 when absent.
    double Time(const std::string& name) const {
        const Figures* figures = Find(name);
        return figures ? figures->time : 0;
    }
    // A user counter of a case, if it has one.
    std::optional<double> Counter(const std::string& name, const std::string& counter) const {
        const Figures* figures = Find(name);
        if (!figures) return std::nullopt;
        const auto found = figures->counters.find(counter);
        if (found == figures->counters.end()) return std::nullopt;
        return found->second;
    }
    // Runs that failed so far.
    int Errors() const { return m_errors; }

private:
    struct Figures {
        Figures() = default;
        explicit Figures(const Run& run) : time(run.GetAdjustedRealTime()) {
            for (const auto& [name, counter] : run.counters) counters[name] = counter.value;
        }
        double time = 0;
        std::map<std::string, double> counters;
    };
    const Figures* Find(const std::string& name) const {
        for (const auto* figures : {&m_medians, &m_singles}) {
            auto found = figures->find(name);
            if (found != figures->end()) return &found->second;
        }
        return nullptr;
    }

    const bool m_repetitions_shown;
    std::map<std::string, Figures> m_medians;
    std::map<std::string, Figures> m_singles;
    int m_errors = 0;
};

// The median of figures measured outside the library's cases (the upper one of an even count);
// 0 for none.
inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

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
