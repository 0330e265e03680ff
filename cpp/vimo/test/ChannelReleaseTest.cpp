// A process lets a data point's channel go once none of its listeners needs it, on one server,
// with the publish/subscribe server apart from the store, and on a cluster: data points subscribed
// and dropped three ways (the object let go, the listener unsubscribed, the data point deleted and
// its listener leaving from DpRemoved) leave the servers' channel counts where they were and hear
// nothing more; a listener that subscribes again right after a release, also from a callback, is
// joined exactly; a reconnection subscribes only the channels that still have listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "provider/qevVimoDirectoryTreeProvider.h"
#include "provider/qevVimoRedisClusterDataPointProvider.h"
#include "qevVimoFactory.h"
#include "support/DataPointWorld.h"
#include "support/UserModeFacade.h"
#include "ToolRunner.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;

enum class Servers { Single, Apart, Cluster };

std::vector<std::pair<std::string, uint16_t>> Addresses(const char* variable) {
    std::vector<std::pair<std::string, uint16_t>> addresses;
    const std::string list = RequireEnv(variable);
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        addresses.push_back(HostAndPort(list.substr(at, comma - at)));
        at = comma + 1;
    }
    return addresses;
}

// The store, the publish/subscribe provider (subscription started) and the servers it subscribes
// on (every node of a cluster: its subscriber is on one of them), registered for the facade.
class ServersWorld : public DataPointWorldBase {
public:
    explicit ServersWorld(Servers servers) {
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        auto settings = std::make_shared<VimoDbConfiguration>(*QevVimoGlobal::GetVimoDbConfiguration());
        settings->db_subscriber_socket_timeout_ms = 250;
        QevVimoGlobal::SetVimoDbConfiguration(settings);
        std::shared_ptr<impl::QevVimoDataPointProviderImplBase> pubsub;
        if (servers == Servers::Cluster) {
            const auto nodes = Addresses("VIMO_TEST_CLUSTER");
            provider = pubsub =
                std::make_shared<impl::QevVimoRedisClusterDataPointProvider>(configuration, nodes[0].first, nodes[0].second);
            pubsub_servers = nodes;
        } else {
            const auto regular = HostAndPort(RequireEnv("VIMO_TEST_REDIS"));
            provider = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, regular.first, regular.second);
            pubsub = std::static_pointer_cast<impl::QevVimoDataPointProviderImplBase>(provider);
            if (servers == Servers::Apart) {
                const auto apart = HostAndPort(RequireEnv("VIMO_TEST_REDIS_EXT"));
                pubsub = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, apart.first, apart.second);
                pubsub_servers = {apart};
            } else {
                pubsub_servers = {regular};
            }
        }
        this->pubsub = pubsub;
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, provider);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(pubsub);
        pubsub->StartSubscription();
        ResetSettings();
    }

    // Subscribers of each channel over the publish/subscribe servers.
    long long Subscribers(const std::vector<std::string>& channels) const {
        long long count = 0;
        for (const auto& address : pubsub_servers) {
            zorv::redis::Command command{"PUBSUB", "NUMSUB"};
            for (const auto& channel : channels) command.push_back(channel);
            const auto replies = DirectRedis(address).pipeline({command});
            for (size_t i = 1; i < replies.at(0).elements.size(); i += 2) count += replies[0].elements[i].integer;
        }
        return count;
    }
    // Closes every subscriber connection of the publish/subscribe servers (the test runs alone).
    void KillSubscribers() const {
        for (const auto& address : pubsub_servers) DirectRedis(address).pipeline({{"CLIENT", "KILL", "TYPE", "pubsub"}});
    }

    std::shared_ptr<impl::QevVimoDataPointProviderImplBase> pubsub;
    std::vector<std::pair<std::string, uint16_t>> pubsub_servers;
};

class Heard : public QevVimoDpSubscription<int32_t> {
public:
    Heard() : QevVimoDpSubscription<int32_t>(QevBasicDataType::INT32) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<int32_t>> value, Uri) override {
        std::function<void()> then;
        {
            std::lock_guard<std::mutex> lock(mutex);
            values.push_back(value->GetValue());
            then = on_value;
        }
        if (then) then();
        inbox.Put(value->GetValue());
    }
    void ValueStale(Uri) override {}
    void DpRemoved(Uri uri) override {
        if (on_removed) on_removed(uri);
    }
    std::vector<int32_t> Values() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    std::mutex mutex;
    std::vector<int32_t> values;
    std::function<void()> on_value;  // under `mutex`
    std::function<void(const Uri&)> on_removed;  // set before subscribing
    Inbox<int32_t> inbox;
};

// Faults of a listener's values: each one more than the one before (`exact`) or only later.
std::string Faults(const std::vector<int32_t>& values, bool exact) {
    for (size_t i = 1; i < values.size(); ++i)
        if (exact ? values[i] != values[i - 1] + 1 : values[i] <= values[i - 1])
            return std::to_string(values[i]) + " followed " + std::to_string(values[i - 1]);
    return "";
}

const char* Name(Servers servers) {
    return servers == Servers::Single ? "Single" : servers == Servers::Apart ? "Apart" : "Cluster";
}

class ChannelReleaseTest : public ::testing::TestWithParam<Servers> {
protected:
    void SetUp() override {
        world = std::make_unique<ServersWorld>(GetParam());
        auto seeded = zorv::config::test::runTool(QEV_CONFIG_TOOL, {"seed", QEV_CONFIG_SEEDS}, world->store.Root());
        ASSERT_EQ(seeded.code, 0) << seeded.err;
        QevVimoProviderFactory::RegisterDirectoryProvider(std::make_shared<impl::QevVimoDirectoryTreeProvider>());
        vimo = facade.emplace().vimo;
    }
    void TearDown() override {
        facade.reset();
        world.reset();
    }
    // `count` data points of their own, each with its channel.
    void Make(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            uris.push_back(DataPointWorldBase::NewUri("point"));
            vimo->CreateDataPoint<int32_t>(uris.back());
            channels.push_back(QevVimoUtil::UriToLowerCasePathAsString(uris.back()));
        }
    }
    bool SubscribersBecome(long long count, const std::vector<std::string>& of) {
        return WaitUntil(10s, [&] { return world->Subscribers(of) == count; });
    }
    static bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::unique_ptr<ServersWorld> world;
    std::optional<UserModeFacade> facade;
    std::shared_ptr<QevVimo> vimo;
    std::vector<Uri> uris;
    std::vector<std::string> channels;
};

TEST_P(ChannelReleaseTest, DroppedThreeWaysTheChannelsGoAndNothingMoreIsHeard) {
    constexpr size_t kEach = 10;
    Make(3 * kEach + 1);
    const Uri control = uris.back();
    ASSERT_EQ(world->Subscribers(channels), 0);
    const size_t held = world->pubsub->HeldChannels();  // the directory's own
    std::vector<std::shared_ptr<QevVimoDataPoint<int32_t>>> objects;
    std::vector<std::shared_ptr<Heard>> listeners;
    for (size_t i = 0; i < uris.size(); ++i) {
        objects.push_back(vimo->GetDataPoint<int32_t>(uris[i]));
        listeners.push_back(std::make_shared<Heard>());
        if (i >= 2 * kEach && i < 3 * kEach) {
            // Leaves from its own callback when its data point is deleted.
            std::weak_ptr<QevVimoDataPoint<int32_t>> object = objects.back();
            std::weak_ptr<Heard> self = listeners.back();
            const Uri own = uris[i];
            listeners.back()->on_removed = [object, self, own](const Uri& removed) {
                auto point = object.lock();
                auto listener = self.lock();
                if (point && listener && removed == own) point->Unsubscribe(listener);
            };
        }
        objects.back()->Subscribe(listeners.back(), true);
        ASSERT_EQ(listeners.back()->inbox.Take().value_or(-1), 0);
    }
    // Live before Subscribe returned: the servers hold each channel once.
    EXPECT_EQ(world->Subscribers(channels), static_cast<long long>(uris.size()));

    for (size_t i = 0; i < kEach; ++i) objects[i].reset();                          // the object let go
    for (size_t i = kEach; i < 2 * kEach; ++i) objects[i]->Unsubscribe(listeners[i]);  // unsubscribed
    const std::vector<std::string> dropped(channels.begin(), channels.begin() + 2 * kEach);
    EXPECT_TRUE(SubscribersBecome(0, dropped)) << world->Subscribers(dropped) << " channels still subscribed";
    // Written after: nothing reaches the dropped listeners, the control (written last, on the same
    // subscriber connection) hears its value.
    for (size_t i = 0; i < 2 * kEach; ++i) vimo->GetDataPoint<int32_t>(uris[i])->WriteValue(1, QevVimoUtil::Now(), false);
    vimo->GetDataPoint<int32_t>(control)->WriteValue(1, QevVimoUtil::Now(), false);
    ASSERT_EQ(listeners.back()->inbox.Take().value_or(-1), 1);

    // Deleted: the listeners that leave from DpRemoved let their channels go too; the data points
    // already let go are deleted as well, which subscribes nothing.
    for (size_t i = 0; i < 3 * kEach; ++i) vimo->DeleteDataPoint(uris[i]);
    const std::vector<std::string> all_dropped(channels.begin(), channels.end() - 1);
    EXPECT_TRUE(SubscribersBecome(0, all_dropped)) << world->Subscribers(all_dropped) << " channels still subscribed";
    EXPECT_EQ(world->Subscribers({channels.back()}), 1);
    for (const auto& channel : all_dropped) world->pubsub->Publish(channel, "anything");
    vimo->GetDataPoint<int32_t>(control)->WriteValue(2, QevVimoUtil::Now(), false);
    ASSERT_EQ(listeners.back()->inbox.Take().value_or(-1), 2);
    for (size_t i = 0; i < 3 * kEach; ++i)
        EXPECT_EQ(listeners[i]->Values(), std::vector<int32_t>{0}) << "listener " << i << " heard more";
    EXPECT_EQ(world->pubsub->HeldChannels(), held + 1);
}

// A writer writes 1, 2, 3, ...; listeners subscribe, leave (releasing the channel) and the next
// subscribes at once, while the release is still on its way, on the same object: each is handed
// its answer, then every later value once, in order. One more leaves and subscribes its follower
// from inside its callback, and the writer stops soon after: the follower's values in order, the
// last one heard (live, or by the catch-up once its channel is live again).
TEST_P(ChannelReleaseTest, SubscribingAgainWhileTheReleaseIsUnderWayIsExact) {
    Make(1);
    const Uri uri = uris[0];
    std::atomic<int32_t> written{0};
    // Set once the follower's Subscribe returned: the writer's next value is its last, and owed to
    // the follower (live, or by the catch-up once its channel is live again).
    std::atomic<bool> followed{false};
    std::thread writer([&] {
        auto point = vimo->GetDataPoint<int32_t>(uri);
        for (int32_t v = 1; v <= 1000000; ++v) {
            const bool last_one = followed.load();
            point->WriteValue(v, QevVimoUtil::Now(), false);
            written = v;
            if (last_one) break;
        }
    });
    auto object = vimo->GetDataPoint<int32_t>(uri);
    constexpr int kRounds = 12;
    std::vector<std::shared_ptr<Heard>> listeners;
    for (int round = 0; round < kRounds; ++round) {
        listeners.push_back(std::make_shared<Heard>());
        object->Subscribe(listeners.back(), true);
        const int32_t after = written + 3;
        WaitUntil(5s, [&] { auto v = listeners.back()->Values(); return !v.empty() && v.back() >= after; });
        object->Unsubscribe(listeners.back());
    }
    // From inside a callback: the listener's object lets go and subscribes the follower at once.
    auto follower = std::make_shared<Heard>();
    auto leaving = std::make_shared<Heard>();
    std::weak_ptr<QevVimoDataPoint<int32_t>> weak = object;
    std::weak_ptr<Heard> weak_leaving = leaving;
    std::atomic<bool> once{false};
    leaving->on_value = [&, weak, weak_leaving] {
        if (once.exchange(true)) return;
        if (auto point = weak.lock()) {
            point->Unsubscribe(weak_leaving.lock());
            point->Subscribe(follower, false);
        }
        followed = true;
    };
    object->Subscribe(leaving, false);
    EXPECT_TRUE(WaitUntil(20s, [&] { return followed.load(); }));
    writer.join();
    const int32_t last = written;
    for (size_t i = 0; i < listeners.size(); ++i)
        EXPECT_EQ(Faults(listeners[i]->Values(), true), "") << "listener " << i;
    ASSERT_TRUE(WaitUntil(10s, [&] { auto v = follower->Values(); return !v.empty() && v.back() == last; }))
        << "the follower did not end on " << last;
    EXPECT_EQ(Faults(follower->Values(), false), "");
}

TEST_P(ChannelReleaseTest, AReconnectionSubscribesOnlyTheChannelsThatHaveListeners) {
    Make(6);
    std::vector<std::shared_ptr<QevVimoDataPoint<int32_t>>> objects;
    auto kept = std::make_shared<Heard>();
    for (size_t i = 0; i < uris.size(); ++i) {
        objects.push_back(vimo->GetDataPoint<int32_t>(uris[i]));
        objects.back()->Subscribe(i == 0 ? kept : std::make_shared<Heard>(), false);
    }
    objects.resize(1);
    ASSERT_TRUE(SubscribersBecome(1, channels));
    world->KillSubscribers();
    // Back: the kept listener hears a value written after the reconnection (it catches up at the
    // latest once the new subscriber is there).
    auto writer = vimo->GetDataPoint<int32_t>(uris[0]);
    ASSERT_TRUE(WaitUntil(20s, [&] {
        writer->WriteValue(7, QevVimoUtil::Now(), false);
        return kept->inbox.Take(100ms).value_or(0) == 7;
    }));
    EXPECT_EQ(world->Subscribers(channels), 1);
    EXPECT_EQ(world->Subscribers({channels[0]}), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, ChannelReleaseTest,
                         ::testing::Values(Servers::Single, Servers::Apart, Servers::Cluster),
                         [](const ::testing::TestParamInfo<Servers>& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace zorv::vimo::testing
