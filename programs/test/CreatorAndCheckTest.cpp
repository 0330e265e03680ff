// vimo-dp-creator and vimo-dp-reconstruction-check as processes: their exit codes and texts, and
// what they leave in Redis, the configuration store and the directory.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "StoredParts.h"
#include "config/QevConfigClient.h"
#include "support/ProgramWorld.h"

namespace zorv::vimo::testing {
namespace {

long long KeysIn(ProgramWorld& world) { return world.PersistentKeys(); }

std::vector<Uri> DataPointNodes() {
    return zorv::config::QevConfigClient::GetChildren(Uri(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix()));
}

TEST(CreatorTest, LeavesNothingBehind) {
    ProgramWorld world;
    auto run = world.Run("vimo-dp-creator", {"ignored", "arguments"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(KeysIn(world), 0);
    EXPECT_TRUE(DataPointNodes().empty());
    auto vimo = QevVimoFactory::GetInstance();
    EXPECT_TRUE(vimo->GetDirectoryProvider()->GetDatapointsUris({Uri("qev.vimo:///dpcreationapp/**")}).empty());
}

TEST(CreatorTest, StopsAtAnExistingDataPointAndSaysWhy) {
    ProgramWorld world;
    auto vimo = QevVimoFactory::GetInstance();
    const Uri existing("qev.vimo:///dpcreationapp/number/integer32");
    vimo->CreateDataPointByValue<int32_t>(existing, 5);
    auto run = world.Run("vimo-dp-creator", {});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("vimo-dp-creator: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(existing.string()), std::string::npos) << run.err;
    // The rows before it were created and deleted; it is untouched; the rows after it never ran.
    EXPECT_EQ(vimo->GetDataPoint<int32_t>(existing)->ReadValue(true)->GetValue(), 5);
    EXPECT_EQ(KeysIn(world), 1);
    EXPECT_EQ(DataPointNodes().size(), 1u);
}

// A server that is down ends the run at once; the library's WARN and ERROR lines, and the
// program's own last line, say why on standard error.
TEST(CreatorTest, FailsQuicklyWhenTheServerIsDown) {
    ProgramWorld world;
    world.server.stop();
    auto run = world.Run("vimo-dp-creator", {}, std::chrono::seconds(30));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(", ERROR, QevVimo/"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Failing to create data point qev.vimo:///dpcreationapp/number/integer8"), std::string::npos)
        << run.err;
    const size_t last = run.err.rfind("vimo-dp-creator: ");
    ASSERT_NE(last, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(world.Address(), last), std::string::npos) << run.err;
}

// All three checks pass and nothing is left behind.
TEST(ReconstructionCheckTest, ReportsEachCheckAndCountsFailures) {
    ProgramWorld world;
    auto run = world.Run("vimo-dp-reconstruction-check", {});
    EXPECT_EQ(run.out,
              "Initial Datapoint Value and Type :: CORRECT\n"
              " Original Integer Data Point Value :: 9865 :: Type :: 3 :: Quality :: 0\n"
              "Reconstructed Datapoint Value and Type :: CORRECT\n"
              " Reconstructed Integer Data Point Value :: 0 :: Type :: 3 :: Quality :: 2\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(KeysIn(world), 0);
    EXPECT_TRUE(DataPointNodes().empty());

    // Run again: the same, since nothing was left behind.
    EXPECT_EQ(world.Run("vimo-dp-reconstruction-check", {}).code, 0);
}

// A run stopped part way leaves its check's data point in the state the check had brought it to:
// as created, without its Redis record, without its configuration document. The data points are
// the check's own: the next run removes each leftover, says so, and passes.
TEST(ReconstructionCheckTest, RemovesWhatAnInterruptedRunLeft) {
    ProgramWorld world;
    QevVimoGlobal::SetWriteEnabled(true);
    auto vimo = QevVimoFactory::GetInstance();
    const std::string root = "qev.vimo:///redis-dp-reconstruction/";
    const Uri string_uri(root + "temp-string-value"), integer_uri(root + "temp-integer-value"),
        double_uri(root + "temp-double-value");
    vimo->CreateDataPointByValue<std::string>(string_uri, "x");
    vimo->CreateDataPointByValue<int64_t>(integer_uri, 9865);
    app::RemoveRedisRecord(integer_uri);
    vimo->CreateDataPointByValue<double>(double_uri, 12.45);
    app::RemoveConfigurationDocument(double_uri, QevVimoGlobal::CONFIG_FIRST_VERSION);

    auto run = world.Run("vimo-dp-reconstruction-check", {});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("Reconstructed Datapoint Value and Type :: CORRECT"), std::string::npos) << run.out;
    std::vector<std::string> removals;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find(", WARN, ReconstructionCheck/"), std::string::npos) << line;
        const size_t at = line.find("Removing the data point ");
        if (at != std::string::npos) removals.push_back(line.substr(at));
    }
    const std::string tail = " left by an interrupted run ";
    EXPECT_EQ(removals, (std::vector<std::string>{"Removing the data point " + string_uri.string() + tail,
                                                  "Removing the data point " + integer_uri.string() + tail,
                                                  "Removing the data point " + double_uri.string() + tail}));
    EXPECT_EQ(KeysIn(world), 0);
    EXPECT_TRUE(DataPointNodes().empty());
}

// With the server down the database cannot say whether the check's data points exist: no check
// runs, and the run ends with 4 and the reason.
TEST(ReconstructionCheckTest, AnUnreachableDatabaseRunsNoCheck) {
    ProgramWorld world;
    world.server.stop();
    auto run = world.Run("vimo-dp-reconstruction-check", {});
    EXPECT_EQ(run.code, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find(" FAIL"), std::string::npos) << run.err;
    const size_t last = run.err.rfind("vimo-dp-reconstruction-check: the database could not be reached: ");
    ASSERT_NE(last, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(world.Address(), last), std::string::npos) << run.err;
}

// A server that answers but refuses every write fails each check, each with its reason.
TEST(ReconstructionCheckTest, EachFailureSaysWhy) {
    ProgramWorld world;
    zorv::redis::testing::admin(world.server.options(), {"CONFIG", "SET", "min-replicas-to-write", "1"});
    auto run = world.Run("vimo-dp-reconstruction-check", {});
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> failures;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" FAIL") != std::string::npos) failures.push_back(line);
    ASSERT_EQ(failures.size(), 3u) << run.err;
    const char* checks[] = {"can_delete_dp_if_redis_missing_test", "can_get_reconstructed_dp_if_redis_missing_test",
                            "can_delete_dp_if_config_doc_missing_test"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(failures[i].rfind(std::string(checks[i]) + " FAIL (", 0), 0u) << failures[i];
        EXPECT_NE(failures[i].find("NOREPLICAS"), std::string::npos) << failures[i];
    }
}

}  // namespace
}  // namespace zorv::vimo::testing

namespace zorv::vimo::testing {
namespace {

// The check's removals: one that does not happen is an error naming what and where.
TEST(StoredPartsTest, ARemovalThatDoesNotHappenIsAnError) {
    ProgramWorld world;
    QevVimoGlobal::SetWriteEnabled(true);
    const Uri uri("qev.vimo:///Nothing/Here");
    const auto what = [&](auto remove) {
        try {
            remove();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(what([&] { app::RemoveRedisRecord(uri); }),
              "the Redis record /nothing/here was not found on " + world.Address());
    EXPECT_EQ(what([&] { app::RemoveConfigurationDocument(uri, 1); })
                  .rfind("cannot remove version 1 of the configuration node "
                         "qev.config://remote/vimo/datapoints/nothing/here: ", 0),
              0u);
    world.server.stop();
    EXPECT_EQ(what([&] { app::RemoveRedisRecord(uri); })
                  .rfind("cannot remove the Redis record /nothing/here from " + world.Address() + ": ", 0),
              0u);
}

// The record is removed from the server the library stores it on: of several regular servers the
// one the registry picks for the URI, and on a cluster the node that serves its slot.
TEST(StoredPartsTest, RemovesTheRecordWhereTheLibraryKeepsIt) {
    ProgramWorld world;
    zorv::redis::testing::PrivateServer second;
    zorv::redis::testing::PrivateCluster cluster;
    const auto use = [&](const std::vector<std::string>& servers) {
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        configuration->set_redisServers(servers);
        configuration->set_pubSubServerInfo("0:" + world.Address() + ":SINGLE");
        world.startup.ImportClientConfiguration(*configuration);
        StartupWorld::Reset();
        return QevVimoFactory::GetInstance();
    };
    const std::string cluster_node = "127.0.0.1:" + std::to_string(cluster.nodes()[0].port);
    for (const auto& servers : {std::vector<std::string>{"1:127.0.0.1:" + std::to_string(second.port()) + ":SINGLE",
                                                         "0:" + world.Address() + ":SINGLE"},
                                std::vector<std::string>{"0:" + cluster_node + ":CLUSTER"}}) {
        auto vimo = use(servers);
        for (int i = 0; i < 4; ++i) {
            const Uri uri("qev.vimo:///placed/p" + std::to_string(i));
            vimo->CreateDataPointByValue<int32_t>(uri, i);
            EXPECT_NO_THROW(app::RemoveRedisRecord(uri)) << servers[0] << " " << uri.string();
            EXPECT_THROW(app::RemoveRedisRecord(uri), std::runtime_error);
            vimo->DeleteDataPoint(uri);
        }
    }
    // Both single servers held records: the choice is not always the first.
    EXPECT_GT(zorv::redis::testing::command_calls(second.options(), "del"), 0);
    EXPECT_GT(zorv::redis::testing::command_calls(world.server.options(), "del"), 0);
}

}  // namespace
}  // namespace zorv::vimo::testing
