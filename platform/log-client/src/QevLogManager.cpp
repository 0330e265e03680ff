/*
 * Fetches log4cplus loggers by name, converting the name to the library's string type first.
 */
#include "log/QevLogManager.h"

namespace zorv::log {

log4cplus::Logger QevLogManager::GetLogger(const std::string& name) {
    return log4cplus::Logger::getInstance(LOG4CPLUS_STRING_TO_TSTRING(name));
}

}  // namespace zorv::log
