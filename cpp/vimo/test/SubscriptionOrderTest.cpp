// What a data point listener is handed, in which order and on which thread: the immediate answer,
// then every later value once, in the order the store took them, whoever else subscribes
// meanwhile, across lost subscriber connections, with stale notices that never overtake a fresher
// value and callbacks that never overlap. Over the shared server and the shared cluster, and over a
// private server whose subscriber connections are killed. Values come from data point objects of a
// second provider instance (connections of its own), as from another process.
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
#include "TestServers.h"
#include "meta/MdVimoNumber.h"
#include "support/DataPointWorldBase.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;
using zorv::kesh::Uri;
using DataPoint = QevVimoDataPoint<int32_t>;
namespace meta = zorv::config::classes::meta;

constexpr int64_t kSecondNs = 1000000000LL;
constexpr int64_t kMillisecondNs = 1000000LL;

// A counter's metadata; with a maximum age (s) when given.
std::shared_ptr<meta::MdVimoNumber<int32_t>> CounterMetadata(int64_t max_age = 0) {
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
    static void Subscribe(DataPoint& data_point, const std::shared_ptr<SequenceListener>& listener, bool answer) {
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

std::vector<int32_t> ValuesOf(const std::vector<Event>& events) {
    std::vector<int32_t> values;
    for (const Event& e : events)
        if (e.kind == Event::Value) values.push_back(e.value);
    return values;
}

// The events in order, values by their number, stale notices as "S" and notifications as "C"; the
// middle of a long run left out.
std::string Describe(const std::vector<Event>& events) {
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
    explicit CounterWriter(std::shared_ptr<DataPoint> data_point) : m_data_point(std::move(data_point)) {}

    // The next value, stamped `age_ns` before now (or just after the previous stamp).
    int32_t WriteNext(int64_t age_ns = 0) {
        const int32_t value = m_begun.load() + 1;
        m_begun.store(value);
        m_stamp = std::max(QevVimoUtil::Now() - age_ns, m_stamp + 1);
        m_data_point->WriteValue(value, m_stamp, false);
        m_stored.store(value);
        return value;
    }
    // The last value whose write began / returned.
    int32_t Begun() const { return m_begun.load(); }
    int32_t Stored() const { return m_stored.load(); }

private:
    std::shared_ptr<DataPoint> m_data_point;
    std::atomic<int32_t> m_begun{0};
    std::atomic<int32_t> m_stored{0};
    int64_t m_stamp = 0;
};

// Writes as fast as it can on a thread of its own until stopped (at most 10 s and 50,000 values).
class WritingThread {
public:
    explicit WritingThread(CounterWriter& writer)
        : m_thread([this, &writer] {
              const auto end = std::chrono::steady_clock::now() + 10s;
              try {
                  while (!m_stop.load() && writer.Begun() < 50000 && std::chrono::steady_clock::now() < end)
                      writer.WriteNext();
              } catch (const std::exception& e) {
                  m_failure = e.what();
              }
          }) {}
    ~WritingThread() { Stop(); }
    // Stops and joins; what a write raised, empty when none.
    std::string Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        return m_failure;
    }

private:
    std::atomic<bool> m_stop{false};
    std::string m_failure;
    std::thread m_thread;
};

// Data points over one Redis server or cluster, the store and the publish/subscribe server alike;
// `writing` is a second provider on it whose objects write as another process would.
class RedisWorld : public DataPointWorldBase {
public:
    RedisWorld(RedisKind kind, const std::string& host, uint16_t port) {
        auto subscribing = MakeProvider(kind, host, port);
        provider = subscribing;
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, subscribing);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(subscribing);
        subscribing->StartSubscription();
        ResetSettings();
        writing = MakeProvider(kind, host, port);
    }

    // A counter data point (its value 0) and the writer of its later values.
    std::pair<Uri, std::unique_ptr<CounterWriter>> NewCounter(int64_t max_age = 0) {
        const Uri uri = NewUri("counter");
        if (!Create<int32_t>(uri, CounterMetadata(max_age))) return {uri, nullptr};
        auto object = std::dynamic_pointer_cast<DataPoint>(writing->GetDataPoint(uri, ReadPolicy{}));
        EXPECT_NE(object, nullptr);
        return {uri, object ? std::make_unique<CounterWriter>(object) : nullptr};
    }

    std::shared_ptr<QevVimoDataPointProvider> writing;
};

// What the writer had done around one Subscribe.
struct Window {
    int32_t stored_before = 0;    // the last value whose write had returned before the call
    int32_t begun_by_return = 0;  // the last value whose write had begun when it returned
};

// The faults in one listener's events, empty when none: with the immediate answer, a first event
// that is a value the store held during Subscribe, handed on the subscribing thread before it
// returned; without, a first value that is the first written after the value read; then
// consecutive values (each once, none older), ending on `last`; no notification, no stale notice.
std::string SequenceFaults(const std::vector<Event>& events, bool answer, const Window& window, int32_t last) {
    std::ostringstream faults;
    const std::vector<int32_t> values = ValuesOf(events);
    for (const Event& e : events)
        if (e.kind != Event::Value) faults << (e.kind == Event::Stale ? "a stale notice; " : "a notification; ");
    if (answer) {
        if (events.empty() || events.front().kind != Event::Value) return faults.str() + "no immediate answer first";
        const Event& first = events.front();
        if (!first.in_subscribe) faults << "the immediate answer was not handed in Subscribe on its thread; ";
        if (first.value < window.stored_before || first.value > window.begun_by_return)
            faults << "immediate answer " << first.value << " is no value stored during Subscribe ["
                   << window.stored_before << ", " << window.begun_by_return << "]; ";
    } else if (!values.empty() &&
               (values.front() <= window.stored_before || values.front() > window.begun_by_return + 1)) {
        faults << "first value " << values.front() << " is not one written after the read ["
               << window.stored_before + 1 << ", " << window.begun_by_return + 1 << "]; ";
    }
    int breaks = 0;
    for (size_t i = 1; i < values.size() && breaks < 3; ++i) {
        if (values[i] == values[i - 1] + 1) continue;
        faults << values[i] << " followed " << values[i - 1] << " (value " << i << "); ";
        ++breaks;
    }
    if (values.empty() ? (answer || last > window.begun_by_return) : values.back() != last)
        faults << "did not end on the last value " << last << "; ";
    if (faults.tellp() > 0) faults << Describe(events);
    return faults.str();
}

// The faults of the stale notices among one listener's events, empty when none: a notice while
// the last value handed was still fresh (its stamp + `max_age_ns` not passed), or a second notice
// with no value between.
std::string StaleFaults(const std::vector<Event>& events, int64_t max_age_ns) {
    std::ostringstream faults;
    std::optional<Event> last_value;
    int notices_since_value = 0;
    for (const Event& e : events) {
        if (e.kind == Event::Value) {
            last_value = e;
            notices_since_value = 0;
            continue;
        }
        if (e.kind != Event::Stale) continue;
        if (++notices_since_value == 2)
            faults << "a second stale notice after value " << (last_value ? last_value->value : -1) << "; ";
        if (last_value && e.at <= last_value->timestamp + max_age_ns)
            faults << "a stale notice " << (last_value->timestamp + max_age_ns - e.at) / kMillisecondNs
                   << " ms before value " << last_value->value << " went stale; ";
    }
    return faults.str();
}

class SubscriptionOrderTest : public ::testing::TestWithParam<RedisKind> {
protected:
    void SetUp() override {
        const std::string address = ServiceAddress(GetParam());
        ASSERT_FALSE(address.empty()) << ServiceVariable(GetParam())
                                      << " is not set: start the services with scripts/services.sh start and "
                                         "eval \"$(scripts/services.sh env)\"";
        const auto node = zorv::redis::testing::parse_address(address);
        world = std::make_unique<RedisWorld>(GetParam(), node.host, static_cast<uint16_t>(node.port));
    }
    void TearDown() override { world.reset(); }

    std::unique_ptr<RedisWorld> world;
};

enum class Joining {
    FreshObject,     // the first subscription of a new object; nobody has the channel
    ChannelLive,     // a new object; another object's listener has the channel, live
    SecondListener,  // a second listener of the object whose first listener has the channel, live
    ChannelAsked,    // a new object; another object's listener asked for the channel just before
};
enum class Writes {
    Idle,      // nothing after Subscribe
    TenAfter,  // ten values right after Subscribe returned
    Running,   // as fast as it can, from before Subscribe to well after it
};

const char* Name(Joining joining) {
    switch (joining) {
        case Joining::FreshObject: return "fresh object";
        case Joining::ChannelLive: return "channel live";
        case Joining::SecondListener: return "second listener";
        case Joining::ChannelAsked: return "channel asked";
    }
    return "";
}
const char* Name(Writes writes) {
    switch (writes) {
        case Writes::Idle: return "writer idle";
        case Writes::TenAfter: return "ten values after";
        case Writes::Running: return "writer running";
    }
    return "";
}

// Every listener, whether it subscribed with the immediate answer or not, whoever has the channel
// already and whatever the writer does meanwhile, gets the answer first and then each later value
// once, in order, up to the last; the listener there before keeps its exact sequence.
TEST_P(SubscriptionOrderTest, EachLaterValueArrivesOnceInOrder) {
    for (const bool answer : {true, false}) {
        for (const Joining joining :
             {Joining::FreshObject, Joining::ChannelLive, Joining::SecondListener, Joining::ChannelAsked}) {
            for (const Writes writes : {Writes::Idle, Writes::TenAfter, Writes::Running}) {
                SCOPED_TRACE(std::string(answer ? "immediate answer, " : "no immediate answer, ") + Name(joining) +
                             ", " + Name(writes));
                auto [uri, writer] = world->NewCounter();
                ASSERT_TRUE(writer);
                struct Watched {
                    const char* who;
                    std::shared_ptr<SequenceListener> listener;
                    bool answer;
                    Window window;
                };
                std::vector<Watched> watched;
                std::shared_ptr<DataPoint> earlier_object;
                if (joining != Joining::FreshObject) {
                    earlier_object = world->Get<int32_t>(uri);
                    auto earlier = std::make_shared<SequenceListener>();
                    SequenceListener::Subscribe(*earlier_object, earlier, false);
                    if (joining != Joining::ChannelAsked) world->Probe(uri);
                    watched.push_back({"listener there before", earlier, false, {}});
                }
                auto object = joining == Joining::SecondListener ? earlier_object : world->Get<int32_t>(uri);
                auto listener = std::make_shared<SequenceListener>();

                std::optional<WritingThread> running;
                if (writes == Writes::Running) {
                    running.emplace(*writer);
                    ASSERT_TRUE(WaitUntil(5s, [&] { return writer->Stored() >= 20; }));
                }
                Window window;
                window.stored_before = writer->Stored();
                SequenceListener::Subscribe(*object, listener, answer);
                window.begun_by_return = writer->Begun();
                watched.push_back({"listener subscribing", listener, answer, window});
                if (writes == Writes::TenAfter)
                    for (int i = 0; i < 10; ++i) writer->WriteNext();
                if (running) {
                    WaitUntil(1500ms, [&] { return writer->Stored() >= window.begun_by_return + 1000; });
                    EXPECT_EQ(running->Stop(), "");
                }
                const int32_t last = writer->Stored();

                for (const Watched& w : watched) {
                    if (w.answer || last > w.window.begun_by_return) {
                        EXPECT_TRUE(w.listener->WaitForValue(last)) << w.who << " never got " << last;
                    }
                }
                // Nothing more, neither a repeat nor a catch-up.
                listener->WaitForMore(listener->Events().size(), 300ms);
                for (const Watched& w : watched) {
                    EXPECT_EQ(SequenceFaults(w.listener->Events(), w.answer, w.window, last), "") << w.who;
                    EXPECT_FALSE(w.listener->Overlapped()) << w.who;
                }
            }
        }
    }
}

// Stale notices: one to a listener added to a stale data point, none more to those already there,
// on the same object or another one.
TEST_P(SubscriptionOrderTest, AListenerAddedToAStaleDataPointGetsTheOnlyNewNotice) {
    struct Row {
        bool same_object = false;
        std::shared_ptr<DataPoint> first_object, second_object;
        std::shared_ptr<SequenceListener> first, second;
    };
    std::vector<Row> rows(2);
    rows[0].same_object = true;
    for (Row& row : rows) {
        SCOPED_TRACE(row.same_object ? "same object" : "another object");
        auto [uri, writer] = world->NewCounter(1);
        ASSERT_TRUE(writer);
        writer->WriteNext(5 * kSecondNs);
        row.first_object = world->Get<int32_t>(uri);
        row.first = std::make_shared<SequenceListener>();
        SequenceListener::Subscribe(*row.first_object, row.first, false);
        ASSERT_TRUE(row.first->WaitFor([](auto& events) { return !events.empty(); }, 5s));
        row.second_object = row.same_object ? row.first_object : world->Get<int32_t>(uri);
        row.second = std::make_shared<SequenceListener>();
        SequenceListener::Subscribe(*row.second_object, row.second, true);
    }
    for (Row& row : rows)
        row.second->WaitFor([](auto& events) { return events.size() >= 2; }, 5s);
    rows.front().first->WaitForMore(1, 1500ms);  // a late notice or value
    for (const Row& row : rows) {
        SCOPED_TRACE(row.same_object ? "same object" : "another object");
        EXPECT_EQ(row.first->Count(Event::Stale), 1u) << "to the listener there before";
        EXPECT_EQ(row.first->Count(Event::Value), 0u);
        EXPECT_EQ(row.second->Count(Event::Stale), 1u) << "to the listener added";
        EXPECT_EQ(ValuesOf(row.second->Events()), std::vector<int32_t>{1}) << "the immediate answer alone";
        EXPECT_FALSE(row.first->Overlapped());
        EXPECT_FALSE(row.second->Overlapped());
    }
}

// A value that turns stale while Subscribe runs (or just after) is handed over once at most (the
// answer), never again with quality BAD, and announced stale once.
TEST_P(SubscriptionOrderTest, AValueTurningStaleDuringSubscribeIsHandedOverOnceAndAnnouncedOnce) {
    struct Row {
        bool answer = false;
        int64_t fresh_for_ms = 0;  // how long the value stays fresh after its write
        std::shared_ptr<DataPoint> object;
        std::shared_ptr<SequenceListener> listener;
    };
    std::vector<Row> rows;
    for (const bool answer : {true, false})
        for (const int64_t fresh_for_ms : {30, 120, 250, 400}) {
            rows.emplace_back();
            rows.back().answer = answer;
            rows.back().fresh_for_ms = fresh_for_ms;
        }
    auto trace = [](const Row& row) {
        return std::string(row.answer ? "immediate answer" : "no immediate answer") + ", fresh for " +
               std::to_string(row.fresh_for_ms) + " ms";
    };
    for (Row& row : rows) {
        SCOPED_TRACE(trace(row));
        auto [uri, writer] = world->NewCounter(1);
        ASSERT_TRUE(writer);
        row.object = world->Get<int32_t>(uri);
        row.listener = std::make_shared<SequenceListener>();
        writer->WriteNext(kSecondNs - row.fresh_for_ms * kMillisecondNs);
        SequenceListener::Subscribe(*row.object, row.listener, row.answer);
    }
    for (Row& row : rows)
        row.listener->WaitFor([](auto& events) {
            return std::any_of(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::Stale; });
        }, 5s);
    rows.front().listener->WaitForMore(rows.front().listener->Events().size(), 1500ms);
    for (const Row& row : rows) {
        SCOPED_TRACE(trace(row));
        const auto events = row.listener->Events();
        EXPECT_EQ(ValuesOf(events), row.answer ? std::vector<int32_t>{1} : std::vector<int32_t>{}) << Describe(events);
        EXPECT_EQ(row.listener->Count(Event::Stale), 1u) << Describe(events);
        EXPECT_EQ(StaleFaults(events, kSecondNs), "");
        EXPECT_FALSE(row.listener->Overlapped());
    }
}

// A listener slow to take values (50 ms each) while bursts of values arrive that go stale within
// 150 ms of their write, some before the listener gets to them: a stale notice never comes while
// the last value it was handed is fresh, at most one per value, and never during another callback.
TEST_P(SubscriptionOrderTest, StaleNoticesOfASlowListenerNeverOvertakeAFresherValue) {
    constexpr int64_t kFreshForNs = 150 * kMillisecondNs;
    auto [uri, writer] = world->NewCounter(1);
    ASSERT_TRUE(writer);
    auto object = world->Get<int32_t>(uri);
    auto listener = std::make_shared<SequenceListener>(50ms);
    SequenceListener::Subscribe(*object, listener, true);
    world->Probe(uri);
    for (int burst = 0; burst < 3; ++burst) {
        int32_t last = 0;
        for (int i = 0; i < 6; ++i) last = writer->WriteNext(kSecondNs - kFreshForNs);
        // Handed over, then stale: the next burst comes after the notice.
        EXPECT_TRUE(listener->WaitFor([&](const std::vector<Event>& events) {
            return !events.empty() && events.back().kind == Event::Stale && ValuesOf(events).back() == last;
        }, 10s)) << "no stale notice after value " << last << ", " << Describe(listener->Events());
    }
    listener->WaitForMore(listener->Events().size(), 1000ms);
    const auto events = listener->Events();
    EXPECT_EQ(StaleFaults(events, kSecondNs), "") << Describe(events);
    EXPECT_FALSE(listener->Overlapped());
    // Every value once, in order (the first is the immediate answer, 0).
    std::vector<int32_t> expected(19);
    for (int32_t i = 0; i < 19; ++i) expected[i] = i;
    EXPECT_EQ(ValuesOf(events), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SubscriptionOrderTest, ::testing::Values(RedisKind::Single, RedisKind::Cluster),
                         KindName);

// The subscriber connection killed every 0.4 s while a writer writes to 60 data points: what was
// published while it was away may come collapsed, but no listener sees a value go back or come
// twice, and each ends on the stored value once the writer stops.
TEST(SubscriptionOrderKillTest, LostSubscriberConnectionsNeverReorderOrRepeat) {
    zorv::redis::testing::PrivateServer server;
    RedisWorld world(RedisKind::Single, "127.0.0.1", static_cast<uint16_t>(server.port()));
    constexpr int kDataPoints = 60;
    std::vector<std::unique_ptr<CounterWriter>> writers;
    std::vector<std::shared_ptr<DataPoint>> objects;
    std::vector<std::shared_ptr<SequenceListener>> listeners;
    for (int i = 0; i < kDataPoints; ++i) {
        auto [uri, writer] = world.NewCounter();
        ASSERT_TRUE(writer);
        writers.push_back(std::move(writer));
        objects.push_back(world.Get<int32_t>(uri));
        listeners.push_back(std::make_shared<SequenceListener>());
        SequenceListener::Subscribe(*objects.back(), listeners.back(), true);
    }

    std::atomic<bool> stop{false};
    std::string failure;
    std::thread writing([&] {
        const auto end = std::chrono::steady_clock::now() + 10s;
        try {
            for (size_t i = 0; !stop.load() && std::chrono::steady_clock::now() < end; i = (i + 1) % writers.size())
                writers[i]->WriteNext();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    int killed = 0;
    for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(400ms);  // paces the kills
        killed += static_cast<int>(
            zorv::redis::testing::admin(server.options(), {"CLIENT", "KILL", "TYPE", "pubsub"}).integer);
    }
    stop = true;
    writing.join();
    EXPECT_EQ(failure, "");
    EXPECT_GE(killed, 1);

    for (int i = 0; i < kDataPoints; ++i) {
        SCOPED_TRACE("data point " + std::to_string(i));
        const int32_t last = writers[i]->Stored();
        EXPECT_TRUE(listeners[i]->WaitForValue(last, 10s)) << "never got the stored value " << last;
        const auto events = listeners[i]->Events();
        const std::vector<int32_t> values = ValuesOf(events);
        std::ostringstream faults;
        for (size_t k = 1; k < values.size(); ++k)
            if (values[k] <= values[k - 1]) faults << values[k] << " after " << values[k - 1] << "; ";
        EXPECT_EQ(faults.str(), "") << Describe(events);
        EXPECT_FALSE(listeners[i]->Overlapped());
    }
}

}  // namespace
}  // namespace zorv::vimo::testing
