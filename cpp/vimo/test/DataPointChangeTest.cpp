// Change handling over the real services: listeners in another process learn of values (inline,
// external database, object store), deletions, metadata announcements and configuration changes;
// in this process, immediate answers on subscription and staleness.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "meta/MdVimoNumber.h"
#include "support/ChildProcess.h"
#include "support/DataPointWorld.h"
#include "QevVimoConfigClass.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;
using zorv::vimo::testing::ChildProcess;
using zorv::vimo::testing::DataPointWorld;
using zorv::vimo::testing::Inbox;
using namespace std::chrono_literals;
namespace meta = zorv::config::classes::meta;

namespace {

std::shared_ptr<meta::MdVimoNumber<double>> Metadata(const std::string& name, int64_t max_age = 0) {
    auto metadata = std::make_shared<meta::MdVimoNumber<double>>();
    metadata->setInstanceName(name);
    metadata->default_value_ = 1.5;
    if (max_age != 0) metadata->set_maxAge(max_age);
    return metadata;
}

std::string Line(const std::string& kind, double value, const std::string& quality, int64_t timestamp) {
    return kind + " " + std::to_string(value) + " " + quality + " " + std::to_string(timestamp);
}

struct Event {
    Event(std::string kind, std::string text, double value = 0, QevVimoDpQuality quality = QevVimoDpQuality::OK,
          std::thread::id thread = {})
        : kind(std::move(kind)), text(std::move(text)), value(value), quality(quality), thread(thread) {}
    std::string kind;
    std::string text;
    double value;
    QevVimoDpQuality quality;
    std::thread::id thread;
};

class RecordingListener : public QevVimoDpSubscription<double> {
public:
    RecordingListener() : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri uri) override {
        events.Put(Event("new", uri.string(), value->GetValue(), value->GetQuality(), std::this_thread::get_id()));
    }
    void ValueChanged(Uri uri) override { events.Put(Event("changed", uri.string())); }
    void DpRemoved(Uri uri) override { events.Put(Event("removed", uri.string())); }
    void ValueStale(Uri uri) override {
        stale_calls++;
        events.Put(Event("stale", uri.string()));
        if (block_stale) {
            std::unique_lock<std::mutex> lock(gate_mutex);
            in_stale = true;
            gate.notify_all();
            gate.wait(lock, [&] { return !block_stale; });
        }
    }
    void Release() {
        std::lock_guard<std::mutex> lock(gate_mutex);
        block_stale = false;
        gate.notify_all();
    }
    bool WaitInStale() {
        std::unique_lock<std::mutex> lock(gate_mutex);
        return gate.wait_for(lock, std::chrono::seconds(10), [&] { return in_stale; });
    }
    Inbox<Event> events;
    std::atomic<int> stale_calls{0};
    bool block_stale = false;

private:
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool in_stale = false;
};

// A listener that acts from its first ValueStale, on the timer thread.
class ActingOnStale : public RecordingListener {
public:
    std::function<void()> on_stale;
    void ValueStale(Uri uri) override {
        RecordingListener::ValueStale(uri);
        if (auto act = std::exchange(on_stale, nullptr)) act();
    }
};

auto Kind(const std::string& kind) {
    return [kind](const Event& e) { return e.kind == kind; };
}

class ChangeTest : public ::testing::Test {
protected:
    DataPointWorld world;
};

TEST_F(ChangeTest, ListenerInAnotherProcessSeesEveryKindOfChange) {
    const Uri uri = DataPointWorld::NewUri("watched");
    auto metadata = Metadata("ChangeWatched");
    auto data_point = world.Create<double>(uri, metadata);
    data_point->WriteValue(2.0, 1000, false);

    ChildProcess child({LISTENER_PROCESS, uri.string()});
    // Deletions of other tests' data points on the shared server reach the listener too; only the
    // ones this test announces count.
    auto next_line = [&]() -> std::optional<std::string> {
        for (;;) {
            auto line = child.ReadLine();
            if (!line || line->rfind("REMOVED ", 0) != 0) return line;
            if (*line == "REMOVED qev.vimo:///another/one" || *line == "REMOVED qev.vimo:///marker") return line;
        }
    };
    ASSERT_EQ(next_line(), Line("NEW", 2.0, "OK", 1000));  // the immediate answer
    ASSERT_EQ(next_line(), "READY");

    data_point->WriteValue(2.5, 1001, QevVimoDpQuality::SUSPECT, false, nullptr, nullptr);
    EXPECT_EQ(next_line(), Line("NEW", 2.5, "SUSPECT", 1001));
    const size_t to_object_store = 1;
    data_point->WriteValue(3.5, 1002, QevVimoDpQuality::OK, false, nullptr, &to_object_store);
    EXPECT_EQ(next_line(), Line("NEW", 3.5, "OK", 1002));
    const std::string external = DataPointWorld::EXTERNAL_ALIAS;
    QevVimoGlobal::SetValueSizeLimitExternalDb(3);
    data_point->WriteValue(4.5, 1003, QevVimoDpQuality::BAD, false, &external, nullptr);
    EXPECT_EQ(next_line(), Line("NEW", 4.5, "BAD", 1003));

    // Every deletion reaches the listener, whichever data point it names.
    QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::DELETED_DPS,
                                QevVimoUtil::ConstructGeneralMessage(1, "qev.vimo:///another/one"), world.logger);
    EXPECT_EQ(next_line(), "REMOVED qev.vimo:///another/one");

    QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::METADATA_UPDATE,
                                QevVimoUtil::ConstructGeneralMessage(2, "ChangeWatched"), world.logger);
    EXPECT_EQ(next_line(), "META_MODIFIED ChangeWatched");
    QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::METADATA_UPDATE,
                                QevVimoUtil::ConstructGeneralMessage(3, "OtherName " + uri.string()), world.logger);
    EXPECT_EQ(next_line(), "META_CHANGED " + uri.string() + " OtherName");
    // Bare names and other data points' announcements change nothing there.
    QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::METADATA_UPDATE, "NoTimeStamp", world.logger);
    QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::METADATA_UPDATE,
                                QevVimoUtil::ConstructGeneralMessage(4, "X qev.vimo:///not/this"), world.logger);
    QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::DELETED_DPS,
                                QevVimoUtil::ConstructGeneralMessage(5, "qev.vimo:///marker"), world.logger);
    EXPECT_EQ(next_line(), "REMOVED qev.vimo:///marker");
}

TEST_F(ChangeTest, ConfigurationChangeMovesTheValue) {
    const Uri uri = DataPointWorld::NewUri("moving");
    auto data_point = world.Create<double>(uri, Metadata("ChangeMoving"));
    data_point->WriteValue(7.25, 2000, QevVimoDpQuality::SUSPECT, false, nullptr, nullptr);
    ChildProcess child({LISTENER_PROCESS, uri.string()});
    ASSERT_TRUE(child.ReadLineStartingWith("READY"));

    auto announce_configuration_change = [&](const std::string& alias) {
        auto node = QevVimoUtil::RetrieveConfiguration(uri, world.logger);
        node->set_serverAlias(alias);
        zorv::config::QevConfigClient::UpdateConfig(zorv::vimo::testing::TemporaryConfigStore::ConfigUri(uri), -1, node);
        auto message = QevVimoSerializationUtil::SerializeChangeMessage(QevVimoPublishMessageType::CONFIG, 1);
        QevVimoUtil::PublishMessage(QevVimoUtil::UriToLowerCasePathAsString(uri),
                                    std::string_view(message->getBuffer(), message->getSize()), world.logger);
    };
    auto location = [&] { return world.regular->ReadValue(uri, ReadPolicy{})->GetDataLocation(); };

    QevVimoGlobal::SetValueSizeLimitExternalDb(3);
    announce_configuration_change(DataPointWorld::EXTERNAL_ALIAS);
    // The other process moves the value: its own write is announced to its listener.
    auto moved = child.ReadLineStartingWith("NEW");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->rfind("NEW 7.250000 SUSPECT ", 0), 0u) << *moved;
    EXPECT_EQ(location(), QevVimoDataLocation::EXTERNALDB);
    auto value = world.Get<double>(uri)->ReadValue(false);
    EXPECT_EQ(value->GetValue(), 7.25);
    EXPECT_EQ(value->GetQuality(), QevVimoDpQuality::SUSPECT);

    announce_configuration_change("");
    ASSERT_TRUE(child.ReadLineStartingWith("NEW 7.250000 SUSPECT "));
    EXPECT_EQ(location(), QevVimoDataLocation::VALUE);
    EXPECT_EQ(world.Get<double>(uri)->ReadValue(false)->GetValue(), 7.25);
}

TEST_F(ChangeTest, NotificationOnlyDataPointsCallValueChanged) {
    const Uri uri = DataPointWorld::NewUri("notifying");
    auto data_point = world.Create<double>(uri, Metadata("ChangeNotifying"), "", true);
    ChildProcess child({LISTENER_PROCESS, uri.string()});
    ASSERT_TRUE(child.ReadLineStartingWith("READY"));
    data_point->WriteValue(9.0, 3000, false);
    EXPECT_EQ(child.ReadLine(), "CHANGED " + uri.string());
}

TEST_F(ChangeTest, ImmediateAnswerComesOnceOnTheSubscribingThread) {
    const Uri uri = DataPointWorld::NewUri("immediate");
    auto data_point = world.Create<double>(uri, Metadata("ChangeImmediate"));
    data_point->WriteValue(4.0, 10, false);
    auto listener = std::make_shared<RecordingListener>();
    data_point->Subscribe(listener, true);
    ASSERT_EQ(listener->events.Size(), 1u);
    auto first = listener->events.Take();
    EXPECT_EQ(first->value, 4.0);
    EXPECT_EQ(first->thread, std::this_thread::get_id());
    auto quiet = std::make_shared<RecordingListener>();
    data_point->Subscribe(quiet, false);
    EXPECT_EQ(quiet->events.Size(), 0u);

    // A listener of another type is refused; one subscribed twice is held once.
    class IntListener : public QevVimoDpSubscription<double> {
    public:
        IntListener() : QevVimoDpSubscription<double>(QevBasicDataType::INT32) {}
        void NewValue(std::shared_ptr<QevVimoDpValue<double>>, Uri) override {}
        void DpRemoved(Uri) override {}
        void ValueStale(Uri) override {}
    };
    try {
        data_point->Subscribe(std::make_shared<IntListener>(), false);
        FAIL();
    } catch (const QevVimoException& e) {
        EXPECT_STREQ(e.what(), "Listener qev type does not match data point qev type");
    }
    data_point->Subscribe(listener, false);
    auto probe = world.Probe(uri);
    data_point->WriteValue(5.0, 11, false);
    auto second = listener->events.Take(Kind("new"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value, 5.0);
    EXPECT_FALSE(listener->events.Take(Kind("new"), std::chrono::milliseconds(300)));
    data_point->Unsubscribe(listener);
    data_point->WriteValue(6.0, 12, false);
    EXPECT_TRUE(quiet->events.Take(Kind("new")));
    EXPECT_FALSE(listener->events.Take(Kind("new"), std::chrono::milliseconds(300)));
}

// A listener that leaves from inside its NewValue, beside one that stays: the library lets go of
// the one that left once the message that carried its last value is over (nothing keeps the map
// lent to that message), with no later message of the data point needed; the other one hears
// every value once and in order.
TEST_F(ChangeTest, AListenerThatLeavesFromItsCallbackIsLetGo) {
    struct Leaving : RecordingListener {
        QevVimoDataPoint<double>* data_point = nullptr;
        void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri uri) override {
            RecordingListener::NewValue(std::move(value), uri);
            data_point->Unsubscribe(std::static_pointer_cast<QevVimoDpSubscription<double>>(shared_from_this()));
        }
    };
    const Uri uri = DataPointWorld::NewUri("leaving");
    const Uri marker_uri = DataPointWorld::NewUri("leavingmarker");
    auto data_point = world.Create<double>(uri, Metadata("ChangeLeaving"));
    auto marker = world.Create<double>(marker_uri, Metadata("ChangeLeaving"));
    auto staying = std::make_shared<RecordingListener>();
    auto leaving = std::make_shared<Leaving>();
    auto marker_listener = std::make_shared<RecordingListener>();
    leaving->data_point = data_point.get();
    data_point->Subscribe(staying, false);
    data_point->Subscribe(leaving, false);
    marker->Subscribe(marker_listener, false);
    world.Probe(uri);
    world.Probe(marker_uri);

    data_point->WriteValue(1.0, 101, false);
    auto left = leaving->events.Take(Kind("new"));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->value, 1.0);
    // The subscription thread takes the messages in the order they were published: once the
    // marker's value is heard, the message of value 1 is over.
    marker->WriteValue(9.0, 109, false);
    ASSERT_TRUE(marker_listener->events.Take(Kind("new")));
    const std::weak_ptr<Leaving> watched = leaving;
    leaving.reset();
    EXPECT_TRUE(watched.expired()) << "the library still holds a listener that left";

    for (int i = 2; i <= 3; ++i) data_point->WriteValue(i, 100 + i, false);
    std::vector<double> heard;
    while (auto event = staying->events.Take(Kind("new"))) {
        heard.push_back(event->value);
        if (event->value == 3.0) break;
    }
    EXPECT_EQ(heard, (std::vector<double>{1.0, 2.0, 3.0}));
}

// What a listener raises in the immediate answer: an exception of the library's family is logged
// and the listener subscribed all the same; any other one reaches the caller, and the listener is
// not subscribed.
TEST_F(ChangeTest, ImmediateAnswerThatRaises) {
    class RaisingOnce : public RecordingListener {
    public:
        explicit RaisingOnce(std::function<void()> raise) : m_raise(std::move(raise)) {}
        void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri uri) override {
            RecordingListener::NewValue(std::move(value), std::move(uri));
            if (std::exchange(m_first, false)) m_raise();
        }

    private:
        std::function<void()> m_raise;
        bool m_first = true;
    };
    struct Case {
        const char* name;
        std::function<void()> raise;
        bool subscribed;
    };
    const Case cases[] = {
        {"library exception", [] { throw QEV_CREATE_EXCEPTION(QevVimoException, "answer broke"); }, true},
        {"other exception", [] { throw std::runtime_error("answer broke"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uri uri = DataPointWorld::NewUri("raising");
        auto data_point = world.Create<double>(uri, Metadata("ChangeRaising"));
        zorv::log::testing::LogCapture log("QevVimoDataPoint");
        auto listener = std::make_shared<RaisingOnce>(c.raise);
        if (c.subscribed) {
            data_point->Subscribe(listener, true);
        } else {
            EXPECT_THROW(data_point->Subscribe(listener, true), std::runtime_error);
        }
        EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL,
                            "Immediately reading data point value for subscription failed: answer broke"),
                  c.subscribed ? 1u : 0u);
        ASSERT_TRUE(listener->events.Take(Kind("new"), std::chrono::seconds(0)));  // the immediate answer

        // Once a witness has the second value, the first has been handed to every listener.
        auto witness = std::make_shared<RecordingListener>();
        data_point->Subscribe(witness, false);
        auto probe = world.Probe(uri);
        data_point->WriteValue(7.0, 20, false);
        data_point->WriteValue(8.0, 21, false);
        auto seen = witness->events.Take([](const Event& e) { return e.kind == "new" && e.value == 8.0; });
        ASSERT_TRUE(seen);
        auto heard = listener->events.Take([](const Event& e) { return e.kind == "new" && e.value == 7.0; },
                                           std::chrono::seconds(0));
        EXPECT_EQ(heard.has_value(), c.subscribed);
    }
}

// Messages published while the subscription was down are lost: after it is restored, listeners
// get the current value once, and only when it is not the one they were last told of.
TEST_F(ChangeTest, AfterAResubscriptionListenersCatchUpOnce) {
    const Uri uri = DataPointWorld::NewUri("catchup");
    auto data_point = world.Create<double>(uri, Metadata("ChangeCatchUp"));
    data_point->WriteValue(2.0, 100, false);
    auto listener = std::make_shared<RecordingListener>();
    data_point->Subscribe(listener, true);
    ASSERT_TRUE(listener->events.Take(Kind("new")));

    world.regular->MessagesLost();  // nothing was missed
    EXPECT_EQ(listener->events.Size(), 0u);

    data_point->WriteValue(3.0, 101, true);  // stored, never announced: as if the message were lost
    world.regular->MessagesLost();
    auto caught_up = listener->events.Take(Kind("new"));
    ASSERT_TRUE(caught_up);
    EXPECT_EQ(caught_up->value, 3.0);
    EXPECT_EQ(caught_up->text, uri.string());
    world.regular->MessagesLost();
    EXPECT_EQ(listener->events.Size(), 0u);

    world.Probe(uri);
    data_point->WriteValue(4.0, 102, false);  // delivered by its message
    auto announced = listener->events.Take(Kind("new"));
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->value, 4.0);
    world.regular->MessagesLost();
    EXPECT_FALSE(listener->events.Take(Kind("new"), std::chrono::milliseconds(300)));
}

// The data point's channel goes live a little after Subscribe returns. A value another client
// writes meanwhile still reaches the listener, once: by its message, or by the catch-up once the
// channel is live (as its message would: ValueChanged where only notifications are announced).
// The immediate answer is never handed over a second time, and without one the value Subscribe
// read is not handed over late.
TEST_F(ChangeTest, AValueWrittenRightAfterSubscribeReachesTheListenerOnce) {
    const auto regular_address = zorv::vimo::testing::HostAndPort(zorv::vimo::testing::RequireEnv("VIMO_TEST_REDIS"));
    auto writing_provider = std::make_shared<impl::QevVimoRedisDataPointProvider>(
        std::make_shared<zorv::config::classes::QevVimoConfigClass>(), regular_address.first, regular_address.second);
    struct Case {
        bool answer;
        std::chrono::milliseconds delay;
        bool notification_only;
    };
    const std::vector<Case> cases{{true, 0ms, false},   {false, 0ms, false},   {true, 100ms, false},
                                  {false, 100ms, false}, {true, 200ms, false}, {false, 200ms, false},
                                  {true, 400ms, false}, {false, 400ms, false}, {true, 0ms, true},
                                  {false, 100ms, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer ? "immediate answer" : "no immediate answer") + ", written after " +
                     std::to_string(c.delay.count()) + " ms" + (c.notification_only ? ", notifications only" : ""));
        const Uri uri = DataPointWorld::NewUri("early");
        world.Create<double>(uri, Metadata("ChangeEarly"), "", c.notification_only)->WriteValue(1.0, 500, false);
        auto writer =
            std::dynamic_pointer_cast<QevVimoDataPoint<double>>(writing_provider->GetDataPoint(uri, ReadPolicy{}));
        ASSERT_TRUE(writer);
        auto subscribed = world.Get<double>(uri);  // a new object: its channel is not subscribed yet
        auto listener = std::make_shared<RecordingListener>();
        subscribed->Subscribe(listener, c.answer);
        std::this_thread::sleep_for(c.delay);
        writer->WriteValue(5.0, 501, false);

        std::vector<std::string> expected;
        if (c.answer) expected.push_back("new 1");
        expected.push_back(c.notification_only ? "changed" : "new 5");
        auto told = [](const Event& e) { return e.kind == "new" || e.kind == "changed"; };
        for (const std::string& wanted : expected) {
            auto event = listener->events.Take(told);
            ASSERT_TRUE(event) << "waited for " << wanted;
            EXPECT_EQ(event->kind == "new" ? "new " + std::to_string(static_cast<int>(event->value)) : event->kind,
                      wanted);
        }
        // Nothing after it: a second delivery would come within the same round of the subscriber.
        EXPECT_FALSE(listener->events.Take(told, std::chrono::milliseconds(1000)));
    }
}

// Listeners hear ValueStale at the stale time of the last value they were given, also when that
// value is older than the one before (a late message), and at once when a catch-up finds the
// record gone.
TEST_F(ChangeTest, EveryValueGivenSetsTheStaleTime) {
    constexpr int64_t kSecond = 1000000000LL;
    const Uri uri = DataPointWorld::NewUri("late");
    auto data_point = world.Create<double>(uri, Metadata("ChangeLate", 10));
    data_point->WriteValue(8.0, QevVimoUtil::Now() - 11 * kSecond, false);
    auto listener = std::make_shared<RecordingListener>();
    data_point->Subscribe(listener, false);
    ASSERT_TRUE(listener->events.Take(Kind("stale"), std::chrono::seconds(20)));
    world.Probe(uri);

    // After a stale notice, a value stamped 20 s ago (older than the stale one) is stale at once.
    data_point->WriteValue(7.0, QevVimoUtil::Now() - 20 * kSecond, false);
    auto late = listener->events.Take(Kind("new"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->value, 7.0);
    EXPECT_TRUE(listener->events.Take(Kind("stale"), std::chrono::seconds(20)));

    // A value stamped 9 s ago after one stamped now: stale 1 s from now, not 10 s.
    const int64_t now = QevVimoUtil::Now();
    data_point->WriteValue(1.0, now, false);
    ASSERT_TRUE(listener->events.Take(Kind("new")));
    data_point->WriteValue(2.0, now - 9 * kSecond, false);
    ASSERT_TRUE(listener->events.Take(Kind("new")));
    ASSERT_TRUE(listener->events.Take(Kind("stale"), std::chrono::seconds(20)));
    EXPECT_LT(QevVimoUtil::Now() - now, 6 * kSecond);

    // The server lost the record: the catch-up hands no value (no default), only a stale notice.
    auto direct = zorv::vimo::testing::DirectRedis("VIMO_TEST_REDIS");
    ASSERT_EQ(direct.del(uri.path()), 1);
    world.regular->MessagesLost();
    EXPECT_TRUE(listener->events.Take(Kind("stale"), std::chrono::seconds(20)));
    EXPECT_FALSE(listener->events.Take(Kind("new"), std::chrono::milliseconds(1000)));
    EXPECT_EQ(listener->stale_calls.load(), 4);
}

// A newer value handed to the listeners while Subscribe is under way keeps its stale time: the
// older stamp that Subscribe read must not move it back (a false ValueStale).
TEST_F(ChangeTest, ValueReadBySubscribeKeepsANewerStaleTime) {
    const Uri uri = DataPointWorld::NewUri("race");
    // A maximum age of 8 s: the newer value's stale time is seconds past the 1.5 s looked at.
    auto data_point = world.Create<double>(uri, Metadata("ChangeRace", 8));
    auto watching = std::make_shared<RecordingListener>();
    data_point->Subscribe(watching, false);
    world.Probe(uri);
    data_point->WriteValue(1.0, QevVimoUtil::Now() - 20000000000LL, false);
    ASSERT_TRUE(watching->events.Take(Kind("stale"), std::chrono::seconds(20)));

    // The second listener's immediate answer (the old value read) runs before Subscribe arms the
    // timer: a newer value is written and handled right then.
    class Writing : public RecordingListener {
    public:
        std::function<void()> on_first_value;
        void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri uri) override {
            RecordingListener::NewValue(value, uri);
            if (auto act = std::exchange(on_first_value, nullptr)) act();
        }
    };
    auto subscribing = std::make_shared<Writing>();
    subscribing->on_first_value = [&] {
        data_point->WriteValue(2.0, QevVimoUtil::Now(), false);
        ASSERT_TRUE(watching->events.Take([](const Event& e) { return e.kind == "new" && e.value == 2.0; }));
    };
    data_point->Subscribe(subscribing, true);
    EXPECT_FALSE(watching->events.Take(Kind("stale"), std::chrono::milliseconds(1500)));
    EXPECT_TRUE(watching->events.Take(Kind("stale"), std::chrono::seconds(20)));
}

TEST_F(ChangeTest, StaleValuesReadBadAndAreAnnouncedOncePerExpiry) {
    const Uri uri = DataPointWorld::NewUri("stale");
    auto data_point = world.Create<double>(uri, Metadata("ChangeStale", 1));
    const int64_t two_seconds_ago = QevVimoUtil::Now() - 2000000000LL;
    data_point->WriteValue(8.0, two_seconds_ago, false);
    EXPECT_EQ(data_point->ReadValue(false)->GetQuality(), QevVimoDpQuality::BAD);
    try {
        data_point->ReadValue(true);
        FAIL();
    } catch (const QevVimoDpQualityWithValueException<double>& e) {
        EXPECT_EQ(*e.GetValue(), 8.0);
    }

    auto listener = std::make_shared<RecordingListener>();
    data_point->Subscribe(listener, false);  // the value is already stale: announced at once
    ASSERT_TRUE(listener->events.Take(Kind("stale"), std::chrono::seconds(5)));
    world.Probe(uri);
    data_point->WriteValue(9.0, QevVimoUtil::Now(), false);  // re-armed by the newer value
    ASSERT_TRUE(listener->events.Take(Kind("new")));
    auto stale = listener->events.Take(Kind("stale"), std::chrono::seconds(5));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->text, uri.string());
    EXPECT_FALSE(listener->events.Take(Kind("stale"), std::chrono::milliseconds(1500)));
    EXPECT_EQ(listener->stale_calls.load(), 2);
}

// Values that keep coming keep the data point fresh, also past the stale time of the first one;
// staleness is announced once, "maxAge" after the last value.
TEST_F(ChangeTest, ValuesInTimeKeepADataPointFresh) {
    using std::chrono::milliseconds;
    // A maximum age of 5 s: values delivered within 4.5 s of their writing still leave the 500 ms
    // looked at before each stale time, also on a loaded machine.
    const Uri uri = DataPointWorld::NewUri("fresh");
    auto data_point = world.Create<double>(uri, Metadata("ChangeFresh", 5));
    data_point->WriteValue(0.0, QevVimoUtil::Now(), false);
    auto listener = std::make_shared<RecordingListener>();
    data_point->Subscribe(listener, false);
    world.Probe(uri);
    int64_t last_stamp = 0;
    for (int i = 1; i <= 12; ++i) {  // 6 s in all: the stale time of the first value passes
        last_stamp = QevVimoUtil::Now();
        data_point->WriteValue(i, last_stamp, false);
        ASSERT_TRUE(listener->events.Take(Kind("new")));
        EXPECT_FALSE(listener->events.Take(Kind("stale"), milliseconds(500))) << "after value " << i;
    }
    ASSERT_TRUE(listener->events.Take(Kind("stale"), std::chrono::seconds(20)));
    EXPECT_GE(QevVimoUtil::Now() - last_stamp, 5000000000LL);
    EXPECT_FALSE(listener->events.Take(Kind("stale"), milliseconds(1500)));
    EXPECT_EQ(listener->stale_calls.load(), 1);
}

// ValueStale is called with no lock of the data point held: from there a listener may use the data
// point it hears about as from any other callback. Each use ends; the data point keeps handing out
// values, and another data point of the value type (the same timer thread) still gets its notice.
TEST_F(ChangeTest, ValueStaleMayUseItsDataPoint) {
    using Listener = std::shared_ptr<QevVimoDpSubscription<double>>;
    world.SaveOrReplaceMetadata(Metadata("ChangeStaleUseOther", 1));
    struct Case {
        const char* name;
        std::function<void(QevVimoDataPoint<double>&, const Listener& self, RecordingListener& added)> act;
    };
    const Case cases[] = {
        {"subscribe", [](auto& dp, auto&, auto& added) {
             dp.Subscribe(std::static_pointer_cast<QevVimoDpSubscription<double>>(added.shared_from_this()), true);
         }},
        {"unsubscribe", [](auto& dp, const Listener& self, auto&) { dp.Unsubscribe(self); }},
        {"read", [](auto& dp, auto&, auto&) { EXPECT_EQ(dp.ReadValue(false)->GetValue(), 1.0); }},
        {"write", [](auto& dp, auto&, auto&) { dp.WriteValue(6.0, QevVimoUtil::Now(), false); }},
        {"set metadata", [](auto& dp, auto&, auto&) { dp.SetMetadata("ChangeStaleUseOther"); }},
    };
    // A data point whose value is stale already, with `listener` subscribed.
    auto stale_data_point = [&](const Uri& uri, const std::shared_ptr<RecordingListener>& listener) {
        auto data_point = world.Create<double>(uri, Metadata("ChangeStaleUse", 1));
        if (!data_point) throw std::runtime_error("not created");
        data_point->WriteValue(1.0, QevVimoUtil::Now() - 5000000000LL, false);
        data_point->Subscribe(listener, false);
        return data_point;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Uri uri = DataPointWorld::NewUri("staleuse");
        auto watching = std::make_shared<RecordingListener>();
        auto data_point = stale_data_point(uri, watching);
        world.Probe(uri);

        auto acting = std::make_shared<ActingOnStale>();
        auto added = std::make_shared<RecordingListener>();
        Inbox<std::string> done;  // what the action raised, empty when nothing
        QevVimoDataPoint<double>* target = data_point.get();
        std::weak_ptr<ActingOnStale> self = acting;
        acting->on_stale = [&done, &c, target, self, added] {
            try {
                c.act(*target, self.lock(), *added);
                done.Put("");
            } catch (const std::exception& e) {
                done.Put(e.what());
            }
        };
        data_point->Subscribe(acting, false);  // the value is stale: the notice comes at once
        const auto outcome = done.Take(std::chrono::seconds(20));
        ASSERT_TRUE(outcome) << "the action never ended";
        EXPECT_EQ(*outcome, "");
        if (std::string(c.name) == "subscribe") {
            EXPECT_TRUE(added->events.Take(Kind("new")));  // its immediate answer
            EXPECT_TRUE(added->events.Take(Kind("stale"), std::chrono::seconds(20)));
        }

        world.Get<double>(uri)->WriteValue(42.0, QevVimoUtil::Now(), false);
        EXPECT_TRUE(watching->events.Take([](const Event& e) { return e.kind == "new" && e.value == 42.0; },
                                          std::chrono::seconds(20)));
        auto other_listener = std::make_shared<RecordingListener>();
        auto other = stale_data_point(DataPointWorld::NewUri("staleother"), other_listener);
        EXPECT_TRUE(other_listener->events.Take(Kind("stale"), std::chrono::seconds(20)));
    }
}

// Stale notices come in turn with the values: a value written while the listeners hear that the
// value went stale reaches each of them after its notice, never before it, and is not itself
// announced stale.
TEST_F(ChangeTest, AValueWrittenDuringAStaleNoticeFollowsIt) {
    constexpr int64_t kSecond = 1000000000LL;
    const Uri uri = DataPointWorld::NewUri("stalefresh");
    auto data_point = world.Create<double>(uri, Metadata("ChangeStaleFresh", 10));
    ASSERT_NE(data_point, nullptr);
    // Listeners are told in the order of their addresses: the first writes, the second is told after.
    std::vector<std::shared_ptr<ActingOnStale>> listeners{std::make_shared<ActingOnStale>(),
                                                           std::make_shared<ActingOnStale>()};
    std::sort(listeners.begin(), listeners.end());
    ActingOnStale& first = *listeners[0];
    ActingOnStale& second = *listeners[1];
    const auto fresh = [](const Event& e) { return e.kind == "new" && e.value == 2.0; };
    first.on_stale = [&] { data_point->WriteValue(2.0, QevVimoUtil::Now(), false); };
    for (const auto& listener : listeners) data_point->Subscribe(listener, false);
    world.Probe(uri);
    data_point->WriteValue(1.0, QevVimoUtil::Now() - 20 * kSecond, false);  // stale when handed over
    for (ActingOnStale* listener : {&first, &second}) {
        // Taking the notice passes over what came before it: the fresh value must come after.
        ASSERT_TRUE(listener->events.Take(Kind("stale"), std::chrono::seconds(20)));
        EXPECT_TRUE(listener->events.Take(fresh, std::chrono::seconds(20)));
    }
    // The fresh value goes stale 10 s after it was written, not now.
    EXPECT_FALSE(second.events.Take(Kind("stale"), std::chrono::milliseconds(1500)));
    EXPECT_FALSE(first.events.Take(Kind("stale"), std::chrono::milliseconds(0)));
}

TEST_F(ChangeTest, DestroyingADataPointDuringItsStaleCheckIsSafe) {
    const Uri uri = DataPointWorld::NewUri("dying");
    world.Create<double>(uri, Metadata("ChangeDying", 1));
    auto data_point = world.Get<double>(uri);
    data_point->WriteValue(1.0, QevVimoUtil::Now() - 5000000000LL, false);
    auto listener = std::make_shared<RecordingListener>();
    listener->block_stale = true;
    data_point->Subscribe(listener, false);
    ASSERT_TRUE(listener->WaitInStale());
    data_point.reset();  // the last reference of the test, while the stale check runs
    listener->Release();
    // Another object of the same value type still gets its stale notification afterwards.
    auto other = world.Get<double>(uri);
    auto other_listener = std::make_shared<RecordingListener>();
    other->Subscribe(other_listener, false);
    EXPECT_TRUE(other_listener->events.Take(Kind("stale"), std::chrono::seconds(5)));
}

}  // namespace
