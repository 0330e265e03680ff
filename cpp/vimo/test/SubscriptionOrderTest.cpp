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

#include "TestServers.h"
#include "SequenceListener.h"

namespace zorv::vimo::testing {
namespace {

using DataPoint = CounterDataPoint;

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
                    ASSERT_EQ(running->WaitFor([&] { return writer->Stored() >= 20; }), "");
                }
                Window window;
                window.stored_before = writer->Stored();
                SequenceListener::Subscribe(*object, listener, answer);
                window.begun_by_return = writer->Begun();
                watched.push_back({"listener subscribing", listener, answer, window});
                if (writes == Writes::TenAfter)
                    for (int i = 0; i < 10; ++i) writer->WriteNext();
                if (running) {
                    // A while of later values (fewer in the slower sanitizer builds).
                    EXPECT_EQ(running->WaitFor([&] {
                        return writer->Stored() >= window.begun_by_return + (VIMO_SANITIZED_BUILD ? 200 : 1000);
                    }), "");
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

// A listener that subscribes another listener from its callback (on the subscription thread for
// NewValue, for ValueStale too: the notice is handed over there), once, and times that Subscribe.
class SubscribingListener : public SequenceListener {
public:
    SubscribingListener(std::shared_ptr<DataPoint> target, std::shared_ptr<SequenceListener> added, bool on_stale)
        : m_target(std::move(target)), m_added(std::move(added)), m_on_stale(on_stale) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<int32_t>> value, Uri uri) override {
        SequenceListener::NewValue(value, uri);
        if (!m_on_stale) SubscribeOnce();
    }
    void ValueStale(Uri uri) override {
        SequenceListener::ValueStale(uri);
        if (m_on_stale) SubscribeOnce();
    }
    // How long the Subscribe took, once it returned.
    std::optional<std::chrono::milliseconds> Took() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_took;
    }

private:
    void SubscribeOnce() {
        if (m_done.exchange(true)) return;
        const auto start = std::chrono::steady_clock::now();
        m_target->Subscribe(m_added, true);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    std::shared_ptr<DataPoint> m_target;
    std::shared_ptr<SequenceListener> m_added;
    const bool m_on_stale;
    std::atomic<bool> m_done{false};
    std::mutex m_mutex;
    std::optional<std::chrono::milliseconds> m_took;
};

// Subscribe from a listener's NewValue or ValueStale returns within a few round trips (it never
// waits for what only the subscription thread can deliver), on a data point whose channel is live
// or not yet; the listener it adds gets its answer and then the later values in order, and other
// data points keep getting theirs.
TEST_P(SubscriptionOrderTest, SubscribingFromACallbackNeverHoldsTheSubscriptionThread) {
    for (const bool on_stale : {false, true}) {
        for (const bool target_live : {true, false}) {
            SCOPED_TRACE(std::string(on_stale ? "from ValueStale" : "from NewValue") +
                         (target_live ? ", its channel live" : ", a new channel"));
            auto [uri, writer] = world->NewCounter(on_stale ? 1 : 0);
            auto [target_uri, target_writer] = world->NewCounter();
            auto [other_uri, other_writer] = world->NewCounter();
            ASSERT_TRUE(writer && target_writer && other_writer);
            auto target = world->Get<int32_t>(target_uri);
            if (target_live) {
                auto keeper = std::make_shared<SequenceListener>();
                SequenceListener::Subscribe(*target, keeper, false);
                world->Probe(target_uri);
            }
            auto other_object = world->Get<int32_t>(other_uri);
            auto other = std::make_shared<SequenceListener>();
            SequenceListener::Subscribe(*other_object, other, false);
            world->Probe(other_uri);

            auto added = std::make_shared<SequenceListener>();
            auto subscribing = std::make_shared<SubscribingListener>(target, added, on_stale);
            auto object = world->Get<int32_t>(uri);
            object->Subscribe(subscribing, false);
            world->Probe(uri);
            // A value that goes stale in a moment, or one to hand over.
            writer->WriteNext(on_stale ? kSecondNs - 100 * kMillisecondNs : 0);
            other_writer->WriteNext();
            ASSERT_TRUE(WaitUntil(10s, [&] { return subscribing->Took().has_value(); }));
            EXPECT_LT(subscribing->Took()->count(), 2500) << "ms: Subscribe waited on the subscription thread";
            EXPECT_TRUE(other->WaitForValue(1));
            // A Subscribe made on the subscription thread does not wait for its channel: values
            // written before the channel is live come collapsed, after a loss. So may those
            // written before the later round that loss calls for, which runs on the catch-up
            // thread (the channel's confirmation may come before the join's barrier, as in a
            // cluster). So the channel is made live, then the first value is waited for: once it
            // is handed over, the rest come one by one, whatever the threads' schedule.
            world->Probe(target_uri);
            target_writer->WriteNext();
            EXPECT_TRUE(added->WaitForValue(1));
            for (int i = 0; i < 4; ++i) target_writer->WriteNext();
            EXPECT_TRUE(added->WaitForValue(5));
            const auto values = ValuesOf(added->Events());
            EXPECT_EQ(values, (std::vector<int32_t>{0, 1, 2, 3, 4, 5})) << Describe(added->Events());
        }
    }
}

// An announcement older by time stamp than one handed before (a cluster slot moving makes two
// nodes announce, interleaved): the listeners are handed it as it comes, then the stored value
// again, read behind a barrier.
TEST_P(SubscriptionOrderTest, AnOlderAnnouncementBringsTheStoredValueBack) {
    auto [uri, writer] = world->NewCounter();
    ASSERT_TRUE(writer);
    auto object = world->Get<int32_t>(uri);
    auto listener = std::make_shared<SequenceListener>();
    SequenceListener::Subscribe(*object, listener, false);
    world->Probe(uri);
    for (int i = 0; i < 3; ++i) writer->WriteNext();
    ASSERT_TRUE(listener->WaitForValue(3));
    // The announcement of value 2 once more, as a node that announced late would send it.
    const int32_t late = 2;
    const int64_t late_stamp = listener->Events()[1].timestamp;
    auto message = QevVimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
        QevVimoPublishMessageType::VALUE, QevBasicDataType::INT32, &late, sizeof late, late_stamp,
        QevVimoDpQuality::OK, QevVimoDataLocation::VALUE, "", 0);
    world->writing->Publish(QevVimoUtil::UriToLowerCasePathAsString(uri),
                            std::string_view(message->getBuffer(), message->getSize()));
    EXPECT_TRUE(listener->WaitFor([](const std::vector<Event>& events) {
        return ValuesOf(events) == std::vector<int32_t>{1, 2, 3, 2, 3};
    }, 10s)) << Describe(listener->Events());
    // Then on as before.
    writer->WriteNext();
    EXPECT_TRUE(listener->WaitForValue(4));
    EXPECT_EQ(ValuesOf(listener->Events()), (std::vector<int32_t>{1, 2, 3, 2, 3, 4}));
}

// Slow in NewValue until told otherwise.
class SlowUntilToldListener : public SequenceListener {
public:
    void NewValue(std::shared_ptr<QevVimoDpValue<int32_t>> value, Uri uri) override {
        SequenceListener::NewValue(value, uri);
        if (slow.load()) std::this_thread::sleep_for(2ms);
    }
    std::atomic<bool> slow{true};
};

// A listener slower than a writer that writes as fast as it can: Subscribe hands over on its
// thread what was kept when its read ended and returns, long before the writer stops; the rest
// comes from the subscription thread, in order, the listener's calls never overlapping.
TEST_P(SubscriptionOrderTest, ASlowListenerAndAFastWriterNeverHoldSubscribe) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "immediate answer" : "no immediate answer");
        auto [uri, writer] = world->NewCounter();
        ASSERT_TRUE(writer);
        auto keeper_object = world->Get<int32_t>(uri);  // the channel live before
        auto keeper = std::make_shared<SequenceListener>();
        SequenceListener::Subscribe(*keeper_object, keeper, false);
        world->Probe(uri);

        auto object = world->Get<int32_t>(uri);
        auto listener = std::make_shared<SlowUntilToldListener>();
        std::optional<WritingThread> running(*writer);
        ASSERT_EQ(running->WaitFor([&] { return writer->Stored() >= 200; }), "");
        Window window;
        window.stored_before = writer->Stored();
        const auto began = std::chrono::steady_clock::now();
        SequenceListener::Subscribe(*object, listener, answer);
        const auto took = std::chrono::steady_clock::now() - began;
        window.begun_by_return = writer->Begun();
        listener->slow = false;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 5000)
            << "ms: Subscribe handed over what the writer kept writing";
        ASSERT_EQ(running->WaitFor([&] { return writer->Stored() >= window.begun_by_return + 100; }), "");
        EXPECT_EQ(running->Stop(), "");
        const int32_t last = writer->Stored();
        EXPECT_TRUE(listener->WaitForValue(last, 30s));
        EXPECT_EQ(SequenceFaults(listener->Events(), answer, window, last), "");
        EXPECT_FALSE(listener->Overlapped());
    }
}

// A second Subscribe of a listener subscribed already hands it nothing: neither the value read
// then (older than one still on its way) nor one it has.
TEST_P(SubscriptionOrderTest, ASecondSubscribeOfOneListenerHandsNothingOlderOrTwice) {
    auto [uri, writer] = world->NewCounter();
    ASSERT_TRUE(writer);
    auto object = world->Get<int32_t>(uri);
    auto listener = std::make_shared<SequenceListener>();
    SequenceListener::Subscribe(*object, listener, true);
    world->Probe(uri);
    writer->WriteNext();
    writer->WriteNext();
    SequenceListener::Subscribe(*object, listener, true);  // 1 and 2 may still be on their way
    ASSERT_TRUE(listener->WaitForValue(2));
    writer->WriteNext();
    ASSERT_TRUE(listener->WaitForValue(3));
    listener->WaitForMore(listener->Events().size(), 300ms);
    EXPECT_EQ(ValuesOf(listener->Events()), (std::vector<int32_t>{0, 1, 2, 3})) << Describe(listener->Events());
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
