// The in-memory provider, alone and as the regular and publish/subscribe provider of data points:
// values shared and updated in place, entries keyed by the exact URI text, delivery of published
// messages and deletions on the calling thread, translation of configuration failures, and
// listeners that use the provider from inside their callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <thread>

#include "LogCapture.h"
#include "config/QevConfigClientTestHook.h"
#include "meta/MdVimoNumber.h"
#include "support/InMemoryDataPointWorld.h"
#include "support/WhatOf.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;
using zorv::vimo::testing::InMemoryDataPointWorld;
using zorv::vimo::testing::TemporaryConfigStore;
using zorv::vimo::testing::WhatOf;
namespace meta = zorv::config::classes::meta;

namespace {

// The one text expected wherever an entry is missing: on read, write, deletion and the fetch of a
// data point object.
std::string Undefined(const Uri& uri) { return "The data point " + uri.string() + " with this name does not exist."; }

// Builds the definition in memory only; nothing here puts it into the configuration store.
template <class T>
std::shared_ptr<meta::MdVimo<T>> Metadata(const std::string& name) {
    auto metadata = std::make_shared<meta::MdVimo<T>>();
    metadata->setInstanceName(name);
    return metadata;
}

// Records what a provider delivers, and on which thread.
class ProviderListener : public QevVimoDataPointProviderListener {
public:
    // Throws before it records anything, so a failing listener keeps empty lists and shows up only
    // through the provider's error output.
    void OnMessage(const std::string& channel, std::string_view message) override {
        if (throws) throw std::runtime_error("bad");
        messages.push_back(channel + " " + std::string(message));
        threads.push_back(std::this_thread::get_id());
    }
    // Records before it throws, the reverse of OnMessage. A test can thus prove that a failing
    // listener was still told of the deletion.
    void OnDeleted(const Uri& uri) override {
        deleted.push_back(uri.string());
        if (throws) throw std::runtime_error("bad");
    }
    bool throws = false;
    std::vector<std::string> messages;
    // Runs parallel to messages: the entry at an index is the thread that delivered the message at
    // the same index.
    std::vector<std::thread::id> threads;
    std::vector<std::string> deleted;
};

// A data point listener that keeps copies of what it was told (the value objects it receives are
// the stored ones, which later writes change) and runs an optional action on each call.
template <class T>
class RecordingListener : public QevVimoDpSubscription<T> {
public:
    // The state of one delivery, copied out during the call, with the thread that made it.
    struct Seen {
        T value;
        QevVimoDpQuality quality;
        int64_t timestamp;
        std::thread::id thread;
    };
    explicit RecordingListener(QevBasicDataType type) : QevVimoDpSubscription<T>(type) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<T>> value, Uri uri) override {
        // Recorded before the action runs, because the action may write or subscribe and so cause
        // further deliveries before this call returns.
        values.push_back({value->GetValue(), value->GetQuality(), value->GetTimestamp(), std::this_thread::get_id()});
        // The action is optional, and calling an empty std::function would throw
        // std::bad_function_call.
        if (on_value) on_value(value->GetValue());
    }
    void DpRemoved(Uri uri) override {
        removed.push_back(uri.string());
        if (on_removed) on_removed(uri);
    }
    void ValueStale(Uri) override {}
    std::vector<Seen> values;
    std::vector<std::string> removed;
    std::function<void(const T&)> on_value;
    std::function<void(const Uri&)> on_removed;
};

// Runs `body` on a thread of its own. A body still running after the limit has deadlocked, which
// would hang the whole program: that is reported and the program ends.
void FinishesWithin(std::chrono::seconds limit, const std::function<void()>& body) {
    // Shared ownership lets the detached thread keep the task alive by itself, whatever becomes of
    // this function's copy.
    auto task = std::make_shared<std::packaged_task<void()>>(body);
    std::future<void> done = task->get_future();
    // Detached, because joining a deadlocked thread would block for good, and so would the
    // destructor of a future made by std::async.
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock: the operation did not finish within " << limit.count() << " s";
        // Ends the process without running destructors. Returning instead would destroy the
        // caller's locals while the body, which captures them by reference, may still be using
        // them.
        std::_Exit(1);
    }
    // Rethrows on the test's own thread whatever exception the body ended with; without it such an
    // exception would be lost in the future.
    done.get();
}

class InMemoryProviderTest : public ::testing::Test {
protected:
    InMemoryDataPointWorld world;
    // A reference to the world's own pointer, not a second owner. It must stay declared after
    // world, since members are initialised in the order of their declaration.
    std::shared_ptr<test::QevVimoInMemoryDataPointProvider>& provider = world.in_memory;
};

TEST_F(InMemoryProviderTest, StoredValueIsSharedAndUpdatedInPlace) {
    const Uri uri = InMemoryDataPointWorld::NewUri("shared");
    world.Create<double>(uri, Metadata<double>("InMemoryShared"));
    ReadPolicy five_attempts;
    five_attempts.read_attempt_num = 5;
    auto first = provider->ReadValue(uri, five_attempts);
    // Compares the pointers, not the values: both reads give the same object, whatever number of
    // attempts the policy asks for.
    EXPECT_EQ(provider->ReadValue(uri, ReadPolicy{}), first);

    const double value = 2.5;
    auto record = provider->WriteValue(uri, QevBasicDataType::DOUBLE, &value, sizeof(value), 77,
                                       QevVimoDpQuality::SUSPECT, QevVimoDataLocation::VALUE, "trace",
                                       ExpirePolicy{true, true, 1, 1}, RecordWrite::kUpdate);
    ASSERT_NE(record, nullptr);
    // The encoded record starts at the buffer's current position, not necessarily at its first
    // byte, so both the start and the length are taken relative to that position.
    auto decoded = QevVimoSerializationUtil::DeserializeDp(record->getBuffer() + record->getPosition(),
                                                           record->getRemaining());
    EXPECT_EQ(boost::get<double>(decoded.deserialized_value), 2.5);
    // The object was read before the write and is not read again. That it now shows 2.5, stamp 77
    // and SUSPECT proves that the write changed the stored object itself.
    auto typed = std::dynamic_pointer_cast<QevVimoDpValue<double>>(first);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->GetValue(), 2.5);
    EXPECT_EQ(typed->GetTimestamp(), 77);
    EXPECT_EQ(typed->GetQuality(), QevVimoDpQuality::SUSPECT);
    EXPECT_EQ(typed->GetTrace(), "trace");

    // A record of another type is refused as the Redis provider refuses it (the data point was
    // made again with another type) and leaves the value alone; the variant without quality
    // writes OK.
    const int32_t other = 4;
    try {
        provider->WriteValue(uri, QevBasicDataType::INT32, &other, sizeof(other), 78, QevVimoDataLocation::VALUE, "",
                             ExpirePolicy{});
        ADD_FAILURE() << "a record of another type was taken";
    } catch (const QevVimoInvalidTypeException& e) {
        EXPECT_STREQ(e.what(), ("Data point " + uri.string() + " holds a value of type DOUBLE, not INT32").c_str());
    }
    // The refused record carried the value 4 and stamp 78; neither reached the stored object, so
    // the type is checked before anything is changed.
    EXPECT_EQ(typed->GetValue(), 2.5);
    EXPECT_EQ(typed->GetTimestamp(), 77);
    provider->WriteValue(uri, QevBasicDataType::DOUBLE, &value, sizeof(value), 79, QevVimoDataLocation::VALUE, "",
                         ExpirePolicy{});
    // The write before last left SUSPECT, so OK here comes from the overload without a quality
    // argument and is not simply the old state.
    EXPECT_EQ(typed->GetQuality(), QevVimoDpQuality::OK);

    // No value: nothing happens, even for a URI never created.
    const Uri unknown("qev.vimo:///never/created");
    EXPECT_EQ(provider->WriteValue(unknown, QevBasicDataType::DOUBLE, nullptr, 0, 1, QevVimoDpQuality::OK,
                                   QevVimoDataLocation::VALUE, "", ExpirePolicy{}, RecordWrite::kUpdate),
              nullptr);
    // The same URI with a real value does fail. The null result above therefore means that a
    // missing value is noticed before the entry is looked up.
    EXPECT_EQ(WhatOf([&] {
                  provider->WriteValue(unknown, QevBasicDataType::DOUBLE, &value, sizeof(value), 1,
                                       QevVimoDpQuality::OK, QevVimoDataLocation::VALUE, "", ExpirePolicy{},
                                       RecordWrite::kUpdate);
              }),
              Undefined(unknown));
}

TEST_F(InMemoryProviderTest, EntriesAreKeyedByTheExactUriText) {
    std::shared_ptr<zorv::config::QevDataPointMetadataBase> definition = Metadata<int32_t>("InMemoryKeys");
    // An empty pointer in place of the configuration node's data: these entries are created
    // directly in the provider, without the world's help.
    QevVimoDataPointProvider::DataPointInfoPtr no_node;
    const Uri lower("qev.vimo:///keys/dp");
    // Differs from the other URI only in letter case. If keys were folded to lower case, creating
    // this one would fail with "already exists".
    const Uri upper("qev.vimo:///Keys/DP");
    auto created = provider->CreateDataPoint(lower, definition, no_node);
    // The caller names no type here; the int32_t data point follows from the definition alone.
    ASSERT_NE(std::dynamic_pointer_cast<QevVimoDataPoint<int32_t>>(created), nullptr);
    provider->CreateDataPoint(upper, definition, no_node);
    EXPECT_EQ(WhatOf([&] { provider->CreateDataPoint(lower, definition, no_node); }),
              "The Data point qev.vimo:///keys/dp already exists.");
    auto stored = provider->ReadValue(lower, ReadPolicy{});
    EXPECT_EQ(stored->GetType(), QevBasicDataType::INT32);
    // Stamp 0 marks a value that was created but not yet written.
    EXPECT_EQ(stored->GetTimestamp(), 0);
    EXPECT_NE(provider->ReadValue(upper, ReadPolicy{}), stored);

    provider->ClearAll();
    EXPECT_EQ(WhatOf([&] { provider->ReadValue(lower, ReadPolicy{}); }), Undefined(lower));
    EXPECT_EQ(WhatOf([&] { provider->DeleteDataPoint(upper); }), Undefined(upper));

    // Not owned by a shared pointer: no data point object can hold it.
    test::QevVimoInMemoryDataPointProvider unowned(nullptr);
    EXPECT_THROW(unowned.CreateDataPoint(lower, definition, no_node), std::bad_weak_ptr);
}

TEST_F(InMemoryProviderTest, UnsupportedOperations) {
    const Uri uri("qev.vimo:///any");
    // Each call is wrapped in a lambda so that one loop can check them all for the same text. The
    // arguments are mere fillers, since the calls fail whatever they are given.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { provider->ReadValueRaw(uri, "k", 0, ReadPolicy{}); },
             [&] { provider->WriteValueRaw(uri, "k", "x", 1, 0, ExpirePolicy{}); },
             [&] { provider->DeleteValueRaw(uri, "k", 0, 0); },
             [&] {
                 provider->WriteValueDataLocationKey(uri, "k", 1, QevVimoDpQuality::OK, QevBasicDataType::DOUBLE,
                                                     QevVimoDataLocation::REMOTEFS, "", 0, RecordWrite::kUpdate);
             },
             [&] { provider->Expire(uri, ExpirePolicy{}, false); }})
        EXPECT_EQ(WhatOf(call), "Not implemented");
    // For these two only the exception type is checked, not the text.
    EXPECT_THROW(provider->DeleteOld(uri), QevVimoIllegalOperationException);
    EXPECT_THROW(provider->Unlock(uri, "id"), QevVimoIllegalOperationException);
}

TEST_F(InMemoryProviderTest, GetDataPointNeedsEntryAndConfigurationNode) {
    using zorv::config::testing::InjectedFailure;
    using zorv::config::testing::InjectFailure;
    const Uri uri = InMemoryDataPointWorld::NewUri("fetched");
    auto metadata = Metadata<double>("InMemoryFetched");
    world.Create<double>(uri, metadata);
    auto fetched = world.Get<double>(uri);
    ASSERT_NE(fetched, nullptr);
    EXPECT_EQ(fetched->GetType(), QevBasicDataType::DOUBLE);

    // Fetching a data point first needs its configuration node and then the metadata. A failure is
    // injected into each of the two retrievals in turn, and both must come out with the same
    // prefix before the client's own text.
    InjectFailure(InjectedFailure::ConfigException, "store broken", 1, "RetrieveConfig");
    EXPECT_EQ(WhatOf([&] { world.Get<double>(uri); }), "Unexpected config exception occurred: store broken");
    InjectFailure(InjectedFailure::ConfigException, "no metadata", 1, "RetrieveMetadata");
    EXPECT_EQ(WhatOf([&] { world.Get<double>(uri); }), "Unexpected config exception occurred: no metadata");
    // A timeout is kept apart from other configuration failures: it has its own exception type and
    // a fixed text, in which the injected "slow" does not appear.
    InjectFailure(InjectedFailure::Timeout, "slow", 1, "RetrieveConfig");
    EXPECT_THROW(
        {
            try {
                world.Get<double>(uri);
            } catch (const QevVimoTimeoutException& e) {
                EXPECT_STREQ(e.what(), "Timeout while trying to connect to config server and retrieving meta data. "
                                       "Check the config service settings");
                // The text is checked here and the type by the surrounding EXPECT_THROW, which
                // would report a failure if the exception were not passed on.
                throw;
            }
        },
        QevVimoTimeoutException);

    // A configured data point without entry, and an entry without configuration node.
    const Uri configured = InMemoryDataPointWorld::NewUri("configured");
    // Writes only the node, so the provider has no entry for this URI. The deletion below makes
    // the opposite case: the entry stays and the node goes. Both must give the same "does not
    // exist" text.
    TemporaryConfigStore::SaveDataPointNode(configured, metadata->getInstanceName());
    EXPECT_EQ(WhatOf([&] { world.Get<double>(configured); }), Undefined(configured));
    zorv::config::QevConfigClient::DeleteConfig(TemporaryConfigStore::ConfigUri(uri), -1);
    EXPECT_EQ(WhatOf([&] { world.Get<double>(uri); }), Undefined(uri));

    test::QevVimoInMemoryDataPointProvider unowned(nullptr);
    // This provider has no entry for the URI either, yet the expected error is the missing owner:
    // the provider obtains its own shared pointer before it reports a missing entry.
    EXPECT_THROW(unowned.GetDataPoint(configured, ReadPolicy{}), std::bad_weak_ptr);
}

TEST_F(InMemoryProviderTest, PublishReachesEveryListenerOnTheCallingThread) {
    auto first = std::make_shared<ProviderListener>();
    auto second = std::make_shared<ProviderListener>();
    auto failing = std::make_shared<ProviderListener>();
    failing->throws = true;
    // The listeners subscribe under URIs that match none of the channels published below. Delivery
    // does not filter by URI; that is left to whoever receives the message.
    provider->Subscribe(Uri("qev.vimo:///one"), first);
    provider->Subscribe(Uri("qev.vimo:///two"), second);
    provider->Subscribe(Uri("qev.vimo:///two"), failing);
    ::testing::internal::CaptureStderr();
    // Of the four channels only CREATED_DPS and the data point channel "/three" reach the
    // listeners. DELETED_DPS and METADATA_UPDATE are accepted but passed on to nobody, as the
    // two-element lists below show.
    provider->Publish("CREATED_DPS", "created");
    provider->Publish("/three", "value");
    provider->Publish("DELETED_DPS", "deleted");
    provider->Publish("METADATA_UPDATE", "metadata");
    // One line for each delivered message, in publishing order. The texts differ: the first
    // belongs to CREATED_DPS, the second, with "dp", to the data point channel.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Informing subscriber OnMessage failed: bad\nInforming subscriber OnMessage dp failed: bad\n");
    for (const auto& listener : {first, second}) {
        EXPECT_EQ(listener->messages, (std::vector<std::string>{"CREATED_DPS created", "/three value"}));
        // Two deliveries, both on the publishing thread, so Publish returns only after the
        // listeners have run.
        EXPECT_EQ(listener->threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
    }
}

TEST_F(InMemoryProviderTest, DeletionTellsEveryListenerAndRemovesTheNode) {
    const Uri gone = InMemoryDataPointWorld::NewUri("gone");
    const Uri other = InMemoryDataPointWorld::NewUri("other");
    world.Create<double>(gone, Metadata<double>("InMemoryGone"));
    world.Create<double>(other, Metadata<double>("InMemoryGone"));
    auto of_gone = std::make_shared<ProviderListener>();
    auto of_other = std::make_shared<ProviderListener>();
    provider->Subscribe(gone, of_gone);
    provider->Subscribe(other, of_other);

    provider->DeleteDataPoint(gone);
    // The listener subscribed under the other URI hears of this deletion too, so a listener has to
    // compare the URI it is given.
    for (const auto& listener : {of_gone, of_other}) EXPECT_EQ(listener->deleted, std::vector<std::string>{gone.string()});
    EXPECT_EQ(WhatOf([&] { provider->ReadValue(gone, ReadPolicy{}); }), Undefined(gone));
    // The deletion covers both halves of a data point, the provider's entry and the node in the
    // configuration store.
    EXPECT_THROW(QevVimoUtil::RetrieveConfiguration(gone, world.logger), QevVimoUndefinedMetadataException);
    EXPECT_EQ(WhatOf([&] { provider->DeleteDataPoint(gone); }), Undefined(gone));

    // A failing listener is logged and keeps no other listener from the news; the deletion stands.
    of_other->throws = true;
    zorv::log::testing::LogCapture capture("QevVimoInMemoryDataPointProvider");
    EXPECT_NO_THROW(provider->DeleteDataPoint(other));
    for (const auto& listener : {of_gone, of_other})
        EXPECT_EQ(listener->deleted, (std::vector<std::string>{gone.string(), other.string()}));
    EXPECT_EQ(capture.Count(log4cplus::WARN_LOG_LEVEL,
                            "Listener OnDeleted for data point uri:" + other.string() + " failed. What: bad"),
              1u);
    EXPECT_EQ(WhatOf([&] { provider->ReadValue(other, ReadPolicy{}); }), Undefined(other));
    EXPECT_THROW(QevVimoUtil::RetrieveConfiguration(other, world.logger), QevVimoUndefinedMetadataException);
}

// The main road of one value type: create, subscribe with the immediate value, write and be told
// on the writing thread, read through a second object, delete and be told.
template <class T>
void CheckMainRoad(InMemoryDataPointWorld& world, const T& value) {
    // The type's name is part of the instance name, so the runs for different types do not share
    // one definition.
    auto metadata = Metadata<T>("InMemoryRoad" + zorv::common::basicDataTypeToString(meta::MdVimo<T>().getType()));
    const Uri uri = InMemoryDataPointWorld::NewUri("road");
    auto data_point = world.Create<T>(uri, metadata);
    ASSERT_NE(data_point, nullptr);
    auto listener = std::make_shared<RecordingListener<T>>(metadata->getType());
    data_point->Subscribe(listener, true);
    // The immediate value arrives before Subscribe returns, so no waiting is needed. ASSERT guards
    // the index below.
    ASSERT_EQ(listener->values.size(), 1u);
    EXPECT_TRUE(listener->values[0].value == metadata->get_default_value());

    const int64_t timestamp = QevVimoUtil::Now();
    data_point->WriteValue(value, timestamp, QevVimoDpQuality::SUSPECT, false, nullptr, nullptr);
    ASSERT_EQ(listener->values.size(), 2u);
    EXPECT_TRUE(listener->values[1].value == value);
    EXPECT_EQ(listener->values[1].quality, QevVimoDpQuality::SUSPECT);
    EXPECT_EQ(listener->values[1].timestamp, timestamp);
    EXPECT_EQ(listener->values[1].thread, std::this_thread::get_id());

    auto read = world.Get<T>(uri)->ReadValue(false);
    EXPECT_TRUE(read->GetValue() == value);
    EXPECT_EQ(read->GetTimestamp(), timestamp);
    EXPECT_EQ(read->GetQuality(), QevVimoDpQuality::SUSPECT);
    EXPECT_EQ(read->GetDataLocation(), QevVimoDataLocation::VALUE);
    // With true, a read insists on good quality: the stored SUSPECT turns into an exception, while
    // the read with false above returned the value along with its quality.
    EXPECT_THROW(data_point->ReadValue(true), QevVimoDpQualityWithValueException<T>);

    // Without publishing the value is stored but nobody is told.
    data_point->WriteValue(metadata->get_default_value(), timestamp + 1, QevVimoDpQuality::OK, true, nullptr, nullptr);
    EXPECT_EQ(listener->values.size(), 2u);
    // This object was fetched before the last write and still shows the new stamp, so reading
    // through a data point also hands out the stored object.
    EXPECT_EQ(read->GetTimestamp(), timestamp + 1);

    world.in_memory->DeleteDataPoint(uri);
    EXPECT_EQ(listener->removed, std::vector<std::string>{uri.string()});
    EXPECT_THROW(world.Get<T>(uri), QevVimoDpUndefinedException);
}

TEST_F(InMemoryProviderTest, MainRoadOfSeveralTypes) {
    // The values are picked to expose a lossy path: -1/3 has no finite decimal form, the string
    // has a zero byte and needs its length of 4 given explicitly, 1e300 does not fit a float, and
    // an empty string sits between two others.
    CheckMainRoad<double>(world, -1.0 / 3.0);
    CheckMainRoad<int32_t>(world, -2000000000);
    CheckMainRoad<bool>(world, true);
    CheckMainRoad<std::string>(world, std::string("a\0b\xff", 4));
    CheckMainRoad<std::vector<double>>(world, {0.5, -2.25, 1e300});
    CheckMainRoad<std::vector<std::string>>(world, {"x", "", "yz"});
    CheckMainRoad<BinaryData>(world, BinaryData{0, 1, 255});
}

TEST_F(InMemoryProviderTest, ListenersMayUseTheProviderFromTheirCallbacks) {
    const Uri watched = InMemoryDataPointWorld::NewUri("watched");
    const Uri written = InMemoryDataPointWorld::NewUri("written");
    auto metadata = std::make_shared<meta::MdVimoNumber<double>>();
    metadata->setInstanceName("InMemoryReentrant");
    auto source = world.Create<double>(watched, metadata);
    auto target = world.Create<double>(written, metadata);
    auto of_target = std::make_shared<RecordingListener<double>>(QevBasicDataType::DOUBLE);
    target->Subscribe(of_target, false);

    // On each value of `watched`: write twice the value to `written`, and once subscribe a further
    // listener through a fresh object. On its deletion: create it again.
    auto late = std::make_shared<RecordingListener<double>>(QevBasicDataType::DOUBLE);
    // Both objects are declared outside the callbacks that fill them, so they outlive the call,
    // and their being set is what limits each callback to a single subscription or re-creation.
    std::shared_ptr<QevVimoDataPoint<double>> late_object;
    std::shared_ptr<QevVimoDataPoint<double>> recreated;
    auto of_source = std::make_shared<RecordingListener<double>>(QevBasicDataType::DOUBLE);
    // Runs inside the delivery of the write to `watched`, so it nests a second write, a fetch and
    // a subscription in the first one. For 3.0 it writes 6.0, then adds the late listener; for 4.0
    // it writes 8.0 only.
    of_source->on_value = [&](const double& value) {
        target->WriteValue(2 * value, QevVimoUtil::Now(), false);
        if (!late_object) {
            late_object = world.Get<double>(watched);
            late_object->Subscribe(late, false);
        }
    };
    of_source->on_removed = [&](const Uri& uri) {
        // Creating the same URI succeeds only if the entry is already gone when the listeners are
        // told; otherwise it would fail with "already exists".
        if (uri == watched && !recreated) recreated = world.Create<double>(watched, metadata);
    };
    source->Subscribe(of_source, false);

    zorv::log::testing::LogCapture capture("QevVimoDataPoint");
    // If the provider held a non-recursive lock while calling listeners, the nested calls would
    // block for good, hence the time limit.
    FinishesWithin(std::chrono::seconds(20), [&] {
        source->WriteValue(3.0, QevVimoUtil::Now(), false);
        source->WriteValue(4.0, QevVimoUtil::Now(), false);

        // A configuration change is handled on the publishing thread too (it reads and publishes).
        auto change = QevVimoSerializationUtil::SerializeChangeMessage(QevVimoPublishMessageType::CONFIG, 1);
        // The channel is the lower-cased path, while the provider's entries keep the exact
        // spelling of the URI.
        QevVimoUtil::PublishMessage(QevVimoUtil::UriToLowerCasePathAsString(watched),
                                    std::string_view(change->getBuffer(), change->getSize()), world.logger);

        provider->DeleteDataPoint(watched);
    });

    // The first write of the re-created data point (its default) reaches the old objects as well.
    const double initial = metadata->get_default_value();
    std::vector<double> doubled;
    for (const auto& seen : of_target->values) doubled.push_back(seen.value);
    EXPECT_EQ(doubled, (std::vector<double>{6.0, 8.0, 2 * initial}));
    std::vector<double> late_values;
    for (const auto& seen : late->values) late_values.push_back(seen.value);
    // The late listener joined during the delivery of 3.0 and is not given that value: a delivery
    // in progress does not reach listeners added by it. It gets 4.0 and then the default of the
    // re-created data point.
    EXPECT_EQ(late_values, (std::vector<double>{4.0, initial}));
    EXPECT_EQ(late->removed, std::vector<std::string>{watched.string()});
    // Both objects of `watched` handled the configuration change.
    EXPECT_EQ(capture.Count(log4cplus::TRACE_LOG_LEVEL, "CONFIG message for data point uri:" + watched.string()), 2u);
    EXPECT_TRUE(capture.Messages(log4cplus::WARN_LOG_LEVEL).empty());
    ASSERT_NE(recreated, nullptr);
    EXPECT_EQ(world.Get<double>(watched)->ReadValue(false)->GetValue(), initial);
}

}  // namespace

// Time stamps from the wire may lie anywhere in the 64-bit range, and "maxAge" may be huge: the
// staleness rule reads as with exact arithmetic (stale when stamp + maxAge is before now).
TEST_F(InMemoryProviderTest, StalenessOfTimeStampsAtTheEndsOfTheRange) {
    // Stamps count nanoseconds and maxAge counts seconds, so both the conversion and the sum can
    // overflow 64 bits. MAX plus one second, for example, would wrap to a negative number and
    // wrongly look stale.
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min(), MAX = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t timestamp;
        int64_t max_age;
        bool stale;
    };
    // In the last case the sum is -9223372036854775807 + 9223372036000000000 = -854775807 ns. That
    // is below zero and so before now, although the maxAge alone nearly fills the range.
    const Case cases[] = {
        {MIN, 1, true},           {MIN, MAX, false},  // MIN + MAX s is far in the future
        {MAX, 1, false},          {MAX - 1, MAX, false},
        {0, 1, true},             {QevVimoUtil::Now() + 3600000000000LL, 1, false},
        {MIN + 1, 9223372036, true},  // just short of now by exact arithmetic
    };
    // Counts stale notices under a mutex, since they may come from a thread other than the one
    // that waits for them.
    struct StaleListener : RecordingListener<double> {
        StaleListener() : RecordingListener<double>(QevBasicDataType::DOUBLE) {}
        void ValueStale(Uri) override {
            std::lock_guard<std::mutex> lock(mutex);
            ++stale;
            changed.notify_all();
        }
        std::mutex mutex;
        std::condition_variable changed;
        int stale = 0;
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stamp " << c.timestamp << ", maxAge " << c.max_age);
        auto metadata = std::make_shared<meta::MdVimoNumber<double>>();
        // Each case has its own maxAge, so each needs an instance name of its own. The index is
        // raised only two lines further down, which gives the name and the URI of a case the same
        // number.
        metadata->setInstanceName("InMemoryStaleEdge" + std::to_string(index));
        metadata->set_maxAge(c.max_age);
        auto data_point = world.Create<double>(InMemoryDataPointWorld::NewUri("edge" + std::to_string(index++)), metadata);
        // Written without publishing and before anyone subscribes, so the timer has only the
        // stored stamp to go by.
        data_point->WriteValue(2.5, c.timestamp, true);
        auto listener = std::make_shared<StaleListener>();
        data_point->Subscribe(listener, false);  // arms the stale timer with the stored stamp
        // The write gave no quality, so BAD is the staleness rule at work on reading; this check
        // does not depend on the listener having been told.
        EXPECT_EQ(data_point->ReadValue(false)->GetQuality(), c.stale ? QevVimoDpQuality::BAD : QevVimoDpQuality::OK);
        std::unique_lock<std::mutex> lock(listener->mutex);
        // The predicate also covers a notice that came before the wait began. 5000 ms is an upper
        // bound that ends with the notice, while a case that must stay silent spends its full 200
        // ms.
        const bool told = listener->changed.wait_for(lock, std::chrono::milliseconds(c.stale ? 5000 : 200),
                                                     [&] { return listener->stale > 0; });
        EXPECT_EQ(told, c.stale);
    }
}
