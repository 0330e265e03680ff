#pragma once
// One call of one listener in a fan-out (values, notifications, stale notices, metadata changes,
// deletions, directory changes, channel messages). Listeners are independent parts of a program (a
// display, a logger, an alarm): what one of them raises is logged at WARN, once, and goes no
// further, so the other listeners of the same message are still called and the message is handled
// as if no listener had raised. Only a thread's forced unwind (a thread being ended) passes.
//
// Stateless; runs the call on the calling thread.

#include <cxxabi.h>
#include <log4cplus/logger.h>

#include <exception>
#include <string>

#include "kesh/Uri.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

// The channel a message to a provider listener came on, when no data point is named.
struct ListenerChannel {
    const std::string& name;
};

// WARN "Listener <callback> for data point uri:<uri> failed. What: <what>", or "... for channel:<name> ...".
QEV_VIMO_VISIBLE void ReportListenerFailure(const log4cplus::Logger& logger, const char* callback,
                                            const zorv::kesh::Uri& uri, const char* what);
QEV_VIMO_VISIBLE void ReportListenerFailure(const log4cplus::Logger& logger, const char* callback,
                                            ListenerChannel channel, const char* what);

// Calls `call()`, a call of the listener callback named `callback` about `subject` (a data point's
// Uri, or a ListenerChannel).
template <class Subject, class Call>
void CallListener(const log4cplus::Logger& logger, const char* callback, const Subject& subject, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        ReportListenerFailure(logger, callback, subject, e.what());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        ReportListenerFailure(logger, callback, subject, "an exception of unknown type");
    }
}

}  // namespace zorv::vimo
