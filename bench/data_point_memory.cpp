/*
 * Measures what a large transfer costs in memory by running it in a child process.
 * MeasurePeakMemory starts the executable again and waits for one PEAK line, which RunMemoryProbe
 * prints in the child from two /proc readings. The two sides share only the argument words and
 * that line's format, so they must change together.
 */
#include "data_point_memory.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ChildProcess.h"

namespace zorv::vimo::bench {

namespace {

// A "Vm...:" field of /proc/self/status, in KiB.
long StatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    // The field name carries its colon and must start the line; atol then skips the padding and
    // stops before the unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return -1;
}

const char* DirectionName(Direction direction) { return direction == Direction::Write ? "write" : "read"; }

}  // namespace

std::optional<double> MeasurePeakMemory(const std::string& self, const Names& names, LargeRoute route,
                                        Direction direction) {
    zorv::vimo::testing::ChildProcess probe(
        {self, "--peer", "memory", RouteName(route), DirectionName(direction), names.prefix});
    auto line = probe.ReadLineStartingWith("PEAK ", std::chrono::seconds(60));
    if (!line) {
        std::fprintf(stderr, "the memory probe %s %s gave no result\n", RouteName(route).c_str(),
                     DirectionName(direction));
        return std::nullopt;
    }
    std::istringstream fields(line->substr(5));
    long baseline = 0, peak = 0;
    fields >> baseline >> peak;
    // Readings are in KiB: 10000 and 12048 give 2048 * 1024 = 2097152 bytes, divided by
    // kLargeSize.
    return (peak - baseline) * 1024.0 / static_cast<double>(kLargeSize);
}

int RunMemoryProbe(const std::string& route_name, const std::string& direction, const Services& services,
                   const Names& names) {
    LargeRoute route;
    if (!ParseRoute(route_name, route) || (direction != "write" && direction != "read")) {
        std::fprintf(stderr, "unknown memory probe: %s %s\n", route_name.c_str(), direction.c_str());
        return 2;
    }
    BenchWorld world(services);
    auto transfer = LargeTransfer::Make(route, world, services, names);
    transfer->Warm();
    // The temporary stream flushes and closes at the end of this statement, so the reset is done
    // before the baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM := VmRSS
    const long baseline = StatusKiB("VmRSS:");
    if (direction == "write") {
        const std::vector<double> value = LargeValue(3.0);
        transfer->Write(value);
    } else if (transfer->Read() != kLargeSize) {
        std::fprintf(stderr, "the memory probe read a value of the wrong size\n");
        return 1;
    }
    // A written value is already destroyed here, but the high-water mark keeps the peak.
    std::printf("PEAK %ld %ld\n", baseline, StatusKiB("VmHWM:"));
    std::fflush(stdout);
    return 0;
}

}  // namespace zorv::vimo::bench
