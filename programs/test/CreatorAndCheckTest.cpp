// vimo-dp-creator and vimo-dp-reconstruction-check as processes: their exit codes and texts, and
// what they leave in Redis, the configuration store and the directory.
#include <gtest/gtest.h>

#include <string>

#include "StoredParts.h"
#include "config/QevConfigClient.h"
#include "support/ProgramWorld.h"

namespace zorv::vimo::testing {
namespace {

long long KeysIn(ProgramWorld& world) { return zorv::redis::testing::admin(world.server.options(), {"DBSIZE"}).integer; }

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

TEST(CreatorTest, StopsSilentlyAtAnExistingDataPoint) {
    ProgramWorld world;
    auto vimo = QevVimoFactory::GetInstance();
    const Uri existing("qev.vimo:///dpcreationapp/number/integer32");
    vimo->CreateDataPointByValue<int32_t>(existing, 5);
    auto run = world.Run("vimo-dp-creator", {});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out + run.err, "");
    // The rows before it were created and deleted; it is untouched; the rows after it never ran.
    EXPECT_EQ(vimo->GetDataPoint<int32_t>(existing)->ReadValue(true)->GetValue(), 5);
    EXPECT_EQ(KeysIn(world), 1);
    EXPECT_EQ(DataPointNodes().size(), 1u);
}

// A server that is down ends the run at once, silently, like any failing row.
TEST(CreatorTest, FailsQuicklyWhenTheServerIsDown) {
    ProgramWorld world;
    world.server.stop();
    auto run = world.Run("vimo-dp-creator", {}, std::chrono::seconds(30));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out + run.err, "");
}

// Checks 1 and 2 pass. Check 3 fails against this library: deleting a data point whose
// configuration node is gone removes its record and then raises (the node cannot be removed).
TEST(ReconstructionCheckTest, ReportsEachCheckAndCountsFailures) {
    ProgramWorld world;
    auto run = world.Run("vimo-dp-reconstruction-check", {});
    EXPECT_EQ(run.out,
              "Initial Datapoint Value and Type :: CORRECT\n"
              " Original Integer Data Point Value :: 9865 :: Type :: 3 :: Quality :: 0\n"
              "Reconstructed Datapoint Value and Type :: CORRECT\n"
              " Reconstructed Integer Data Point Value :: 0 :: Type :: 3 :: Quality :: 2\n");
    EXPECT_EQ(run.err, "can_delete_dp_if_config_doc_missing_test FAIL\n");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(KeysIn(world), 0);
    EXPECT_TRUE(DataPointNodes().empty());

    // Run again: the same, since nothing was left behind.
    EXPECT_EQ(world.Run("vimo-dp-reconstruction-check", {}).code, 1);
}

TEST(ReconstructionCheckTest, AnExistingDataPointFailsItsCheckOnly) {
    ProgramWorld world;
    auto vimo = QevVimoFactory::GetInstance();
    vimo->CreateDataPointByValue<std::string>(Uri("qev.vimo:///redis-dp-reconstruction/temp-string-value"), "x");
    auto run = world.Run("vimo-dp-reconstruction-check", {});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err.rfind("can_delete_dp_if_redis_missing_test FAIL (The Data point "
                            "qev.vimo:///redis-dp-reconstruction/temp-string-value already exists.)\n", 0),
              0u)
        << run.err;
    EXPECT_NE(run.out.find("Reconstructed Datapoint Value and Type :: CORRECT"), std::string::npos);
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

}  // namespace
}  // namespace zorv::vimo::testing
