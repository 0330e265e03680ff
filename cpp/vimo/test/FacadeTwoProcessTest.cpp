// Two processes over the real services: this one lists, watches the directory and holds subscribed
// data points; a second one creates, deletes and announces changes through its own facade.
#include <gtest/gtest.h>

#include <signal.h>

#include "config/QevConfigClient.h"
#include "redis/Redis.h"
#include "support/ChildProcess.h"
#include "support/DataPointWorld.h"
#include "support/StartupWorld.h"

namespace zorv::vimo::testing {
namespace {

class PointEvents : public QevVimoDpSubscription<int32_t> {
public:
    PointEvents() : QevVimoDpSubscription<int32_t>(zorv::common::INT32) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<int32_t>> value, Uri uri) override { events.Put("value"); }
    void ValueStale(Uri uri) override {}
    void DpRemoved(Uri uri) override { events.Put("removed " + uri.string()); }
    void MetadataModified(std::string name) override { events.Put("modified " + name); }
    void MetadataChanged(Uri uri, std::string name) override { events.Put("changed " + uri.string() + " " + name); }
    Inbox<std::string> events;
};

bool Has(Inbox<std::string>& inbox, const std::string& event) {
    return inbox.Take([&](const std::string& e) { return e == event; }).has_value();
}

TEST(FacadeTwoProcessTest, AnotherProcessSeesCreationsDeletionsAndAnnouncements) {
    ::signal(SIGPIPE, SIG_IGN);
    StartupWorld world;
    world.ImportClientConfiguration(*StartupWorld::ServicesConfiguration(false));
    // A second instance of the int32 metadata for the switch.
    auto alternative = zorv::config::QevConfigClient::RetrieveMetadata("remote", "VimoInt32Std", -1);
    alternative->setInstanceName("VimoInt32Alternative");
    zorv::config::QevConfigClient::SaveMetadata("remote", alternative);

    auto vimo = QevVimoFactory::GetInstance();
    auto directory = std::make_shared<DirectoryEvents>();
    vimo->GetDirectoryProvider()->Subscribe(directory);

    ChildProcess peer({FACADE_PEER_PROCESS});
    auto ask = [&](const std::string& command) {
        EXPECT_TRUE(peer.WriteLine(command)) << command;
        return peer.ReadLine(std::chrono::seconds(30)).value_or("no answer");
    };
    const std::string prefix = "qev.vimo://" + UniquePrefix("twoprocess");
    const std::string a = prefix + "/area/a", b = prefix + "/area/sub/b", c = prefix + "/other/c";
    for (const auto& uri : {a, b, c}) {
        ASSERT_EQ(ask("create " + uri + " VimoInt32Std"), "ok") << uri;
        EXPECT_TRUE(Has(directory->created, uri)) << uri;
    }
    EXPECT_EQ(vimo->GetDataPoints({Uri(prefix + "/area/**")}).size(), 2u);
    EXPECT_EQ(vimo->GetChildren(Uri(prefix)).size(), 2u);

    auto point_a = vimo->GetDataPoint<int32_t>(Uri(a));
    auto point_c = vimo->GetDataPoint<int32_t>(Uri(c));
    auto listener_a = std::make_shared<PointEvents>();
    auto listener_c = std::make_shared<PointEvents>();
    point_a->Subscribe(listener_a, false);
    point_c->Subscribe(listener_c, false);
    // Channels are subscribed by the subscription thread: wait until c's is live.
    bool live = false;
    for (int attempt = 0; attempt < 50 && !live; ++attempt) {
        point_c->WriteValue(attempt, QevVimoUtil::Now(), false);
        live = listener_c->events.Take([](const std::string& e) { return e == "value"; },
                                       std::chrono::milliseconds(200)).has_value();
    }
    ASSERT_TRUE(live);

    // A metadata change announced by name reaches every data point of that instance.
    ASSERT_EQ(ask("publish-metadata VimoInt32Std"), "ok");
    EXPECT_TRUE(Has(listener_a->events, "modified VimoInt32Std"));
    EXPECT_TRUE(Has(listener_c->events, "modified VimoInt32Std"));

    // A configuration change naming another instance: the data point re-reads and announces the
    // switch, which its listeners receive as a change of their data point's metadata.
    ASSERT_EQ(ask("switch-metadata " + c + " VimoInt32Alternative"), "ok");
    EXPECT_TRUE(Has(listener_c->events, "changed " + c + " VimoInt32Alternative"));

    // Deletions: one data point, then a hierarchy; every listener hears of each deleted URI.
    ASSERT_EQ(ask("delete " + c), "ok");
    EXPECT_TRUE(Has(directory->deleted, c));
    EXPECT_TRUE(Has(listener_c->events, "removed " + c));
    EXPECT_TRUE(Has(listener_a->events, "removed " + c));
    ASSERT_EQ(ask("delete-hierarchy " + prefix + "/area"), "ok 2");
    EXPECT_TRUE(Has(directory->deleted, a));
    EXPECT_TRUE(Has(directory->deleted, b));
    EXPECT_TRUE(Has(listener_a->events, "removed " + a));

    EXPECT_TRUE(vimo->GetDataPoints({Uri(prefix + "/**")}).empty());
    EXPECT_TRUE(vimo->GetChildren(Uri(prefix)).empty());
    EXPECT_TRUE(zorv::config::QevConfigClient::GetChildren(
                    Uri(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix() + Uri(prefix).path()))
                    .empty());
    auto redis = DirectRedis("VIMO_TEST_REDIS");
    for (const auto& uri : {a, b, c}) EXPECT_EQ(redis.exists(Uri(uri).path()), 0) << uri;
    for (const auto& uri : {a, b, c}) EXPECT_FALSE(vimo->DataPointExists(Uri(uri))) << uri;
    vimo->GetDirectoryProvider()->Unsubscribe(directory);
}

}  // namespace
}  // namespace zorv::vimo::testing
