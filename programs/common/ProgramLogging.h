#pragma once
// Logging of the programs: log4cplus is initialised for the life of main(), and the library's WARN
// and ERROR lines go to standard error (one line each, in the log client's simple layout), so a
// user sees why something failed or degraded. Logging configured before (an appender on the root
// logger) is left as it is. Construct one at the top of main().

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <memory>

#include "log/QevLogManager.h"

namespace zorv::vimo::app {

class ProgramLogging {
public:
    ProgramLogging() {
        log4cplus::Logger root = log4cplus::Logger::getRoot();
        if (!root.getAllAppenders().empty()) return;
        log4cplus::SharedAppenderPtr to_stderr(new log4cplus::ConsoleAppender(true, true));
        to_stderr->setLayout(std::make_unique<log4cplus::PatternLayout>(
            LOG4CPLUS_TEXT(zorv::log::QevLogManager::SIMPLE_LAYOUT_PATTERN)));
        root.addAppender(to_stderr);
        // Below WARN nothing is formatted at all.
        root.setLogLevel(log4cplus::WARN_LOG_LEVEL);
    }
    ProgramLogging(const ProgramLogging&) = delete;
    ProgramLogging& operator=(const ProgramLogging&) = delete;

private:
    log4cplus::Initializer m_initializer;
};

}  // namespace zorv::vimo::app
