#pragma once
// Peak memory of one large transfer, each in a fresh process of its own: the process warms its
// connections up with a small transfer, takes its resident size as the baseline, then writes
// (allocating the value first, so the value counts) or reads (the result counts) one kLargeSize
// value. The peak is the process's resident high-water mark (VmHWM), reset to the baseline just
// before the transfer; the figure is (peak - baseline) / value size, so 1.00 means the transfer
// needed nothing beyond the value itself. Not getrusage's ru_maxrss: a process started by
// posix_spawn inherits there the high-water mark of the process that started it.

#include <optional>
#include <string>

#include "data_point_large_transfer.h"

namespace zorv::vimo::bench {

enum class Direction { Write, Read };

// In the first process: runs `self` with "--peer memory <route> <write|read> <prefix>" and returns
// the figure, or nothing (after a message on stderr) when the probe failed.
std::optional<double> MeasurePeakMemory(const std::string& self, const Names& names, LargeRoute route,
                                        Direction direction);

// The probe process: prints "PEAK <baseline KiB> <peak KiB>".
int RunMemoryProbe(const std::string& route, const std::string& direction, const Services& services,
                   const Names& names);

}  // namespace zorv::vimo::bench
