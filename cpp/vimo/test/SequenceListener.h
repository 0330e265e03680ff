#pragma once
// What data point listeners were handed, and the writers and world the subscription tests use:
// a listener that records every callback in order (and whether two overlapped), a counter writer
// (1, 2, 3... each stamped later), a thread writing as fast as it can (waited on by its progress,
// not by a time), and a world of data points over one Redis server or cluster whose second
// provider writes as another process would.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RedisProviderTestSupport.h"
#include "RepeatingWriter.h"
#include "meta/MdVimoNumber.h"
#include "support/DataPointWorldBase.h"

namespace zorv::vimo::testing {

using namespace std::chrono_literals;
using CounterDataPoint = QevVimoDataPoint<int32_t>;
namespace meta = zorv::config::classes::meta;

constexpr int64_t kSecondNs = 1000000000LL;
constexpr int64_t kMillisecondNs = 1000000LL;

// A counter's metadata; with a maximum age (s) when given.
inline std::shared_ptr<meta::MdVimoNumber<int32_t>> CounterMetadata(int64_t max_age = 0) {
    auto metadata = std::make_shared<meta::MdVimoNumber<int32_t>>();
    metadata->setInstanceName("OrderCounter" + std::to_string(max_age));
    metadata->default_value_ = 0;
    if (max_age != 0) metadata->set_maxAge(max_age);
    return metadata;
}

// One callback as the listener saw it.
struct Event {
    enum Kind { Value, Changed, Stale } kind;
    int32_t value = 0;
    int64_t timestamp = 0;  // the value's
    QevVimoDpQuality quality = QevVimoDpQuality::OK;
    int64_t at = 0;             // QevVimoUtil::Now() when the callback began
    bool in_subscribe = false;  // on the subscribing thread, before Subscribe returned
};

// Records every value, notification and stale notice, and whether a callback began while another
// one of the same listener ran. NewValue may be made slow.
class SequenceListener : public QevVimoDpSubscription<int32_t> {
public:
    explicit SequenceListener(std::chrono::milliseconds new_value_time = 0ms)
        : QevVimoDpSubscription<int32_t>(QevBasicDataType::INT32), m_new_value_time(new_value_time) {}

    void NewValue(std::shared_ptr<QevVimoDpValue<int32_t>> value, Uri) override {
        const Call call(*this);
        Record({Event::Value, value->GetValue(), value->GetTimestamp(), value->GetQuality()});
        if (m_new_value_time.count() > 0) std::this_thread::sleep_for(m_new_value_time);  // a slow consumer
    }
    void ValueChanged(Uri) override {
        const Call call(*this);
        Record({Event::Changed});
    }
    void ValueStale(Uri) override {
        const Call call(*this);
        Record({Event::Stale});
    }
    // Deletions of other tests' data points on the shared server reach every listener: not recorded.
    void DpRemoved(Uri) override { const Call call(*this); }
    void MetadataModified(std::string) override { const Call call(*this); }
    void MetadataChanged(Uri, std::string) override { const Call call(*this); }

    // Subscribes `listener` from this thread; what it is handed on this thread before Subscribe
    // returns is marked so.
    static void Subscribe(CounterDataPoint& data_point, const std::shared_ptr<SequenceListener>& listener, bool answer) {
        {
            std::lock_guard<std::mutex> lock(listener->m_mutex);
            listener->m_subscribing = std::this_thread::get_id();
        }
        data_point.Subscribe(listener, answer);
        std::lock_guard<std::mutex> lock(listener->m_mutex);
        listener->m_subscribing = std::thread::id();
    }

    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t Count(Event::Kind kind) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(
            std::count_if(m_events.begin(), m_events.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    // Waits at most `limit` until `done` holds for the events recorded; whether it did.
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return done(m_events); });
    }
    bool WaitForValue(int32_t value, std::chrono::milliseconds limit = 10s) {
        return WaitFor([&](const std::vector<Event>& events) {
            return std::any_of(events.begin(), events.end(),
                               [&](const Event& e) { return e.kind == Event::Value && e.value == value; });
        }, limit);
    }
    // Waits at most `limit` for an event beyond the first `seen`; whether one came.
    bool WaitForMore(size_t seen, std::chrono::milliseconds limit) {
        return WaitFor([&](const std::vector<Event>& events) { return events.size() > seen; }, limit);
    }
    bool Overlapped() const { return m_overlapped.load(); }

private:
    // A callback under way; one that begins while another runs is an overlap.
    class Call {
    public:
        explicit Call(SequenceListener& listener) : m_listener(listener) {
            if (m_listener.m_running.fetch_add(1) > 0) m_listener.m_overlapped = true;
        }
        ~Call() { m_listener.m_running.fetch_sub(1); }

    private:
        SequenceListener& m_listener;
    };

    void Record(Event event) {
        event.at = QevVimoUtil::Now();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            event.in_subscribe = m_subscribing == std::this_thread::get_id();
            m_events.push_back(event);
        }
        m_changed.notify_all();
    }

    const std::chrono::milliseconds m_new_value_time;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::thread::id m_subscribing;
    std::atomic<int> m_running{0};
    std::atomic<bool> m_overlapped{false};
};

inline std::vector<int32_t> ValuesOf(const std::vector<Event>& events) {
    std::vector<int32_t> values;
    for (const Event& e : events)
        if (e.kind == Event::Value) values.push_back(e.value);
    return values;
}

// The events in order, values by their number, stale notices as "S" and notifications as "C"; the
// middle of a long run left out.
inline std::string Describe(const std::vector<Event>& events) {
    std::ostringstream text;
    text << events.size() << " events:";
    for (size_t i = 0; i < events.size(); ++i) {
        if (events.size() > 24 && i == 12) {
            text << " ...";
            i = events.size() - 12;
        }
        const Event& e = events[i];
        if (e.kind == Event::Value)
            text << " " << e.value;
        else
            text << (e.kind == Event::Stale ? " S" : " C");
    }
    return text.str();
}

// Writes 1, 2, 3... to one data point through an object of the writing provider, each stamped
// later than the one before; tells how far it got. One writing thread at a time.
class CounterWriter {
public:
    // How the values are stamped: each later than the one before, by the millisecond (writes in
    // one millisecond share their stamp), or all alike.
    enum class Stamps { Rising, Milliseconds, Constant };

    explicit CounterWriter(std::shared_ptr<CounterDataPoint> data_point) : m_data_point(std::move(data_point)) {}
    void StampWith(Stamps stamps) { m_stamps = stamps; }

    // The next value, stamped `age_ns` before now (or just after the previous stamp).
    int32_t WriteNext(int64_t age_ns = 0) {
        const int32_t value = m_begun.load() + 1;
        m_begun.store(value);
        const int64_t now = QevVimoUtil::Now() - age_ns;
        if (m_stamps == Stamps::Rising) m_stamp = std::max(now, m_stamp + 1);
        if (m_stamps == Stamps::Milliseconds) m_stamp = std::max(now / kMillisecondNs * kMillisecondNs, m_stamp);
        if (m_stamps == Stamps::Constant) m_stamp = kConstantStamp;
        m_data_point->WriteValue(value, m_stamp, false);
        m_stored.store(value);
        return value;
    }
    // The last value whose write began / returned.
    int32_t Begun() const { return m_begun.load(); }
    int32_t Stored() const { return m_stored.load(); }

private:
    static constexpr int64_t kConstantStamp = 1700000000 * kSecondNs;

    std::shared_ptr<CounterDataPoint> m_data_point;
    std::atomic<int32_t> m_begun{0};
    std::atomic<int32_t> m_stored{0};
    Stamps m_stamps = Stamps::Rising;
    int64_t m_stamp = 0;
};

// Writes as fast as it can on a thread of its own until stopped (up to the 50,000th value).
class WritingThread {
public:
    static constexpr int32_t kLastValue = 50000;

    explicit WritingThread(CounterWriter& writer)
        : m_writing([&writer] { writer.WriteNext(); }, static_cast<size_t>(std::max(kLastValue - writer.Begun(), 0))) {}
    // Waits while the writer goes on until `reached` holds (see RepeatingWriter::wait_for): empty
    // then, else why not (it stopped, and what it raised).
    std::string WaitFor(const std::function<bool()>& reached) { return m_writing.wait_for(reached); }
    // Stops and joins; what a write raised, empty when none.
    std::string Stop() { return m_writing.stop(); }

private:
    zorv::redis::testing::RepeatingWriter m_writing;
};

// Where a world's publish/subscribe provider connects when it is a provider of its own: another
// server (the store and the publish/subscribe server apart), or the store's own with other
// settings (a login of its own).
struct PubSubAt {
    RedisKind kind;
    std::string host;
    uint16_t port;
    std::function<void(VimoDbConfiguration&)> adjust;
};

// Data points over one Redis server or cluster, the store and the publish/subscribe server alike
// unless `pub_sub_at` says otherwise; `writing` is a second provider on the store whose objects
// write as another process would.
class RedisWorld : public DataPointWorldBase {
public:
    // `adjust` changes the store provider's connection settings (a login, a queue limit), and the
    // publish/subscribe provider's too when it is the same.
    RedisWorld(RedisKind kind, const std::string& host, uint16_t port,
               const std::function<void(VimoDbConfiguration&)>& adjust = {},
               const std::optional<PubSubAt>& pub_sub_at = std::nullopt) {
        provider = MakeProvider(kind, host, port, adjust);
        pub_sub = pub_sub_at ? MakeProvider(pub_sub_at->kind, pub_sub_at->host, pub_sub_at->port, pub_sub_at->adjust)
                             : std::dynamic_pointer_cast<impl::QevVimoDataPointProviderImplBase>(provider);
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, provider);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(pub_sub);
        pub_sub->StartSubscription();
        ResetSettings();
        writing = MakeProvider(kind, host, port);
    }

    // A counter data point (its value 0) and the writer of its later values; a data point that
    // announces notifications only when asked.
    std::pair<Uri, std::unique_ptr<CounterWriter>> NewCounter(int64_t max_age = 0, bool notification_only = false) {
        const Uri uri = NewUri("counter");
        if (!Create<int32_t>(uri, CounterMetadata(max_age), "", notification_only)) return {uri, nullptr};
        auto object = std::dynamic_pointer_cast<CounterDataPoint>(writing->GetDataPoint(uri, ReadPolicy{}));
        EXPECT_NE(object, nullptr);
        return {uri, object ? std::make_unique<CounterWriter>(object) : nullptr};
    }

    std::shared_ptr<impl::QevVimoDataPointProviderImplBase> pub_sub;  // the subscribing provider
    std::shared_ptr<QevVimoDataPointProvider> writing;
};

// What the writer had done around one Subscribe.
struct Window {
    int32_t stored_before = 0;    // the last value whose write had returned before the call
    int32_t begun_by_return = 0;  // the last value whose write had begun when it returned
};

}  // namespace zorv::vimo::testing
