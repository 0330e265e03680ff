// Listeners that join while something fails: the subscriber connection is lost, the join's read is
// refused, messages are dropped on the way, or the record is missing; with and without the
// immediate answer, on data points that announce values and on ones that announce notifications
// only, while a writer writes as fast as it can, on a private server and a private cluster (their
// connections are killed and their logins changed), and with the store and the publish/subscribe
// server apart (two private servers: a read and its barrier, a write and its announcement, are
// then two steps each). Whatever fails, no listener is handed a value
// older than one it had, or one twice, and each ends on the stored value; one that joined without
// a loss misses none.
#include <gtest/gtest.h>

#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandLog.h"
#include "KeySlot.h"
#include "LogCapture.h"
#include "SequenceListener.h"
#include "TestServers.h"
#include "qevVimo.h"
#include "support/ReplyDroppingProxy.h"
#include "support/ThreadGate.h"

namespace zorv::vimo::testing {
namespace {

using zorv::redis::testing::admin;
using zorv::redis::ConnectionOptions;

enum class Failure {
    None,
    SubscriberLost,   // the subscriber connection lost while each join's barrier is pending
    ReadRefused,      // the subscribing login may not read while the listeners join
    MessagesDropped,  // a full subscriber queue drops messages while each join's barrier is pending
    RecordMissing,    // the first listener joins a data point whose record is gone
};
const char* Name(Failure failure) {
    switch (failure) {
        case Failure::None: return "no failure";
        case Failure::SubscriberLost: return "subscriber lost";
        case Failure::ReadRefused: return "read refused";
        case Failure::MessagesDropped: return "messages dropped";
        case Failure::RecordMissing: return "record missing";
    }
    return "";
}

constexpr const char* kJoinerUser = "joiner";
constexpr const char* kJoinerPassword = "joiner-password";
// Joins per row: each another try at the race with the writer; the sanitizer builds try fewer.
constexpr int kJoins = VIMO_SANITIZED_BUILD ? 2 : 6;

// Holds the subscription thread in NewValue while its gate is closed.
class BlockingListener : public QevVimoDpSubscription<int32_t> {
public:
    BlockingListener() : QevVimoDpSubscription<int32_t>(QevBasicDataType::INT32) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<int32_t>>, Uri) override { gate.Pass(); }
    void ValueChanged(Uri) override {}
    void ValueStale(Uri) override {}
    void DpRemoved(Uri) override {}
    void MetadataModified(std::string) override {}
    void MetadataChanged(Uri, std::string) override {}

    ThreadGate gate;
};

// The faults of one listener's events, empty when none. `answered`: the immediate answer it got.
// `read`: its join read the value (within `window` when it was not answered). Values: each later
// than the one before, ending on `last`; without a loss consecutive from the first. Notifications
// only: no more of them than values written after the listener's read, exactly as many without a
// loss.
std::string Faults(const std::vector<Event>& events, bool notification_only, bool lossless,
                   const std::optional<int32_t>& answered, bool read, const Window& window, int32_t last) {
    std::ostringstream faults;
    const std::vector<int32_t> values = ValuesOf(events);
    size_t first_later = 0;
    if (answered) {
        if (values.empty() || !events.front().in_subscribe || values.front() != *answered)
            return "no immediate answer " + std::to_string(*answered) + " first; " + Describe(events);
        first_later = 1;
    }
    for (const Event& e : events) {
        if (e.kind == Event::Stale) faults << "a stale notice; ";
        if (e.kind == Event::Value && !e.in_subscribe && notification_only) faults << "a value, not a notification; ";
        if (e.kind == Event::Changed && !notification_only) faults << "a notification; ";
    }
    if (notification_only) {
        const size_t told = static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                                              [](const Event& e) { return e.kind == Event::Changed; }));
        // Written after the read: from the answer on, else from somewhere in the window.
        const int32_t most = last - (answered ? *answered : window.stored_before);
        const int32_t least = last - (answered ? *answered : window.begun_by_return);
        if (read && told > static_cast<size_t>(std::max(most, 0)))
            faults << told << " notifications for at most " << most << " later values; ";
        if (lossless && told < static_cast<size_t>(std::max(least, 0)))
            faults << told << " notifications for at least " << least << " later values; ";
    } else {
        for (size_t i = first_later + 1; i < values.size(); ++i) {
            if (values[i] <= values[i - 1])
                faults << values[i] << " followed " << values[i - 1] << "; ";
            else if (lossless && values[i] != values[i - 1] + 1)
                faults << values[i - 1] + 1 << " to " << values[i] - 1 << " missed; ";
        }
        if (answered && values.size() > 1 && values[1] <= values[0])
            faults << values[1] << " followed the immediate answer " << values[0] << "; ";
        if (values.empty() ? last > window.begun_by_return : values.back() != last)
            faults << "did not end on the stored value " << last << "; ";
    }
    if (faults.tellp() > 0) faults << Describe(events);
    return faults.str();
}

// Where the records and the announcements live.
struct Setup {
    RedisKind kind;
    bool apart;  // the publish/subscribe server is another private server
};
std::string SetupName(const ::testing::TestParamInfo<Setup>& info) {
    return std::string(info.param.kind == RedisKind::Single ? "Single" : "Cluster") +
           (info.param.apart ? "PubSubApart" : "");
}

// A private server or cluster (and a private publish/subscribe server apart) whose subscribing
// providers log in as kJoinerUser.
class JoinFailureTest : public ::testing::TestWithParam<Setup> {
protected:
    void SetUp() override {
        if (GetParam().kind == RedisKind::Single) {
            server = std::make_unique<zorv::redis::testing::PrivateServer>();
            nodes = {server->options()};
        } else {
            cluster = std::make_unique<zorv::redis::testing::PrivateCluster>();
            nodes = cluster->nodes();
        }
        pub_sub_nodes = nodes;
        if (GetParam().apart) {
            pub_sub_server = std::make_unique<zorv::redis::testing::PrivateServer>();
            pub_sub_nodes = {pub_sub_server->options()};
        }
        for (const auto* group : {&nodes, &pub_sub_nodes})
            for (const auto& node : *group)
                ASSERT_EQ(admin(node, {"ACL", "SETUSER", kJoinerUser, "on", std::string(">") + kJoinerPassword, "~*",
                                       "&*", "+@all"})
                              .text,
                          "OK");
    }

    // The subscribing provider reaches the first publish/subscribe node through `proxy` when given.
    std::unique_ptr<RedisWorld> MakeWorld(Failure failure, const ReplyDroppingProxy* proxy = nullptr) {
        auto adjust = [failure](VimoDbConfiguration& settings) {
            settings.db_user = kJoinerUser;
            settings.db_password = kJoinerPassword;
            // A few hundred messages fill it.
            if (failure == Failure::MessagesDropped) settings.db_subscriber_queue_limit_bytes = 16 * 1024;
        };
        const int port = proxy ? proxy->Port() : pub_sub_nodes[0].port;
        if (!GetParam().apart)
            return std::make_unique<RedisWorld>(GetParam().kind, nodes[0].host, static_cast<uint16_t>(port), adjust);
        return std::make_unique<RedisWorld>(
            GetParam().kind, nodes[0].host, static_cast<uint16_t>(nodes[0].port), adjust,
            PubSubAt{RedisKind::Single, pub_sub_nodes[0].host, static_cast<uint16_t>(port), adjust});
    }
    void AllowReads(bool allowed) {
        for (const auto& node : nodes)
            EXPECT_EQ(admin(node, {"ACL", "SETUSER", kJoinerUser, allowed ? "+get" : "-get"}).text, "OK");
    }
    // The node that holds the data point's record.
    ConnectionOptions RecordNode(const Uri& uri) const {
        return server ? nodes[0] : nodes[cluster->owner_of(zorv::redis::detail::key_slot(uri.path()))];
    }

    std::unique_ptr<zorv::redis::testing::PrivateServer> server;
    std::unique_ptr<zorv::redis::testing::PrivateCluster> cluster;
    std::unique_ptr<zorv::redis::testing::PrivateServer> pub_sub_server;
    std::vector<ConnectionOptions> nodes;          // the store's
    std::vector<ConnectionOptions> pub_sub_nodes;  // the publish/subscribe server's (the store's unless apart)
};

TEST_P(JoinFailureTest, NoListenerGoesBackOrHearsAValueTwiceAndEachEndsOnTheStoredValue) {
    for (const Failure failure : {Failure::None, Failure::SubscriberLost, Failure::ReadRefused,
                                  Failure::MessagesDropped, Failure::RecordMissing}) {
        for (const bool notification_only : {false, true}) {
            for (const bool answer : {true, false}) {
                SCOPED_TRACE(std::string(Name(failure)) + (notification_only ? ", notifications" : ", values") +
                             (answer ? ", immediate answer" : ", no immediate answer"));
                zorv::log::testing::LogCapture losses("ThreadSubscriberConsumer");
                zorv::log::testing::LogCapture data_point_log("QevVimoDataPoint");
                auto refusals = [&] {
                    const auto lines = data_point_log.Messages(log4cplus::WARN_LOG_LEVEL);
                    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                        return line.rfind("Immediately reading data point value for subscription failed", 0) == 0;
                    });
                };
                std::unique_ptr<ReplyDroppingProxy> proxy;
                if (failure == Failure::SubscriberLost)
                    proxy = std::make_unique<ReplyDroppingProxy>(pub_sub_nodes[0].host, pub_sub_nodes[0].port);
                auto world = MakeWorld(failure, proxy.get());
                auto [uri, writer] = world->NewCounter(0, notification_only);
                ASSERT_TRUE(writer);
                // A listener there before keeps the channel live: the joins below need no new
                // subscription (the subscription thread is held in the dropped-messages row).
                auto earlier_object = world->Get<int32_t>(uri);
                auto earlier = std::make_shared<SequenceListener>();
                SequenceListener::Subscribe(*earlier_object, earlier, false);
                world->Probe(uri);

                std::unique_ptr<CounterWriter> blocker_writer;
                std::shared_ptr<CounterDataPoint> blocker_object;
                auto blocker = std::make_shared<BlockingListener>();
                const bool hold = failure == Failure::SubscriberLost || failure == Failure::MessagesDropped;
                if (hold) {
                    auto counter = world->NewCounter();
                    blocker_writer = std::move(counter.second);
                    blocker_object = world->Get<int32_t>(counter.first);
                    blocker_object->Subscribe(blocker, false);
                    world->Probe(counter.first);
                }
                if (failure == Failure::RecordMissing) {
                    ASSERT_EQ(admin(RecordNode(uri), {"DEL", uri.path()}).integer, 1);
                }

                struct Joined {
                    std::shared_ptr<CounterDataPoint> object;
                    std::shared_ptr<SequenceListener> listener;
                    Window window;
                    std::optional<int32_t> answered;
                    bool read_refused = false;
                };
                std::vector<Joined> joined;
                std::optional<WritingThread> running;
                // Lets the writer write a few more values; false (a failure added) when it stopped.
                auto written = [&](int32_t values) {
                    if (!running) running.emplace(*writer);
                    const int32_t before = writer->Stored();
                    const std::string stopped =
                        running->WaitFor([&] { return writer->Stored() >= before + values; });
                    if (stopped.empty()) return true;
                    ADD_FAILURE() << stopped;
                    running->Stop();
                    return false;
                };
                // A lost subscriber takes a second to come back: fewer joins.
                const int joins = failure == Failure::SubscriberLost ? (kJoins + 1) / 2 : kJoins;
                for (int j = 0; j < joins; ++j) {
                    Joined join;
                    join.object = world->Get<int32_t>(uri);
                    join.listener = std::make_shared<SequenceListener>();
                    if (hold) {
                        // The subscription thread held while the join begins: what arrives waits
                        // for it, and is kept for the joining listener.
                        blocker->gate.Close();
                        blocker_writer->WriteNext();
                        ASSERT_TRUE(blocker->gate.WaitHeld(10s));
                    }
                    if ((failure != Failure::RecordMissing || j > 0) && !written(10)) break;
                    if (failure == Failure::SubscriberLost) {
                        // From here on the subscriber hears nothing: the announcement of the value
                        // the join reads and its barrier are lost with the connection.
                        proxy->DropSubscriberReplies();
                        if (!written(10)) break;
                    }
                    const bool refused = failure == Failure::ReadRefused && j % 2 == 0;
                    if (refused) AllowReads(false);
                    const auto refusals_before = refusals();
                    join.window.stored_before = writer->Stored();
                    SequenceListener::Subscribe(*join.object, join.listener, answer);
                    join.window.begun_by_return = writer->Begun();
                    if (refused) {
                        AllowReads(true);
                        EXPECT_EQ(refusals(), refusals_before + 1) << "the read was not refused";
                    }
                    join.read_refused = refused;
                    if (answer && !refused) {
                        const auto events = join.listener->Events();
                        if (!events.empty() && events.front().in_subscribe) join.answered = events.front().value;
                    }
                    if (failure == Failure::SubscriberLost) {
                        if (!written(10)) break;
                        for (const auto& node : pub_sub_nodes) admin(node, {"CLIENT", "KILL", "TYPE", "pubsub"});
                    }
                    if (failure == Failure::MessagesDropped) {
                        // More than the queue holds, and the loss noticed where the thread is.
                        written(1000);
                        auto* pub_sub = world->pub_sub.get();
                        pub_sub->RunOnSubscriptionThread([pub_sub] { pub_sub->MessagesLost(); });
                    }
                    if (hold) blocker->gate.Open();
                    joined.push_back(std::move(join));
                    // The writer rests between joins (a lost subscriber takes a second to return).
                    if (running) {
                        EXPECT_EQ(running->Stop(), "");
                    }
                    running.reset();
                }
                if (written(100)) {
                    EXPECT_EQ(running->Stop(), "");
                }
                const int32_t last = writer->Stored();
                const bool lost = failure == Failure::SubscriberLost || failure == Failure::MessagesDropped ||
                                  !losses.Messages(log4cplus::WARN_LOG_LEVEL).empty();

                for (Joined& join : joined) {
                    if (!notification_only) {
                        EXPECT_TRUE(join.listener->WaitForValue(last)) << "never got the stored value " << last;
                    } else if (!lost) {
                        // As many notifications as values written after its read, at least.
                        const size_t least = static_cast<size_t>(
                            std::max(last - (join.answered ? *join.answered : join.window.begun_by_return), 0));
                        join.listener->WaitFor([&](const std::vector<Event>& events) {
                            return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
                                       return e.kind == Event::Changed;
                                   })) >= least;
                        }, 10s);
                    }
                }
                // Nothing more, neither a repeat nor a catch-up.
                joined.back().listener->WaitForMore(joined.back().listener->Events().size(), 500ms);
                for (size_t j = 0; j < joined.size(); ++j) {
                    const Joined& join = joined[j];
                    SCOPED_TRACE("listener " + std::to_string(j) + (join.read_refused ? " (read refused)" : ""));
                    if (answer && !join.read_refused) {
                        EXPECT_TRUE(join.answered) << "no immediate answer";
                    }
                    EXPECT_EQ(Faults(join.listener->Events(), notification_only, !lost, join.answered,
                                     !join.read_refused, join.window, last),
                              "");
                    EXPECT_FALSE(join.listener->Overlapped());
                }
                if (!notification_only) {
                    EXPECT_TRUE(earlier->WaitForValue(last));
                    EXPECT_EQ(Faults(earlier->Events(), false, !lost, std::nullopt, false, Window{}, last), "")
                        << "the listener there before";
                }
                blocker->gate.Open();
            }
        }
    }
}

// A missing record is read once, together with its barrier, and answered as the store answers it:
// the type's zero value, time stamp 0, quality BAD.
TEST_P(JoinFailureTest, AMissingRecordIsReadOnce) {
    auto world = MakeWorld(Failure::None);
    auto [uri, writer] = world->NewCounter();
    ASSERT_TRUE(writer);
    auto object = world->Get<int32_t>(uri);
    auto listener = std::make_shared<SequenceListener>();
    const ConnectionOptions node = RecordNode(uri);
    ASSERT_EQ(admin(node, {"DEL", uri.path()}).integer, 1);
    const long long gets_before = zorv::redis::testing::command_calls(node, "get");
    SequenceListener::Subscribe(*object, listener, true);
    EXPECT_EQ(zorv::redis::testing::command_calls(node, "get") - gets_before, 1);
    const auto events = listener->Events();
    ASSERT_EQ(events.size(), 1u) << Describe(events);
    EXPECT_EQ(events.front().value, 0);
    EXPECT_EQ(events.front().timestamp, 0);
    EXPECT_EQ(events.front().quality, QevVimoDpQuality::BAD);
    writer->WriteNext();
    EXPECT_TRUE(listener->WaitForValue(1));
}

// A restart that lost the records (a server without persistence): a record that is gone is no new
// value. The listeners hear that the value they had is gone (a stale notice), once, and the next
// value written reaches them as usual; the next restart tells them again. Alike for a data point
// announcing values, one whose values go stale after an hour, and one announcing notifications
// only. A data point deleted while the subscriber heard nothing (its deletion's announcements lost
// on the way) tells its listener the same, and its catch-up writes nothing.
TEST(RecordsLostTest, ARestartThatLostTheRecordTellsTheListenersTheValueIsGone) {
    zorv::redis::testing::PrivateServer server;
    ReplyDroppingProxy proxy(server.options().host, server.port());
    RedisWorld world(RedisKind::Single, "127.0.0.1", static_cast<uint16_t>(proxy.Port()));
    struct Case {
        const char* name;
        int64_t max_age = 0;
        bool notification_only = false;
        bool deleted = false;
        const char* expected;  // after the second restart (Describe: values, C notifications, S stale notices)
        Uri uri{};
        std::shared_ptr<CounterDataPoint> writing{};
        std::shared_ptr<CounterDataPoint> object{};
        std::shared_ptr<SequenceListener> listener{};
    };
    std::vector<Case> cases = {
        {"values", 0, false, false, "5 events: 1 2 S 3 S"},
        {"values stale after an hour", 3600, false, false, "5 events: 1 2 S 3 S"},
        {"notifications only", 0, true, false, "5 events: C C S C S"},
        {"deleted meanwhile", 0, false, true, "3 events: 1 2 S"},
    };
    for (Case& c : cases) {
        auto counter = world.NewCounter(c.max_age, c.notification_only);
        ASSERT_TRUE(counter.second) << c.name;
        c.uri = counter.first;
        c.writing = std::dynamic_pointer_cast<CounterDataPoint>(world.writing->GetDataPoint(c.uri, ReadPolicy{}));
        ASSERT_TRUE(c.writing) << c.name;
        c.object = world.Get<int32_t>(c.uri);
        c.listener = std::make_shared<SequenceListener>();
        SequenceListener::Subscribe(*c.object, c.listener, false);
        world.Probe(c.uri);
    }
    auto events_reach = [](Case& c, size_t count) {
        return c.listener->WaitFor([count](const std::vector<Event>& events) { return events.size() >= count; }, 20s);
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.writing->WriteValue(1, QevVimoUtil::Now(), false);
        c.writing->WriteValue(2, QevVimoUtil::Now(), false);
        ASSERT_TRUE(events_reach(c, 2)) << Describe(c.listener->Events());
    }

    // The subscriber hears nothing from here on: the deletion's announcements are lost on the way.
    proxy.DropSubscriberReplies();
    QevVimo(std::make_shared<zorv::config::classes::QevVimoConfigClass>()).DeleteDataPoint(cases.back().uri);
    server.stop();
    server.start();
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(events_reach(c, 3)) << Describe(c.listener->Events());
    }
    for (Case& c : cases) {
        if (c.deleted) continue;
        SCOPED_TRACE(c.name);
        c.writing->WriteValue(3, QevVimoUtil::Now(), false);
        EXPECT_TRUE(events_reach(c, 4)) << Describe(c.listener->Events());
    }

    // The value written after the restart is gone with the next one; what was told is not told again.
    server.stop();
    server.start();
    for (Case& c : cases) {
        if (c.deleted) continue;
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(events_reach(c, 5)) << Describe(c.listener->Events());
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(c.listener->Events()), c.expected);
        for (const Event& e : c.listener->Events()) {
            if (e.kind == Event::Value) {
                EXPECT_GT(e.timestamp, 0) << "a value nobody wrote: " << e.value;
            }
        }
        EXPECT_FALSE(c.listener->Overlapped());
    }
    EXPECT_EQ(admin(server.options(), {"EXISTS", cases.back().uri.path()}).integer, 0)
        << "the deleted data point's record came back";
}

// The same restart while a writer writes through it, to several objects' listeners: a catch-up
// that finds the record missing must not tell of a value gone after a value written after it
// looked, which that value's announcement hands over. Each listener gets its values once each, in
// order, at most one stale notice among them (none after a value written after the restart) and
// no value nobody wrote, and ends on the stored value.
TEST(RecordsLostTest, AWriterWritingThroughTheRestartIsHandedOverOnce) {
    zorv::redis::testing::PrivateServer server;
    RedisWorld world(RedisKind::Single, "127.0.0.1", static_cast<uint16_t>(server.port()));
    auto [uri, writer] = world.NewCounter();
    ASSERT_TRUE(writer);
    constexpr int kObjects = 32;
    std::vector<std::shared_ptr<CounterDataPoint>> objects;
    std::vector<std::shared_ptr<SequenceListener>> listeners;
    for (int i = 0; i < kObjects; ++i) {
        objects.push_back(world.Get<int32_t>(uri));
        listeners.push_back(std::make_shared<SequenceListener>());
        SequenceListener::Subscribe(*objects.back(), listeners.back(), false);
    }
    world.Probe(uri);
    writer->WriteNext();
    for (const auto& listener : listeners) ASSERT_TRUE(listener->WaitForValue(1));

    zorv::log::testing::LogCapture losses("ThreadSubscriberConsumer");
    server.stop();
    server.start();
    // The catch-ups run once the subscriber is back: the writer writes as fast as it can from then
    // on, so that the records come back while they read.
    ASSERT_TRUE(WaitUntil(15s, [&] { return !losses.Messages(log4cplus::WARN_LOG_LEVEL).empty(); }))
        << "the subscriber did not come back";
    const int32_t begun_at_restart = writer->Begun();  // later values were written after the restart
    {
        WritingThread running(*writer);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(running.Stop(), "");
    }
    const int32_t last = writer->WriteNext();

    for (int i = 0; i < kObjects; ++i) {
        SCOPED_TRACE("listener " + std::to_string(i));
        ASSERT_TRUE(listeners[i]->WaitForValue(last)) << Describe(listeners[i]->Events());
        const std::vector<Event> events = listeners[i]->Events();
        std::ostringstream faults;
        int notices = 0;
        int count = 0;
        const Event* previous = nullptr;  // the last value
        for (const Event& event : events) {
            if (count >= 5) break;
            if (event.kind == Event::Stale) {
                if (++notices > 1) ++count, faults << "a stale notice again; ";
                if (previous && previous->value > begun_at_restart)
                    ++count, faults << "a stale notice after " << previous->value << "; ";
                continue;
            }
            if (event.timestamp == 0) ++count, faults << "a value nobody wrote: " << event.value << "; ";
            if (previous && (event.value <= previous->value || event.timestamp <= previous->timestamp))
                ++count, faults << event.value << " followed " << previous->value << "; ";
            previous = &event;
        }
        if (events.back().value != last) faults << "did not end on " << last << "; ";
        EXPECT_EQ(faults.str(), "") << Describe(events);
    }
}

// The store and the publish/subscribe server apart: a write stores its record, then announces it.
// A catch-up after a loss that reads a value whose announcement is still on its way hands it over,
// and the announcement that comes after it is not handed over again, to a listener that takes the
// events live or to one that joins meanwhile.
TEST(CatchUpApartTest, AValueReadBeforeItsAnnouncementCameIsHandedOverOnce) {
    zorv::redis::testing::PrivateServer store;
    zorv::redis::testing::PrivateServer pub_sub_server;
    ReplyDroppingProxy proxy(pub_sub_server.options().host, pub_sub_server.port());
    RedisWorld world(RedisKind::Single, store.options().host, static_cast<uint16_t>(store.port()), {},
                     PubSubAt{RedisKind::Single, pub_sub_server.options().host, static_cast<uint16_t>(proxy.Port()), {}});
    auto [uri, writer] = world.NewCounter();
    ASSERT_TRUE(writer);
    auto live_object = world.Get<int32_t>(uri);
    auto live = std::make_shared<SequenceListener>();
    SequenceListener::Subscribe(*live_object, live, false);
    world.Probe(uri);
    writer->WriteNext();
    ASSERT_TRUE(live->WaitForValue(1));

    // A listener joins, and its barrier is lost with the subscriber: it takes a new round.
    proxy.DropSubscriberReplies();
    auto joining_object = world.Get<int32_t>(uri);
    auto joining = std::make_shared<SequenceListener>();
    SequenceListener::Subscribe(*joining_object, joining, false);
    // The announcement of 2 is held back at the proxy while the store has 2: the only request
    // that names the data point's channel until the subscriber is lost.
    proxy.HoldRequest("\r\n" + QevVimoUtil::UriToLowerCasePathAsString(uri) + "\r\n");
    std::thread write_two([&writer = *writer] { writer.WriteNext(); });
    EXPECT_TRUE(proxy.WaitUntilDropped(10s)) << "the announcement of 2 was not held";
    // The joiner's new round and the listeners' catch-up both read 2.
    zorv::log::testing::LogCapture losses("ThreadSubscriberConsumer");
    EXPECT_EQ(admin(pub_sub_server.options(), {"CLIENT", "KILL", "TYPE", "pubsub"}).integer, 1);
    EXPECT_TRUE(live->WaitForValue(2, 15s)) << Describe(live->Events());
    EXPECT_TRUE(joining->WaitForValue(2, 15s)) << Describe(joining->Events());

    proxy.Release();
    write_two.join();
    writer->WriteNext();
    ASSERT_TRUE(live->WaitForValue(3));
    ASSERT_TRUE(joining->WaitForValue(3));
    EXPECT_EQ(ValuesOf(live->Events()), (std::vector<int32_t>{1, 2, 3})) << Describe(live->Events());
    EXPECT_EQ(ValuesOf(joining->Events()), (std::vector<int32_t>{2, 3})) << Describe(joining->Events());
    EXPECT_FALSE(losses.Messages(log4cplus::WARN_LOG_LEVEL).empty()) << "the subscriber was not lost";
}

// Apart, a catch-up can read before a joining listener's read does and reach it before the
// listener's barrier: the listener is not handed that older value after its own. Here a write
// stamped earlier than the value before it makes the catch-up (announcements out of the store's
// order), while the joining listener's read is held back at a proxy in front of the store.
TEST(CatchUpApartTest, ACatchUpThatReadBeforeAJoiningListenerIsNotHandedToIt) {
    zorv::redis::testing::PrivateServer store;
    zorv::redis::testing::PrivateServer pub_sub_server;
    ReplyDroppingProxy store_proxy(store.options().host, store.port());
    const auto pub_sub_node = pub_sub_server.options();
    RedisWorld world(RedisKind::Single, store.options().host, static_cast<uint16_t>(store_proxy.Port()), {},
                     PubSubAt{RedisKind::Single, pub_sub_node.host, static_cast<uint16_t>(pub_sub_node.port), {}});
    auto [uri, writer] = world.NewCounter();
    ASSERT_TRUE(writer);
    auto earlier_stamped =
        std::dynamic_pointer_cast<CounterDataPoint>(world.writing->GetDataPoint(uri, ReadPolicy{}));
    ASSERT_TRUE(earlier_stamped);
    auto live_object = world.Get<int32_t>(uri);
    auto live = std::make_shared<SequenceListener>();
    SequenceListener::Subscribe(*live_object, live, false);
    world.Probe(uri);
    writer->WriteNext();
    ASSERT_TRUE(live->WaitForValue(1));

    // A second listener of the same object joins; its read is the first request naming the
    // record from here on.
    auto joining = std::make_shared<SequenceListener>();
    store_proxy.HoldRequest("\r\n" + uri.path() + "\r\n");
    std::thread join([&] { SequenceListener::Subscribe(*live_object, joining, true); });
    EXPECT_TRUE(store_proxy.WaitUntilDropped(10s)) << "the joiner's read was not held";
    // 100 stamped before 1: the live listener is handed an older value, and the catch-up that
    // follows reads 100 and passes its barrier while the joiner's read still waits.
    const long long publications = zorv::redis::testing::command_calls(pub_sub_node, "publish");
    earlier_stamped->WriteValue(100, 1, false);
    EXPECT_TRUE(live->WaitForValue(100));
    EXPECT_TRUE(WaitUntil(10s, [&] {
        return zorv::redis::testing::command_calls(pub_sub_node, "publish") >= publications + 2;
    })) << "no catch-up";
    world.Probe(uri);  // behind the catch-up's barrier on the subscription thread
    writer->WriteNext();
    EXPECT_TRUE(live->WaitForValue(2));
    store_proxy.Release();
    join.join();

    writer->WriteNext();
    ASSERT_TRUE(joining->WaitForValue(3));
    ASSERT_TRUE(live->WaitForValue(3));
    EXPECT_EQ(ValuesOf(joining->Events()), (std::vector<int32_t>{2, 3})) << Describe(joining->Events());
    EXPECT_EQ(ValuesOf(live->Events()), (std::vector<int32_t>{1, 100, 2, 3})) << Describe(live->Events());
}

// A data point's slot moves back and forth while a writer writes to it and listeners listen, some
// of them joining while the slot migrates: every write stored its record and announced it in one
// transaction on one node, and every listener ends on the stored value, however the two nodes'
// announcements interleaved meanwhile (a listener may then be handed an older value, or one twice).
TEST(SlotMoveTest, EveryWriteStaysWholeAndEveryListenerEndsOnTheStoredValue) {
    zorv::redis::testing::PrivateCluster cluster;
    const std::vector<ConnectionOptions> nodes = cluster.nodes();
    RedisWorld world(RedisKind::Cluster, nodes[0].host, static_cast<uint16_t>(nodes[0].port));
    auto [uri, writer] = world.NewCounter();
    ASSERT_TRUE(writer);
    const int slot = zorv::redis::detail::key_slot(uri.path());
    std::vector<std::shared_ptr<CounterDataPoint>> objects;
    std::vector<std::shared_ptr<SequenceListener>> listeners;
    auto join = [&] {
        objects.push_back(world.Get<int32_t>(uri));
        listeners.push_back(std::make_shared<SequenceListener>());
        SequenceListener::Subscribe(*objects.back(), listeners.back(), true);
    };
    join();
    world.Probe(uri);

    zorv::redis::testing::CommandLog log(nodes);
    std::optional<WritingThread> running;
    // Empty once the writer wrote `values` more; else why it did not.
    auto written = [&](int32_t values) {
        const int32_t before = writer->Stored();
        return running->WaitFor([&] { return writer->Stored() >= before + values; });
    };
    for (int move = 0; move < 4; ++move) {
        const size_t from = cluster.owner_of(slot);
        running.emplace(*writer);
        // Writes and a join meet ASK while the slot migrates, and MOVED after.
        cluster.move_slot(slot, from, (from + 1) % nodes.size(), [&] {
            EXPECT_EQ(written(50), "");
            join();
            EXPECT_EQ(written(50), "");
        });
        EXPECT_EQ(written(50), "");
        EXPECT_EQ(running->Stop(), "");
    }
    const int32_t last = writer->Stored();

    // The record's every write ran as one step (its script) with the announcement on its channel.
    const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(uri);
    size_t writes = 0;
    for (const auto& run : log.runs()) {
        const bool stores = std::any_of(run.commands.begin(), run.commands.end(), [&](const auto& command) {
            return command.size() > 1 && command[0] == "SET" && command[1] == uri.path();
        });
        if (!stores) continue;
        ++writes;
        const bool announces = std::any_of(run.commands.begin(), run.commands.end(), [&](const auto& command) {
            return command.size() > 1 && command[0] == "PUBLISH" && command[1] == channel;
        });
        EXPECT_TRUE(run.transaction && announces) << "a write split on node " << run.node;
    }
    EXPECT_GE(writes, static_cast<size_t>(last));
    for (size_t i = 0; i < listeners.size(); ++i) {
        EXPECT_TRUE(listeners[i]->WaitFor([&](const std::vector<Event>& events) {
            const std::vector<int32_t> values = ValuesOf(events);
            return !values.empty() && values.back() == last;
        }, 15s)) << "listener " << i << " did not end on the stored value " << last << ": "
                 << Describe(listeners[i]->Events());
        EXPECT_FALSE(listeners[i]->Overlapped());
    }
}

// A process whose subscriber cannot connect at start (its login refused): a listener that joins
// before the first connection, with and without the immediate answer, joins once the subscriber
// is up and gets every later value, once, in order; one that leaves before keeps nothing held.
void JoinBeforeTheFirstSubscriberConnection(RedisKind kind) {
    std::unique_ptr<zorv::redis::testing::PrivateServer> server;
    std::unique_ptr<zorv::redis::testing::PrivateCluster> cluster;
    std::vector<ConnectionOptions> nodes;
    if (kind == RedisKind::Single) {
        server = std::make_unique<zorv::redis::testing::PrivateServer>();
        nodes = {server->options()};
    } else {
        cluster = std::make_unique<zorv::redis::testing::PrivateCluster>();
        nodes = cluster->nodes();
    }
    auto set_login = [&](const char* state) {
        for (const auto& node : nodes)
            ASSERT_EQ(admin(node, {"ACL", "SETUSER", kJoinerUser, state, std::string(">") + kJoinerPassword, "~*", "&*",
                                   "+@all"})
                          .text,
                      "OK");
    };
    set_login("off");
    // The store's provider logs in; the publish/subscribe provider (its own, on the same server)
    // cannot until the login is switched on.
    RedisWorld world(kind, nodes[0].host, static_cast<uint16_t>(nodes[0].port), {},
                     PubSubAt{kind, nodes[0].host, static_cast<uint16_t>(nodes[0].port),
                              [](VimoDbConfiguration& settings) {
                                  settings.db_user = kJoinerUser;
                                  settings.db_password = kJoinerPassword;
                              }});
    auto [uri, writer] = world.NewCounter();
    ASSERT_TRUE(writer);
    std::vector<std::shared_ptr<CounterDataPoint>> objects;
    std::vector<std::shared_ptr<SequenceListener>> listeners;
    for (const bool answer : {true, false}) {
        objects.push_back(world.Get<int32_t>(uri));
        listeners.push_back(std::make_shared<SequenceListener>());
        SequenceListener::Subscribe(*objects.back(), listeners.back(), answer);
    }
    // One leaves before the subscriber is up: the join's barrier, still pending, holds nothing of it.
    auto leaving_object = world.Get<int32_t>(uri);
    auto leaving = std::make_shared<SequenceListener>();
    SequenceListener::Subscribe(*leaving_object, leaving, false);
    writer->WriteNext();
    leaving_object->Unsubscribe(leaving);
    EXPECT_EQ(leaving.use_count(), 1) << "the library still holds a listener that left";

    set_login("on");
    world.Probe(uri);  // the subscriber is up and the channel live
    // Value 1, written while it was not, comes with the catch-up once it is (a later value
    // arriving first would make the catch-up skip it: values may collapse after a loss).
    EXPECT_TRUE(listeners[0]->WaitForValue(1)) << Describe(listeners[0]->Events());
    EXPECT_TRUE(listeners[1]->WaitForValue(1)) << Describe(listeners[1]->Events());
    int32_t last = 0;
    for (int i = 0; i < 5; ++i) last = writer->WriteNext();
    EXPECT_TRUE(listeners[0]->WaitForValue(last)) << Describe(listeners[0]->Events());
    EXPECT_TRUE(listeners[1]->WaitForValue(last)) << Describe(listeners[1]->Events());
    listeners[1]->WaitForMore(listeners[1]->Events().size(), 500ms);  // nothing more: no repeat
    // The answer (0), then 1 (written before the subscriber was up: handed by the catch-up), then
    // every later value once.
    EXPECT_EQ(ValuesOf(listeners[0]->Events()), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}))
        << Describe(listeners[0]->Events());
    EXPECT_EQ(ValuesOf(listeners[1]->Events()), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}))
        << Describe(listeners[1]->Events());
    EXPECT_TRUE(leaving->Events().empty()) << Describe(leaving->Events());
}

TEST(SubscriberNotUpTest, AJoinBeforeTheFirstConnectionEndsOnceItIsUp) {
    JoinBeforeTheFirstSubscriberConnection(RedisKind::Single);
}

TEST(SubscriberNotUpTest, AJoinBeforeTheFirstConnectionEndsOnceItIsUpOnACluster) {
    JoinBeforeTheFirstSubscriberConnection(RedisKind::Cluster);
}

INSTANTIATE_TEST_SUITE_P(Setups, JoinFailureTest,
                         ::testing::Values(Setup{RedisKind::Single, false}, Setup{RedisKind::Cluster, false},
                                           Setup{RedisKind::Single, true}),
                         SetupName);

}  // namespace
}  // namespace zorv::vimo::testing
