#pragma once
// One call of one listener in a fan-out (values, notifications, stale notices, metadata changes,
// deletions, directory changes, channel messages). Listeners are independent parts of a program (a
// display, a logger, an alarm): what one of them raises goes no further, so the other listeners of
// the same message are still called and the message is handled as if no listener had raised. Only
// a thread's forced unwind (a thread being ended) passes.
//
// Failures are logged at WARN, limited per listener object and callback so that a listener that
// raises on every value does not flood the log: the first in full,
//   "Listener <callback> for data point uri:<uri> failed. What: <what>" (or "... for channel:<name> ..."),
// then, while it keeps failing (each failure within a report interval, 10 s, of the one before),
// only counted and summarised at most once per interval,
//   "Listener <callback> for data point uri:<uri> failed <n> more times since the last report. Last what: <what>",
// when the listener raises again after the interval, or else at the next LogDueSummaries or
// failure of any listener after it. Only a failure after a whole interval without one is logged in
// full again. A listener is told apart by its shared ownership, not its address: a new listener at
// the address of a destroyed one starts afresh, and the record keeps no listener alive.
//
// Threading: CallListener runs the call on the calling thread. The failure record is process-wide
// and guarded by a mutex of its own, which is never held while a line is logged or a listener runs.

#include <cxxabi.h>
#include <log4cplus/logger.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "kesh/Uri.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

// The channel a message to a provider listener came on, when no data point is named.
struct ListenerChannel {
    const std::string& name;
};

// The listener call under way on this thread (made by CallListener; calls nest when a listener's
// callback makes the library call other listeners). Lives on the calling thread's stack.
class QEV_VIMO_VISIBLE ListenerCall {
public:
    template <class Subject, class Listener>
    ListenerCall(const log4cplus::Logger& logger, const char* callback, const Subject& subject,
                 const std::shared_ptr<Listener>& listener)
        : ListenerCall(logger, callback, SubjectOf(subject), dynamic_cast<const void*>(listener.get()), &listener,
                       &OwnerOf<Listener>) {}
    ~ListenerCall();
    ListenerCall(const ListenerCall&) = delete;
    ListenerCall& operator=(const ListenerCall&) = delete;

    // The call raised `what`: logged as the header says.
    void Failed(const char* what);

    // For a listener that shows its own failures (a Python listener shows the traceback): called
    // from inside its failing callback, with its most derived address, it records the failure of
    // the call that CallListener makes of that listener on this thread, and answers whether this
    // failure is logged in full, the one to show. Failed then logs as recorded. Outside such a
    // call it records nothing and answers true.
    static bool NoteFailure(const void* listener, const std::string& what);

    // Logs the summaries of listeners whose interval since their last report passed with failures
    // not yet reported, so a listener that stopped raising is reported too. Cheap while none is due: the subscription
    // threads call it after every message and every idle wait.
    static void LogDueSummaries();

    // The report interval (10 s); returns the one before. The records are swept at the next
    // failure or LogDueSummaries. For tests.
    static std::chrono::nanoseconds SetReportInterval(std::chrono::nanoseconds interval);

    // The clock the intervals are measured with (std::chrono::steady_clock::now; nullptr sets that
    // again); returns the one before. For tests that move time themselves, so that no interval
    // passes while a thread waits to be scheduled. Read only for a failure and by LogDueSummaries
    // while records are kept; it may be called from any thread.
    using ClockFunction = std::chrono::steady_clock::time_point (*)();
    static ClockFunction SetClock(ClockFunction clock);

private:
    struct Subject {
        const zorv::kesh::Uri* uri;
        const std::string* channel;
    };
    using OwnerFunction = std::weak_ptr<const void> (*)(const void* holder);
    enum class Report { Full, Counted, Summary };

    ListenerCall(const log4cplus::Logger& logger, const char* callback, Subject subject, const void* address,
                 const void* holder, OwnerFunction owner);
    static Subject SubjectOf(const zorv::kesh::Uri& uri) { return {&uri, nullptr}; }
    static Subject SubjectOf(ListenerChannel channel) { return {nullptr, &channel.name}; }
    template <class Listener>
    static std::weak_ptr<const void> OwnerOf(const void* holder) {
        return std::shared_ptr<const void>(*static_cast<const std::shared_ptr<Listener>*>(holder));
    }
    std::string SubjectText() const;
    void Record(const std::string& what);

    const log4cplus::Logger& m_logger;
    const char* m_callback;
    Subject m_subject;
    const void* m_address;       // the listener's most derived object
    const void* m_holder;        // the caller's std::shared_ptr to it, turned into a key by m_owner
    OwnerFunction m_owner;
    ListenerCall* m_outer;       // the call this one runs inside, on this thread
    bool m_recorded = false;
    Report m_report = Report::Full;
    uint64_t m_count = 0;        // for a summary: the failures it stands for
};

// Calls `call()`, a call of the callback named `callback` of `listener` about `subject` (a data
// point's Uri, or a ListenerChannel).
template <class Subject, class Listener, class Call>
void CallListener(const log4cplus::Logger& logger, const char* callback, const Subject& subject,
                  const std::shared_ptr<Listener>& listener, Call&& call) {
    ListenerCall listener_call(logger, callback, subject, listener);
    try {
        call();
    } catch (const std::exception& e) {
        listener_call.Failed(e.what());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        listener_call.Failed("an exception of unknown type");
    }
}

}  // namespace zorv::vimo
