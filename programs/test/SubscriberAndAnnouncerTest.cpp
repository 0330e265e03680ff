// zoru-vadore-zaz and config-vimo-update as processes: the subscriber prints the values and stale
// notices of this process's writes; the announcer's messages make this process's subscribed data
// points re-read their metadata or configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "QevVimoDataPointInfo.h"
#include "config/QevConfigClient.h"
#include "meta/MdVimoNumber.h"
#include "support/CommandWatch.h"
#include "support/DataPointWorldBase.h"
#include "support/ProgramWorld.h"

namespace zorv::vimo::testing {
namespace {

using zorv::config::QevConfigClient;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// An INT32 data point of a metadata instance `name` with "maxAge" `max_age` seconds.
std::shared_ptr<QevVimoDataPoint<int32_t>> CreateAgedInt32(const std::string& uri, const std::string& name,
                                                           int64_t max_age) {
    zorv::config::classes::meta::MdVimoNumber<int32_t> aged;
    aged.setInstanceName(name);
    aged.set_maxAge(max_age);
    QevVimoUtil::SaveOrUpdateMetadata(aged);
    return QevVimoFactory::GetInstance()->CreateDataPoint<int32_t>(Uri(uri), name);
}

// Runs the example subscriber on `uri` and calls `write` once its subscription has read the
// stored value: the server has run the read with the barrier behind it, so every later write is
// one the listener is handed. (That its channel is live would not do: a write before the read is
// part of what the read finds, and is not handed to a listener that asked for no answer.)
ProgramRun RunSubscriber(ProgramWorld& world, const std::string& uri, const std::function<void()>& write) {
    CommandWatch watch({world.server.options()});
    ProgramRun run;
    std::thread subscriber([&] { run = world.Run("zoru-vadore-zaz", {uri}, std::chrono::seconds(40)); });
    EXPECT_TRUE(watch.WaitFor("\"PUBLISH\" \"SUBSCRIBER_BARRIER:", std::chrono::seconds(20)));
    write();
    subscriber.join();
    return run;
}

TEST(SubscriberTest, CreatesTheExampleAgainOnEachRun) {
    ProgramWorld world;
    for (int i = 0; i < 2; ++i) {
        auto run = world.Run("zoru-vadore-zaz", {});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(run.out + run.err, "");
    }
    auto vimo = QevVimoFactory::GetInstance();
    auto value = vimo->GetDataPoint<std::vector<double>>(Uri("qev.vimo:///root/usage/test/DP1"))->ReadValue(true);
    EXPECT_EQ(value->GetValue(), (std::vector<double>{1.1, 2.2, 3.0}));
    EXPECT_EQ(world.PersistentKeys(), 1);
    EXPECT_EQ(QevConfigClient::RetrieveMetadata("remote", "sfsfsfsfsf", -1)->getClassName(), "MdVimoArray");
}

// The deletion before the creation may fail only because there is nothing to delete; any other
// failure is the one reported (not the creation's complaint about the example still there).
TEST(SubscriberTest, ReportsWhyTheExampleCannotBeCreated) {
    ProgramWorld world;
    ASSERT_EQ(world.Run("zoru-vadore-zaz", {}).code, 0);
    world.server.stop();
    auto run = world.Run("zoru-vadore-zaz", {});
    EXPECT_EQ(run.code, 1);
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0].rfind("QevVimoException:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(world.Address()), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("already exists"), std::string::npos) << lines[0];
}

TEST(SubscriberTest, PrintsTheValuesAndStaleNoticesOfAnotherProcess) {
    ProgramWorld world;
    const std::string uri = "qev.vimo:///watched/counter";
    // Stale 3 s after the last value: the three writes come well before, also on a loaded machine,
    // and the notice well within the subscriber's 15 s.
    auto data_point = CreateAgedInt32(uri, "ProgramsInt32Aged", 3);

    ProgramRun run = RunSubscriber(world, uri, [&] {
        for (int value : {11, 12, 13}) data_point->WriteValue(value, QevVimoUtil::Now(), false);
    });

    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // A stale notice of the value written at creation may come first, when the subscriber took
    // more than the maximum age to start listening.
    auto lines = Lines(run.out);
    const std::string stale = "DP: " + uri + ",   value STALE";
    if (lines.size() > 1 && lines[1] == stale) lines.erase(lines.begin() + 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"Subscribing to " + uri, "DP: " + uri + ",   new value: 11",
                                               "DP: " + uri + ",   new value: 12",
                                               "DP: " + uri + ",   new value: 13", stale}));
}

// A value handed over when it is already older than "maxAge" is announced stale at once, also
// after the stale notice of a newer value, and the notice comes after the value.
TEST(SubscriberTest, PrintsAStaleNoticeForALateValue) {
    ProgramWorld world;
    const std::string uri = "qev.vimo:///watched/late";
    auto data_point = CreateAgedInt32(uri, "ProgramsInt32Late", 4);
    constexpr int64_t kSecond = 1000000000LL;
    data_point->WriteValue(6, QevVimoUtil::Now() - 5 * kSecond, false);  // stale when subscribed

    ProgramRun run =
        RunSubscriber(world, uri, [&] { data_point->WriteValue(7, QevVimoUtil::Now() - 10 * kSecond, false); });

    EXPECT_EQ(run.code, 0) << run.err;
    // The subscription's first read finds the stored value stale: the library's WARN says so.
    for (const auto& line : Lines(run.err))
        EXPECT_NE(line.find(", WARN, QevVimoDataPoint/"), std::string::npos) << line;
    EXPECT_NE(run.err.find("Data point is stale and its quality will be set to BAD for uri " + uri),
              std::string::npos)
        << run.err;
    const auto lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Subscribing to " + uri);
    // The late value, then its notice. Before it, the notice of the stored value when the listener
    // had joined before the late value came (it is written once the subscription read the value,
    // and may arrive while the listener is still being added).
    const std::string stale = "DP: " + uri + ",   value STALE";
    const std::vector<std::string> told(lines.begin() + 1, lines.end());
    const std::vector<std::string> late{"DP: " + uri + ",   new value: 7", stale};
    const std::vector<std::string> after_joined{stale, late[0], late[1]};
    EXPECT_TRUE(told == late || told == after_joined) << run.out;
}

TEST(SubscriberTest, FailsForAMissingOrOtherTypedDataPoint) {
    ProgramWorld world;
    QevVimoFactory::GetInstance()->CreateDataPointByValue<double>(Uri("qev.vimo:///a/double"), 1.0);
    struct Case {
        std::string uri;
        std::string failure;
    };
    for (const Case& c : {Case{"qev.vimo:///a/missing", "QevVimoException:The data point qev.vimo:///a/missing with "
                                                        "this name does not exist."},
                          Case{"qev.vimo:///a/double", "QevVimoException:GetDataPoint: Invalid data point type for "
                                                       "uri:qev.vimo:///a/double. Actual type: DOUBLE"}}) {
        auto run = world.Run("zoru-vadore-zaz", {c.uri, "ignored"});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(Lines(run.out), (std::vector<std::string>{"Subscribing to " + c.uri, c.failure}));
        EXPECT_EQ(run.err, "");
    }
}

class MetadataEvents : public QevVimoDpSubscription<int32_t> {
public:
    MetadataEvents() : QevVimoDpSubscription<int32_t>(zorv::common::INT32) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<int32_t>>, Uri) override {}
    void ValueStale(Uri) override {}
    void DpRemoved(Uri) override {}
    void MetadataModified(std::string name) override { events.Put("modified " + name); }
    void MetadataChanged(Uri uri, std::string name) override { events.Put("changed " + uri.string() + " " + name); }
    Inbox<std::string> events;
};

TEST(AnnouncerTest, SubscribedDataPointsReReadWhatWasAnnounced) {
    ProgramWorld world;
    auto vimo = QevVimoFactory::GetInstance();
    const Uri uri("qev.vimo:///a/b");
    auto data_point = vimo->CreateDataPoint<int32_t>(uri, "VimoInt32Std");
    auto listener = std::make_shared<MetadataEvents>();
    data_point->Subscribe(listener, false);

    auto run = world.Run("config-vimo-update", {"VimoInt32Std"});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, "metadataInstance=VimoInt32Std\n");
    EXPECT_TRUE(listener->events.Take([](const std::string& e) { return e == "modified VimoInt32Std"; }));

    // The data point's configuration now names another instance; the announcement makes it switch.
    auto alternative = QevConfigClient::RetrieveMetadata("remote", "VimoInt32Std", -1);
    alternative->setInstanceName("VimoInt32Alternative");
    QevConfigClient::SaveMetadata("remote", alternative);
    const std::string config_uri = "qev.config://remote/vimo/datapoints/a/b";
    auto node = QevConfigClient::GetConfigData<zorv::config::classes::QevVimoDataPointInfo>(Uri(config_uri), -1);
    node->set_metaDataInstanceName("VimoInt32Alternative");
    QevConfigClient::UpdateConfig(Uri(config_uri), -1, node);
    run = world.Run("config-vimo-update", {config_uri, "ignored"});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, "configUri=" + config_uri + "\n");
    EXPECT_TRUE(listener->events.Take(
        [](const std::string& e) { return e == "changed qev.vimo:///a/b VimoInt32Alternative"; }));
    EXPECT_EQ(run.err, "");
}

// What its receivers would misread or could not use is refused before anything is announced (the
// program does not even connect), with the reason on standard error.
TEST(AnnouncerTest, RefusesWhatItsReceiversWouldMisread) {
    ProgramWorld world;
    struct Case {
        std::string argument;
        std::string reason;  // the start of the text after "refused: "
    };
    const std::string expected = " (expected qev.config://STORAGE/vimo/datapoints/PATH)";
    const std::vector<Case> cases = {
        {"", "Invalid metadata instance name \"\": it is empty"},
        {"a b", "Invalid metadata instance name \"a b\": it holds a blank, at which the receivers of its "
                "announcements would split it"},
        {"a\tb", "Invalid metadata instance name \"a\\x09b\": it holds a control character"},
        {"ab\n", "Invalid metadata instance name \"ab\\x0a\": it holds a control character"},
        {"qev.config://", "the configuration URI \"qev.config://\" names no data point" + expected},
        {"qev.config://remote", "the configuration URI \"qev.config://remote\" names no data point" + expected},
        {"qev.config://remote/vimo/datapoints/",
         "the configuration URI \"qev.config://remote/vimo/datapoints/\" names no data point" + expected},
        {"qev.config://remote/vimo/datapoints/a.b",
         "the configuration URI \"qev.config://remote/vimo/datapoints/a.b\" names no valid data point path: "
         "Violation of vimo uri constraints: URI must not contain a dot (.) character:qev.vimo:///a.b" + expected},
        {"qev.config://remote/a b", "the configuration URI \"qev.config://remote/a b\" is not a valid URI: "},
    };
    const ServerActivity first = world.Activity();
    const ServerActivity idle = world.Activity() - first;  // what reading the activity adds
    for (const auto& c : cases) {
        const ServerActivity before = world.Activity();
        auto run = world.Run("config-vimo-update", {c.argument});
        const std::string label = ::testing::PrintToString(c.argument);
        EXPECT_EQ(run.code, 1) << label;
        EXPECT_EQ(run.out, "") << label;
        EXPECT_EQ(run.err.rfind("config-vimo-update: refused: " + c.reason, 0), 0u) << label << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << label << ": " << run.err;
        EXPECT_EQ(world.Activity() - before, idle) << label;
    }
}

// Receivers may know a name the store does not: it is announced, with a warning.
TEST(AnnouncerTest, AnnouncesAnUnknownNameWithAWarning) {
    ProgramWorld world;
    const long long published = zorv::redis::testing::command_calls(world.server.options(), "publish");
    auto run = world.Run("config-vimo-update", {"NoSuchInstance"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "metadataInstance=NoSuchInstance\n");
    EXPECT_EQ(run.err,
              "config-vimo-update: warning: no metadata instance \"NoSuchInstance\" in the configuration store "
              "(storage remote); announced all the same\n");
    EXPECT_EQ(zorv::redis::testing::command_calls(world.server.options(), "publish"), published + 1);
}

// A configuration URI of a data point the store has no node for is announced too (receivers may
// have one of another store), with a warning.
TEST(AnnouncerTest, AnnouncesAnUnknownDataPointWithAWarning) {
    ProgramWorld world;
    const long long published = zorv::redis::testing::command_calls(world.server.options(), "publish");
    const std::string config_uri = "qev.config://remote/vimo/datapoints/no/Such";
    auto run = world.Run("config-vimo-update", {config_uri});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "configUri=" + config_uri + "\n");
    EXPECT_EQ(run.err,
              "config-vimo-update: warning: no data point qev.vimo:///no/such in the configuration store "
              "(storage remote); announced all the same\n");
    EXPECT_EQ(zorv::redis::testing::command_calls(world.server.options(), "publish"), published + 1);
}

// Without a client configuration the database cannot start: its message, on standard output. (The
// usage printed without an argument: HelpTest.)
TEST(AnnouncerTest, FailsWithoutAClientConfiguration) {
    ProgramWorld world;
    QevConfigClient::DeleteConfig(Uri(CLIENT_CONFIG_URI), -1);
    auto run = world.Run("config-vimo-update", {"VimoInt32Std"});
    EXPECT_EQ(run.code, 1);
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], "metadataInstance=VimoInt32Std");
    EXPECT_NE(lines[1].find("qev.config://remote/vimo/configurations/vimoClientConfig"), std::string::npos) << lines[1];
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace zorv::vimo::testing
