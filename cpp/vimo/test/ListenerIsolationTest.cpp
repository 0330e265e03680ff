// A listener that raises keeps no other listener from its news: for every kind of call a data
// point or a directory makes (value, notification, stale notice, deletion, metadata modified and
// replaced, catch-up, directory created and deleted), a good listener between two raising ones is
// called, the raising ones are called too, and each one's first raise is logged once at WARN naming
// the data point, the callback and the text; later raises are counted and summarised. Over the in-memory provider, whose deliveries run on the
// calling thread through the same routing as the Redis provider's subscription thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestServers.h"
#include "meta/MdVimoNumber.h"
#include "provider/qevVimoDirectoryTreeProvider.h"
#include "support/DrivenListenerClock.h"
#include "support/InMemoryDataPointWorld.h"

namespace zorv::vimo::testing {
namespace {

namespace meta = zorv::config::classes::meta;
using zorv::log::testing::LogCapture;

// Records every call by its callback's name; a raising one then raises with that name.
class CallRecorder {
public:
    Inbox<std::string> calls;
    bool raises = false;  // set before it is subscribed

protected:
    void Called(const std::string& callback) {
        calls.Put(callback);
        if (raises) throw std::runtime_error("listener broke in " + callback);
    }
};

class DataPointListener : public QevVimoDpSubscription<double>, public CallRecorder {
public:
    DataPointListener() : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>>, Uri) override { Called("NewValue"); }
    void ValueChanged(Uri) override { Called("ValueChanged"); }
    void ValueStale(Uri) override { Called("ValueStale"); }
    void DpRemoved(Uri) override { Called("DpRemoved"); }
    void MetadataModified(std::string) override { Called("MetadataModified"); }
    void MetadataChanged(Uri, std::string) override { Called("MetadataChanged"); }
};

class DirectoryListener : public QevVimoDirectoryTreeProviderListener, public CallRecorder {
public:
    void OnCreated(const Uri&) override { Called("OnCreated"); }
    void OnDeleted(const Uri&) override { Called("OnDeleted"); }
};

// Three listeners in the address order in which a data point walks them; the first and the last
// raise, so the good one has a raising one before and after it.
template <class Listener>
std::vector<std::shared_ptr<Listener>> RaisingGoodRaising() {
    std::vector<std::shared_ptr<Listener>> listeners;
    for (int i = 0; i < 3; ++i) listeners.push_back(std::make_shared<Listener>());
    std::sort(listeners.begin(), listeners.end());
    listeners.front()->raises = listeners.back()->raises = true;
    return listeners;
}

class ListenerIsolationTest : public ::testing::Test {
protected:
    std::shared_ptr<QevVimoDataPoint<double>> NewDataPoint(int64_t max_age = 0, bool notification_only = false) {
        auto metadata = std::make_shared<meta::MdVimoNumber<double>>();
        metadata->setInstanceName(MetadataName());
        if (max_age > 0) metadata->set_maxAge(max_age);
        uri = InMemoryDataPointWorld::NewUri("isolated");
        return world.Create<double>(uri, metadata, "", notification_only);
    }
    static std::string MetadataName() { return "ListenerIsolation"; }

    // Every listener is called with `callback`, and each raising one's failure is logged once.
    template <class Listener>
    void ExpectEveryoneCalled(const std::vector<std::shared_ptr<Listener>>& listeners, const std::string& callback,
                              const LogCapture& capture) {
        for (size_t i = 0; i < listeners.size(); ++i)
            EXPECT_EQ(listeners[i]->calls.Take(std::chrono::seconds(20)), callback) << "listener " << i;
        const std::string line =
            "Listener " + callback + " for data point uri:" + uri.string() + " failed. What: listener broke in " + callback;
        // A raising listener is logged after it recorded its call, maybe on another thread.
        const auto logged = [&] { return capture.Count(log4cplus::WARN_LOG_LEVEL, line); };
        zorv::redis::testing::wait_until(std::chrono::seconds(20), [&] { return logged() >= 2; });
        EXPECT_EQ(logged(), 2u) << line;
    }

    InMemoryDataPointWorld world;
    Uri uri;
    LogCapture data_point_log{"QevVimoDataPoint"};
    LogCapture directory_log{"DirectoryTreeSubscriptionManager"};
};

TEST_F(ListenerIsolationTest, EveryDataPointListenerHearsOfEachChange) {
    using World = InMemoryDataPointWorld;
    struct Case {
        const char* name;
        const char* callback;
        bool notification_only;
        std::function<void(World&, const Uri&)> change;
    };
    const Case cases[] = {
        {"value", "NewValue", false, [](World& world, const Uri& uri) { world.Get<double>(uri)->WriteValue(2.5, 2, false); }},
        {"value changed", "ValueChanged", true,
         [](World& world, const Uri& uri) { world.Get<double>(uri)->WriteValue(3.5, 3, false); }},
        {"removed", "DpRemoved", false, [](World& world, const Uri& uri) { world.in_memory->DeleteDataPoint(uri); }},
        {"metadata modified", "MetadataModified", false,
         [](World& world, const Uri&) { world.in_memory->MessageCallback("METADATA_UPDATE", "1 " + MetadataName()); }},
        {"metadata changed", "MetadataChanged", false,
         [](World& world, const Uri& uri) {
             world.in_memory->MessageCallback("METADATA_UPDATE", "1 Another " + uri.string());
         }},
        // A value the listeners were not told of (written without announcement), handed over
        // after messages were lost.
        {"catch-up", "NewValue", false,
         [](World& world, const Uri& uri) {
             world.Get<double>(uri)->WriteValue(4.5, 4, true);
             world.in_memory->MessagesLost();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto data_point = NewDataPoint(0, c.notification_only);
        ASSERT_NE(data_point, nullptr);
        const auto listeners = RaisingGoodRaising<DataPointListener>();
        for (const auto& listener : listeners) data_point->Subscribe(listener, false);
        c.change(world, uri);
        ExpectEveryoneCalled(listeners, c.callback, data_point_log);
    }
}

// Raising listeners neither lose the stale time of a value nor keep the stale notice from the others.
TEST_F(ListenerIsolationTest, EveryListenerHearsThatTheValueWentStale) {
    auto data_point = NewDataPoint(1);
    ASSERT_NE(data_point, nullptr);
    const auto listeners = RaisingGoodRaising<DataPointListener>();
    for (const auto& listener : listeners) data_point->Subscribe(listener, false);
    world.Get<double>(uri)->WriteValue(5.5, QevVimoUtil::Now(), false);
    ExpectEveryoneCalled(listeners, "NewValue", data_point_log);
    ExpectEveryoneCalled(listeners, "ValueStale", data_point_log);
}

// A listener that raises on every value is logged in full once; its later raises are counted and
// summarised at most once per report interval, with the count and the last text. Each listener
// object is told apart from the others, also from a destroyed one whose address it got.
TEST_F(ListenerIsolationTest, RepeatedRaisesOfAListenerAreSummarised) {
    class RaisingOnValue : public DataPointListener {
    public:
        void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri) override {
            throw std::runtime_error("broke at " + std::to_string(static_cast<int>(value->GetValue())));
        }
    };
    struct RestoreInterval {
        ~RestoreInterval() { ListenerCall::SetReportInterval(previous); }
        std::chrono::nanoseconds previous = ListenerCall::SetReportInterval(std::chrono::hours(1));
    } restore_interval;
    auto data_point = NewDataPoint();
    ASSERT_NE(data_point, nullptr);
    // Made with new, so that its memory is freed with it and may hold the next listener.
    std::shared_ptr<RaisingOnValue> first(new RaisingOnValue), second(new RaisingOnValue);
    data_point->Subscribe(first, false);
    data_point->Subscribe(second, false);
    auto writer = world.Get<double>(uri);
    auto write = [&](int value) { writer->WriteValue(value, value, false); };
    const auto full = [&](int value) {
        return "Listener NewValue for data point uri:" + uri.string() + " failed. What: broke at " + std::to_string(value);
    };
    const auto summary = [&](int count, int value) {
        return "Listener NewValue for data point uri:" + uri.string() + " failed " + std::to_string(count) +
               " more times since the last report. Last what: broke at " + std::to_string(value);
    };
    const auto warnings = [&] { return data_point_log.Messages(log4cplus::WARN_LOG_LEVEL).size(); };

    // In-memory deliveries run on this thread: each write's raises are logged when it returns.
    for (int value = 1; value <= 5; ++value) write(value);
    EXPECT_EQ(data_point_log.Count(log4cplus::WARN_LOG_LEVEL, full(1)), 2u);  // once per listener
    EXPECT_EQ(warnings(), 2u);

    // A raise after a whole interval without one (an empty interval here) is logged in full again,
    // after the summaries of the 4 counted before it (the first raise's sweep brings the other's).
    ListenerCall::SetReportInterval(std::chrono::nanoseconds(0));
    write(6);
    EXPECT_EQ(data_point_log.Messages(log4cplus::WARN_LOG_LEVEL),
              (std::vector<std::string>{full(1), full(1), summary(4, 5), summary(4, 5), full(6), full(6)}));
    write(7);
    EXPECT_EQ(data_point_log.Count(log4cplus::WARN_LOG_LEVEL, full(7)), 2u);
    EXPECT_EQ(warnings(), 8u);

    // A new listener, maybe at the address of a destroyed one that raised within the interval,
    // is logged in full at once.
    ListenerCall::SetReportInterval(std::chrono::hours(1));
    write(8);
    data_point->Unsubscribe(first);
    first.reset();
    std::shared_ptr<RaisingOnValue> replacement(new RaisingOnValue);
    data_point->Subscribe(replacement, false);
    data_point_log.Clear();
    write(9);
    EXPECT_EQ(data_point_log.Count(log4cplus::WARN_LOG_LEVEL, full(9)), 1u);  // the new one; `second` is counted
    EXPECT_EQ(warnings(), 1u);

    // A listener that raises no more is summarised all the same once its interval passed (the
    // subscription threads look after every message and idle wait), once.
    ListenerCall::SetReportInterval(std::chrono::nanoseconds(0));
    ListenerCall::LogDueSummaries();
    EXPECT_EQ(data_point_log.Count(log4cplus::WARN_LOG_LEVEL, summary(1, 9)), 1u);
    EXPECT_EQ(warnings(), 2u);
    ListenerCall::LogDueSummaries();
    EXPECT_EQ(warnings(), 2u);
}

// Two listeners that raise on every value, more often than the report interval, while the
// subscription thread's sweep runs between the values: each is logged in full once, then only
// summarised, at most once per interval, and its summaries count every later raise. The test moves
// the clock itself, so a writer held up for almost a whole interval between two values is a case of
// its own instead of a chance of a busy machine.
TEST_F(ListenerIsolationTest, AListenerThatKeepsRaisingIsLoggedInFullOnce) {
    class NamedRaising : public DataPointListener {
    public:
        explicit NamedRaising(std::string name) : name(std::move(name)) {}
        void NewValue(std::shared_ptr<QevVimoDpValue<double>>, Uri) override {
            throw std::runtime_error(name + " broke");
        }
        const std::string name;
    };
    using Clock = DrivenListenerClock::Clock;
    const Clock::duration interval = std::chrono::seconds(10);
    struct RestoreInterval {
        ~RestoreInterval() { ListenerCall::SetReportInterval(previous); }
        std::chrono::nanoseconds previous;
    } restore_interval{ListenerCall::SetReportInterval(interval)};
    DrivenListenerClock clock;
    const int writes = 24;
    const struct {
        const char* name;
        Clock::duration between_values;
    } cases[] = {
        {"a quarter interval between values", interval / 4},
        {"a writer held up for almost an interval", interval - Clock::duration(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerCall::SetReportInterval(interval);
        data_point_log.Clear();
        auto data_point = NewDataPoint();
        ASSERT_NE(data_point, nullptr);
        const std::vector<std::shared_ptr<NamedRaising>> listeners{std::make_shared<NamedRaising>("first"),
                                                                  std::make_shared<NamedRaising>("second")};
        for (const auto& listener : listeners) data_point->Subscribe(listener, false);
        auto writer = world.Get<double>(uri);

        const std::string prefix = "Listener NewValue for data point uri:" + uri.string() + " failed";
        // The count of a summary line of `listener`; 0 for any other line.
        const auto summarised = [&](const NamedRaising& listener, const std::string& message) -> uint64_t {
            if (message.rfind(prefix + " ", 0) != 0) return 0;
            const uint64_t count = std::strtoull(message.c_str() + prefix.size() + 1, nullptr, 10);
            const bool matches = message == prefix + " " + std::to_string(count) +
                                                " more times since the last report. Last what: " + listener.name +
                                                " broke";
            return matches ? count : 0;
        };

        // The clock's time at which each line was logged. In-memory deliveries run on this thread,
        // so each write's lines are there when it returns.
        std::vector<Clock::time_point> logged_at;
        for (int value = 1; value <= writes; ++value) {
            if (value > 1) clock.Advance(c.between_values);
            writer->WriteValue(1.0, value, false);
            ListenerCall::LogDueSummaries();
            logged_at.resize(data_point_log.Messages(log4cplus::WARN_LOG_LEVEL).size(), DrivenListenerClock::Now());
        }
        const size_t during = logged_at.size();
        // The rest of the count, reported once the interval is over.
        ListenerCall::SetReportInterval(std::chrono::nanoseconds(0));
        ListenerCall::LogDueSummaries();
        const auto messages = data_point_log.Messages(log4cplus::WARN_LOG_LEVEL);

        for (const auto& listener : listeners) {
            SCOPED_TRACE(listener->name);
            size_t full = 0;
            uint64_t counted = 0;
            std::vector<Clock::time_point> summary_times;
            for (size_t i = 0; i < messages.size(); ++i) {
                if (messages[i] == prefix + ". What: " + listener->name + " broke") ++full;
                if (const uint64_t count = summarised(*listener, messages[i])) {
                    counted += count;
                    if (i < during) summary_times.push_back(logged_at[i]);
                }
            }
            EXPECT_EQ(full, 1u);
            EXPECT_GE(summary_times.size(), 1u);
            for (size_t i = 1; i < summary_times.size(); ++i)
                EXPECT_GE(summary_times[i] - summary_times[i - 1], interval) << "summary " << i;
            EXPECT_EQ(counted + full, static_cast<uint64_t>(writes));
        }
    }
}

TEST_F(ListenerIsolationTest, EveryDirectoryListenerHearsOfCreationAndDeletion) {
    auto directory = std::make_shared<impl::QevVimoDirectoryTreeProvider>();
    // A directory keeps its listeners in no particular order: two raising ones make sure that one
    // of them comes before another listener.
    const auto listeners = RaisingGoodRaising<DirectoryListener>();
    for (const auto& listener : listeners) directory->Subscribe(listener);
    uri = InMemoryDataPointWorld::NewUri("listed");
    world.in_memory->MessageCallback("CREATED_DPS", "1 " + uri.string());
    ExpectEveryoneCalled(listeners, "OnCreated", directory_log);
    EXPECT_EQ(directory->GetDatapointsUris({uri}).size(), 1u);
    world.in_memory->MessageCallback("DELETED_DPS", "2 " + uri.string());
    ExpectEveryoneCalled(listeners, "OnDeleted", directory_log);
    EXPECT_TRUE(directory->GetDatapointsUris({uri}).empty());
}

}  // namespace
}  // namespace zorv::vimo::testing
