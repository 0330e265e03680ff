// No record outlives its data point's configuration node, on one server and with the store and the
// publish/subscribe server apart (two private servers): a data point deleted and made again, round
// after round, while another process (the facade peer) writes into it as fast as it can through an
// object it kept from before, leaves no record behind, takes no write begun after the deletion and
// fails no creation. A creation costs two steps on one server.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestServers.h"
#include "redis/Redis.h"
#include "support/ChildProcess.h"
#include "support/DataPointWorld.h"
#include "support/RoundTrips.h"
#include "support/StartupWorld.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;
using zorv::redis::testing::PrivateServer;

constexpr int kRounds = VIMO_SANITIZED_BUILD ? 30 : 100;

enum class Servers { One, Apart };

std::string ServersName(const ::testing::TestParamInfo<Servers>& info) {
    return info.param == Servers::One ? "OneServer" : "PubSubApart";
}

std::string SettingOf(const PrivateServer& server) { return "0:127.0.0.1:" + std::to_string(server.port()) + ":SINGLE"; }

class RecordAndNodeTest : public ::testing::TestWithParam<Servers> {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        auto configuration = StartupWorld::ServicesConfiguration(false);
        configuration->set_redisServers({SettingOf(store)});
        if (GetParam() == Servers::Apart) pubsub.emplace();
        configuration->set_pubSubServerInfo(SettingOf(pubsub ? *pubsub : store));
        world.ImportClientConfiguration(*configuration);
        vimo = QevVimoFactory::GetInstance();
    }

    // The peer's answer to `command`.
    std::string Ask(const std::string& command) {
        EXPECT_TRUE(peer.WriteLine(command)) << command;
        return peer.ReadLine(60s).value_or("no answer to " + command);
    }

    bool NodeExists(const Uri& uri) {
        try {
            return QevVimoUtil::RetrieveConfiguration(uri, logger) != nullptr;
        } catch (const QevVimoUndefinedMetadataException&) {
            return false;
        }
    }

    PrivateServer store;
    std::optional<PrivateServer> pubsub;
    StartupWorld world;
    std::shared_ptr<QevVimo> vimo;
    ChildProcess peer{std::vector<std::string>{FACADE_PEER_PROCESS}};
    log4cplus::Logger logger = zorv::log::QevLogManager::GetLogger("RecordAndNodeTest");
};

// Each round: this process deletes the data point, then (a point to look at, not a wait for
// anything) 100 ms later, once the peer has ended a write begun after the deletion (so no write
// begun before it is under way), finds neither record nor node and makes the data point again.
// The writes begun between the deletion and the creation are all refused.
TEST_P(RecordAndNodeTest, AKeptObjectWritesWhileTheDataPointIsDeletedAndMadeAgain) {
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri("qev.vimo://" + UniquePrefix("race") + "/dp"));
    const std::string key = uri.path();
    zorv::redis::Redis records(store.options(), zorv::redis::ConnectionPoolOptions{});
    vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
    ASSERT_EQ(Ask("keep " + uri.string()), "ok");
    ASSERT_EQ(Ask("hammer"), "ok");

    std::vector<std::string> faults;
    for (int round = 0; round < kRounds && faults.size() < 10; ++round) {
        const std::string in_round = "round " + std::to_string(round) + ": ";
        try {
            vimo->DeleteDataPoint(uri);
        } catch (const std::exception& e) {
            faults.push_back(in_round + "the deletion failed: " + e.what());
        }
        ASSERT_EQ(Ask("mark"), "ok");
        std::this_thread::sleep_for(100ms);
        std::istringstream settled(Ask("settle"));
        std::string ok;
        uint64_t accepted = 0, refused = 0;
        settled >> ok >> accepted >> refused;
        ASSERT_EQ(ok, "ok") << settled.str();
        if (accepted > 0)
            faults.push_back(in_round + std::to_string(accepted) + " writes begun after the deletion were taken");
        if (records.exists(key) > 0)
            faults.push_back(in_round + (NodeExists(uri) ? "the data point is back" : "a record without node"));
        try {
            vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std");
        } catch (const std::exception& e) {
            faults.push_back(in_round + "the creation failed: " + e.what());
        }
    }
    std::istringstream totals(Ask("stop"));
    std::string ok, failure;
    uint64_t accepted = 0, refused = 0, failed = 0;
    totals >> ok >> accepted >> refused >> failed;
    std::getline(totals, failure);
    EXPECT_EQ(ok, "ok") << totals.str();
    EXPECT_EQ(failed, 0u) << "the peer's writes failed otherwise than refused, first:" << failure;
    std::ostringstream text;
    for (const std::string& fault : faults) text << fault << "\n";
    EXPECT_TRUE(faults.empty()) << text.str() << "(the peer's writes: " << accepted << " taken, " << refused
                                << " refused)";
}

// The data point's hold, then the record, its announcement, the creation's and the hold's release in
// one step where the store publishes; apart, the hold, the record, the two announcements together,
// then the release. (The configuration node is no server's.)
TEST_P(RecordAndNodeTest, ACreationTakesTwoStepsOnOneServer) {
    const std::string prefix = "qev.vimo://" + UniquePrefix("steps");
    vimo->CreateDataPoint<int64_t>(Uri(prefix + "/first"), "VimoInt64Std");  // the script is loaded from here on
    const Uri uri(prefix + "/dp");
    EXPECT_EQ(RoundTripsOf([&] { vimo->CreateDataPoint<int64_t>(uri, "VimoInt64Std"); }),
              GetParam() == Servers::One ? 2u : 4u);
    EXPECT_EQ(vimo->GetDataPoint<int64_t>(uri)->ReadValue(false)->GetQuality(), QevVimoDpQuality::OK);
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordAndNodeTest, ::testing::Values(Servers::One, Servers::Apart), ServersName);

}  // namespace
}  // namespace zorv::vimo::testing
