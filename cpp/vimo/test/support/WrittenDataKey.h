#pragma once
// The data key an external write of a data point chose, as its progress line tells it.

#include <string>

#include "LogCapture.h"
#include "kesh/Uri.h"

namespace zorv::vimo::testing {

// The data key of the first external write of `uri` that `capture` (of the logger
// "QevVimoDataPoint") holds, from its TRACE progress line; empty when there is none.
inline std::string WrittenDataKey(const zorv::log::testing::LogCapture& capture, const zorv::kesh::Uri& uri) {
    const std::string marker = "Writing value for data point uri: " + uri.string() + " under key ";
    for (const auto& line : capture.Messages(log4cplus::TRACE_LOG_LEVEL)) {
        if (line.rfind(marker, 0) == 0)
            return line.substr(marker.size(), line.find(' ', marker.size()) - marker.size());
    }
    return "";
}

}  // namespace zorv::vimo::testing
