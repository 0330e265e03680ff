#pragma once
// Log client: loggers by name. The system configures no appender and no layout; the two layout
// patterns are offered to programs that want to configure one.

#include <log4cplus/logger.h>

#include <string>

namespace zorv::log {

class QevLogManager {
public:
    static constexpr const char* DETAILED_LAYOUT_PATTERN =
        "Cref=%F:%L, Date=%D{%Y-%m-%dT%X.%q%z}, HostName=%H, LogType=%p, SourceID=%t, LogID=%c.%M-%L, Message=%m %n";
    static constexpr const char* SIMPLE_LAYOUT_PATTERN = "%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n";

    static log4cplus::Logger GetLogger(const std::string& name);
};

}  // namespace zorv::log
