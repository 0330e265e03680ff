#include "qevVimoListenerCall.h"

#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace zorv::vimo {
namespace {

using Clock = std::chrono::steady_clock;

// Read and written twice for every listener call: the initial-exec model makes that a plain
// thread-relative access instead of a call that looks the variable up. It costs 8 bytes of the
// static TLS reserve, which the loader keeps for libraries loaded later (as the Python module
// loads this one).
thread_local ListenerCall* current_call __attribute__((tls_model("initial-exec"))) = nullptr;

std::atomic<ListenerCall::ClockFunction> clock_now{&Clock::now};

Clock::time_point Now() { return clock_now.load(std::memory_order_relaxed)(); }

std::atomic<int64_t> report_interval_ns{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};

Clock::duration ReportInterval() {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(report_interval_ns.load()));
}

// A summary line that is due: "Listener <callback> for <subject> failed <count> more times ...".
struct Summary {
    log4cplus::Logger logger;
    std::string callback;
    std::string subject;
    uint64_t count;
    std::string last_what;

    void Log() const {
        LOG4CPLUS_WARN(logger, "Listener " << callback << " for " << subject << " failed " << count
                                           << " more times since the last report. Last what: " << last_what);
    }
};

// The failures of each listener callback since its last report. A record lives while its listener
// keeps failing: a failure within an interval of the one before is counted, and summarised once the
// interval since the last report passed; after a whole interval without a failure the record is
// dropped (or, not yet swept, treated as dropped), so the next failure is logged in full again.
class FailureRecord {
public:
    enum class Verdict { Full, Counted, Summary };

    // Records one failure of `callback` of the listener `owner`; summaries that fell due are
    // appended to `due`, to be logged by the caller without the mutex and before this failure.
    Verdict Note(const std::weak_ptr<const void>& owner, const char* callback, const log4cplus::Logger& logger,
                 std::string subject, const std::string& what, uint64_t& count, std::vector<Summary>& due) {
        const Clock::time_point now = Now();
        const Clock::duration interval = ReportInterval();
        std::lock_guard<std::mutex> lock(m_mutex);
        Verdict verdict;
        auto [found, added] = m_records.try_emplace(Key{owner, callback});
        m_kept.store(true, std::memory_order_relaxed);
        Entry& entry = found->second;
        if (added || now - entry.last_failure >= interval) {
            // A quiet interval ends what was counted before it.
            if (entry.count > 0) due.push_back(entry.Summarise(found->first.callback));
            verdict = Verdict::Full;
            count = 1;
            entry.since = now;
        } else if (now - entry.since >= interval) {
            verdict = Verdict::Summary;
            count = entry.count + 1;
            entry.since = now;
            entry.count = 0;
        } else {
            verdict = Verdict::Counted;
            ++entry.count;
            entry.last_what = what;
            entry.subject = std::move(subject);
            entry.logger = logger;
        }
        entry.last_failure = now;
        if (now.time_since_epoch().count() >= m_next_sweep.load(std::memory_order_relaxed)) Sweep(now, interval, due);
        return verdict;
    }

    // The next look at the records sweeps them (the interval changed).
    void SweepSoon() { m_next_sweep.store(0, std::memory_order_relaxed); }

    // Appends the summaries that fell due to `due`, to be logged by the caller without the mutex.
    // Cheap while no sweep is due, and one load while no listener failed: the subscription threads
    // call it after every message.
    void TakeDue(std::vector<Summary>& due) {
        if (!m_kept.load(std::memory_order_relaxed)) return;
        const Clock::time_point now = Now();
        if (now.time_since_epoch().count() < m_next_sweep.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        Sweep(now, ReportInterval(), due);
    }

private:
    struct Key {
        std::weak_ptr<const void> owner;
        std::string callback;
    };
    struct KeyLess {
        bool operator()(const Key& a, const Key& b) const {
            if (a.owner.owner_before(b.owner)) return true;
            if (b.owner.owner_before(a.owner)) return false;
            return a.callback < b.callback;
        }
    };
    struct Entry {
        Clock::time_point since;         // of the last report
        Clock::time_point last_failure;
        uint64_t count = 0;              // failures since the last report, not yet reported
        std::string last_what;
        std::string subject;
        log4cplus::Logger logger;

        // The summary of the counted failures, which are then reported.
        Summary Summarise(const std::string& callback) {
            Summary summary{logger, callback, std::move(subject), count, std::move(last_what)};
            count = 0;
            return summary;
        }
    };

    // Summarises the records whose interval since their last report passed with failures counted,
    // and drops those whose listener has not failed for an interval; the next sweep is due an
    // interval later, so a summary comes at most two intervals after the failure it counts. Under
    // m_mutex.
    void Sweep(Clock::time_point now, Clock::duration interval, std::vector<Summary>& due) {
        for (auto it = m_records.begin(); it != m_records.end();) {
            Entry& entry = it->second;
            if (entry.count > 0 && now - entry.since >= interval) {
                due.push_back(entry.Summarise(it->first.callback));
                entry.since = now;
            }
            if (entry.count == 0 && now - entry.last_failure >= interval)
                it = m_records.erase(it);
            else
                ++it;
        }
        m_next_sweep.store((now + interval).time_since_epoch().count(), std::memory_order_relaxed);
        m_kept.store(!m_records.empty(), std::memory_order_relaxed);
    }

    std::mutex m_mutex;
    std::map<Key, Entry, KeyLess> m_records;
    std::atomic<Clock::rep> m_next_sweep{0};  // steady clock ticks
    std::atomic<bool> m_kept{false};          // m_records is not empty
};

// Never destroyed: listener threads of other static objects may still fail while the process exits.
FailureRecord& Failures() {
    static FailureRecord* const record = new FailureRecord;
    return *record;
}

}  // namespace

ListenerCall::ListenerCall(const log4cplus::Logger& logger, const char* callback, Subject subject,
                           const void* address, const void* holder, OwnerFunction owner)
    : m_logger(logger),
      m_callback(callback),
      m_subject(subject),
      m_address(address),
      m_holder(holder),
      m_owner(owner),
      m_outer(current_call) {
    current_call = this;
}

ListenerCall::~ListenerCall() { current_call = m_outer; }

std::string ListenerCall::SubjectText() const {
    return m_subject.uri ? "data point uri:" + m_subject.uri->string() : "channel:" + *m_subject.channel;
}

void ListenerCall::Record(const std::string& what) {
    std::vector<Summary> due;
    const auto verdict = Failures().Note(m_owner(m_holder), m_callback, m_logger, SubjectText(), what, m_count, due);
    m_report = verdict == FailureRecord::Verdict::Full      ? Report::Full
               : verdict == FailureRecord::Verdict::Counted ? Report::Counted
                                                            : Report::Summary;
    m_recorded = true;
    for (const Summary& summary : due) summary.Log();
}

void ListenerCall::Failed(const char* what) {
    if (!m_recorded) Record(what);
    if (m_report == Report::Counted) return;
    const std::string subject = SubjectText();
    if (m_report == Report::Full)
        LOG4CPLUS_WARN(m_logger, "Listener " << m_callback << " for " << subject << " failed. What: " << what);
    else
        Summary{m_logger, m_callback, subject, m_count, what}.Log();
}

bool ListenerCall::NoteFailure(const void* listener, const std::string& what) {
    ListenerCall* call = current_call;
    if (!call || call->m_address != listener || call->m_recorded) return true;
    call->Record(what);
    return call->m_report == Report::Full;
}

void ListenerCall::LogDueSummaries() {
    std::vector<Summary> due;
    Failures().TakeDue(due);
    for (const Summary& summary : due) summary.Log();
}

ListenerCall::ClockFunction ListenerCall::SetClock(ClockFunction clock) {
    const ClockFunction previous = clock_now.exchange(clock ? clock : &Clock::now);
    // The next sweep is due at a time of the clock before.
    Failures().SweepSoon();
    return previous;
}

std::chrono::nanoseconds ListenerCall::SetReportInterval(std::chrono::nanoseconds interval) {
    const auto previous = std::chrono::nanoseconds(report_interval_ns.exchange(interval.count()));
    Failures().SweepSoon();
    return previous;
}

}  // namespace zorv::vimo
