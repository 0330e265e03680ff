#include "qevVimoListenerCall.h"

#include <log4cplus/loggingmacros.h>

namespace zorv::vimo {

void ReportListenerFailure(const log4cplus::Logger& logger, const char* callback, const zorv::kesh::Uri& uri,
                           const char* what) {
    LOG4CPLUS_WARN(logger, "Listener " << callback << " for data point uri:" << uri.string() << " failed. What: " << what);
}

void ReportListenerFailure(const log4cplus::Logger& logger, const char* callback, ListenerChannel channel,
                           const char* what) {
    LOG4CPLUS_WARN(logger, "Listener " << callback << " for channel:" << channel.name << " failed. What: " << what);
}

}  // namespace zorv::vimo
