#pragma once
// Logging of the programs: log4cplus is initialised for the life of main(), and no appender is
// configured, so the library's log lines go nowhere. log4cplus would then write its own complaint
// about missing appenders to standard error, among the program's own texts; its internal
// diagnostics are switched off instead. Construct one at the top of main().

#include <log4cplus/helpers/loglog.h>
#include <log4cplus/initializer.h>

namespace zorv::vimo::app {

class ProgramLogging {
public:
    ProgramLogging() { log4cplus::helpers::LogLog::getLogLog()->setQuietMode(true); }
    ProgramLogging(const ProgramLogging&) = delete;
    ProgramLogging& operator=(const ProgramLogging&) = delete;

private:
    log4cplus::Initializer m_initializer;
};

}  // namespace zorv::vimo::app
