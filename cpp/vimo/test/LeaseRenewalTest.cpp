// The renewal of life-cycle leases, against real servers: an operation held at a step for longer
// than a lease's validity in real time still owns its lease (nothing but the renewals keeps it),
// completes, and another process that wants the data point meanwhile waits for it; and a cluster
// node that stops answering delays only the leases it holds: a lease on a healthy node of the same
// process stays valid all the same (a private cluster, whose node is stopped with SIGSTOP).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "KeySlot.h"
#include "TestServers.h"
#include "qevVimoLifeCycle.h"
#include "support/ChildProcess.h"
#include "support/DataPointWorld.h"
#include "support/StartupWorld.h"
#include "support/WhatOf.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;
using zorv::kesh::Uri;

constexpr const char* kOk = "<no exception>";
// Past the validity of a lease that nobody renews, in real time.
constexpr auto kHeldFor = kLeaseValidity + 3s;

// Holds operations of this process at one step of their data point (the step hook), each until it
// is let go; the hook is the process's, set while this object lives.
class StepHolds {
public:
    StepHolds() {
        SetLifeCycleHook([this](const Uri& uri, LifeCycleStep step) { Reach(uri.string(), step); });
    }
    ~StepHolds() {
        SetLifeCycleHook(nullptr);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [uri, hold] : m_holds) hold.go = true;
        m_changed.notify_all();
    }
    void Hold(const Uri& uri, LifeCycleStep step) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holds[uri.string()].step = step;
    }
    bool WaitHeld(const Uri& uri) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_holds[uri.string()].reached; });
    }
    void Go(const Uri& uri) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holds[uri.string()].go = true;
        m_changed.notify_all();
    }

private:
    struct Held {
        std::optional<LifeCycleStep> step;
        bool reached = false;
        bool go = false;
    };
    void Reach(const std::string& uri, LifeCycleStep step) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto found = m_holds.find(uri);
        if (found == m_holds.end() || found->second.step != step || found->second.reached) return;
        found->second.reached = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_holds[uri].go; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Held> m_holds;
};

// An operation on a thread of its own; its outcome (WhatOf's text) once it ended.
class Running {
public:
    explicit Running(std::function<void()> operation)
        : m_thread([this, operation = std::move(operation)] { m_outcome = WhatOf(operation); }) {}
    ~Running() {
        if (m_thread.joinable()) m_thread.join();
    }
    std::string Outcome() {
        if (m_thread.joinable()) m_thread.join();
        return m_outcome;
    }

private:
    std::string m_outcome;
    std::thread m_thread;
};

// The world: this process's library on the servers named, and the facade peer, another process
// on the same configuration.
class LeaseRenewalWorld {
public:
    LeaseRenewalWorld(const std::string& store, bool cluster, std::optional<std::string> pubsub = std::nullopt) {
        auto configuration = StartupWorld::ServicesConfiguration(cluster);
        const std::string kind = cluster ? ":CLUSTER" : ":SINGLE";
        configuration->set_redisServers({"0:" + store + kind});
        configuration->set_pubSubServerInfo(pubsub ? "0:" + *pubsub + ":SINGLE" : "0:" + store + kind);
        world.ImportClientConfiguration(*configuration);
        vimo = QevVimoFactory::GetInstance();
        peer.emplace(std::vector<std::string>{FACADE_PEER_PROCESS});
    }
    // Sends `command` to the peer, which carries it out at once; its answer comes with Answer().
    void Tell(const std::string& command) { EXPECT_TRUE(peer->WriteLine(command)) << command; }
    std::string Answer() { return peer->ReadLine(60s).value_or("no answer"); }

    StartupWorld world;
    std::shared_ptr<QevVimo> vimo;
    std::optional<ChildProcess> peer;
};

std::string Undefined(const Uri& uri) { return "error The data point " + uri.string() + " with this name does not exist."; }

enum class Config { OneServer, Cluster };

// A deletion held once it took its lease, for longer than the lease's validity: the renewals keep
// the lease its own, so it completes; the peer's deletion of the same data point, sent meanwhile,
// waits until it ends and finds nothing. Without renewals the lease lapses: the held deletion then
// fails and the peer's succeeds.
class HeldPastValidityTest : public ::testing::TestWithParam<Config> {};

TEST_P(HeldPastValidityTest, AnOperationHeldPastTheValidityKeepsItsLeaseWhileAnotherProcessWaits) {
    const bool cluster = GetParam() == Config::Cluster;
    const std::string nodes = RequireEnv(cluster ? "VIMO_TEST_CLUSTER" : "VIMO_TEST_REDIS");
    LeaseRenewalWorld world(nodes.substr(0, nodes.find(',')), cluster);
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri("qev.vimo://" + UniquePrefix("renewal") + "/dp"));
    world.vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");

    StepHolds holds;
    holds.Hold(uri, LifeCycleStep::kHoldTaken);
    Running deletion([&] { world.vimo->DeleteDataPoint(uri); });
    ASSERT_TRUE(holds.WaitHeld(uri));
    world.Tell("delete " + uri.string());
    std::this_thread::sleep_for(kHeldFor);
    holds.Go(uri);
    EXPECT_EQ(deletion.Outcome(), kOk);
    EXPECT_EQ(world.Answer(), Undefined(uri)) << "the other process took the lease of a live holder";
}

INSTANTIATE_TEST_SUITE_P(Servers, HeldPastValidityTest, ::testing::Values(Config::OneServer, Config::Cluster),
                         [](const ::testing::TestParamInfo<Config>& info) {
                             return info.param == Config::OneServer ? std::string("OneServer") : std::string("Cluster");
                         });

// A private cluster, the store and the publish/subscribe server of this process and the peer. A
// node that the cluster declares failed must not take the other nodes' slots down with it.
class StoppedNodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        s_cluster = new zorv::redis::testing::PrivateCluster({"--cluster-require-full-coverage", "no"});
    }
    static void TearDownTestSuite() {
        delete s_cluster;
        s_cluster = nullptr;
    }

    // A data point whose record (and lease) `node` serves, not node 0 (the seed, which also
    // carries the subscription) unless asked for.
    static Uri UriOn(size_t node, const std::string& name) {
        for (int i = 0; i < 1000; ++i) {
            const Uri uri =
                QevVimoUtil::MakeVimoUri(Uri("qev.vimo://" + UniquePrefix(name) + "/dp" + std::to_string(i)));
            if (s_cluster->owner_of(zorv::redis::detail::key_slot(uri.path())) == node) return uri;
        }
        ADD_FAILURE() << "no data point name found for node " << node;
        return Uri();
    }

    static zorv::redis::testing::PrivateCluster* s_cluster;
};
zorv::redis::testing::PrivateCluster* StoppedNodeTest::s_cluster = nullptr;

// Node 1 holds the lease of one held deletion of this process, node 2 that of another; node 1
// stops answering (SIGSTOP) while both are held, for longer than a lease's validity. Node 2's
// lease stays valid: its deletion completes, and the peer's deletion of that data point, sent
// meanwhile, waited for it. A keeper that renews its leases one after another, each waiting for
// its server, lets node 2's lease lapse behind node 1's renewal.
TEST_F(StoppedNodeTest, AStoppedNodeDelaysOnlyItsOwnLeases) {
    const auto nodes = s_cluster->nodes();
    LeaseRenewalWorld world(nodes[0].address(), true);
    const Uri stopped = UriOn(1, "stopped");
    const Uri healthy = UriOn(2, "healthy");
    for (const Uri& uri : {stopped, healthy}) world.vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");

    StepHolds holds;
    holds.Hold(stopped, LifeCycleStep::kHoldTaken);
    holds.Hold(healthy, LifeCycleStep::kHoldTaken);
    Running on_stopped([&] { world.vimo->DeleteDataPoint(stopped); });
    Running on_healthy([&] { world.vimo->DeleteDataPoint(healthy); });
    ASSERT_TRUE(holds.WaitHeld(stopped));
    ASSERT_TRUE(holds.WaitHeld(healthy));
    struct Thawing {
        ~Thawing() { s_cluster->thaw(1); }
    } thawing;
    s_cluster->freeze(1);
    world.Tell("delete " + healthy.string());
    std::this_thread::sleep_for(kHeldFor);

    holds.Go(healthy);  // node 1 still stopped
    EXPECT_EQ(on_healthy.Outcome(), kOk);
    EXPECT_EQ(world.Answer(), Undefined(healthy)) << "the other process took the lease of a live holder";

    s_cluster->thaw(1);
    holds.Go(stopped);
    // Its lease lapsed on its stopped node: it ends, whatever it says.
    std::cout << "the deletion on the stopped node: " << on_stopped.Outcome() << std::endl;
}

}  // namespace
}  // namespace zorv::vimo::testing
