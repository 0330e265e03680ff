// Redis servers that require a login: the password of the user "default" or an ACL user, given in
// the process-wide connection settings, to a provider, or in the client configuration, reach every
// connection (storage, subscriber, every node of a cluster); a refused login names the server and
// the user, never the password, and no log line shows a password. Private servers, since they
// require passwords.
#include <gtest/gtest.h>

#include <algorithm>

#include "LogCapture.h"
#include "TestServers.h"
#include "provider/qevVimoRedisClusterDataPointProvider.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "qevVimoFactory.h"
#include "support/DataPointWorld.h"
#include "support/StartupWorld.h"
#include "support/WhatOf.h"

namespace zorv::vimo::testing {
namespace {

using zorv::redis::testing::PrivateCluster;
using zorv::redis::testing::PrivateServer;
using Configuration = std::shared_ptr<zorv::config::classes::QevVimoConfigClass>;

// The user "default" needs "default-secret"; the ACL user "alice" needs "alice-secret".
const std::vector<std::string> kLoginServer = {"--requirepass", "default-secret", "--user", "alice", "on",
                                               ">alice-secret", "~*", "&*", "+@all"};

std::shared_ptr<VimoDbConfiguration> Login(const std::string& user, const std::string& password) {
    auto settings = std::make_shared<VimoDbConfiguration>(*QevVimoGlobal::GetVimoDbConfiguration());
    settings->db_user = user;
    settings->db_password = password;
    settings->db_subscriber_socket_timeout_ms = 100;  // channels subscribed sooner
    return settings;
}

// Storage commands (slices of a raw value, spread over the nodes of a cluster) and a message
// through the provider's own subscriber connection.
void ExpectStorageAndSubscription(QevVimoDataPointProvider& provider) {
    const Uri uri("qev.vimo:///login/probe");
    std::string value(64, '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    const int32_t slices = provider.WriteValueRaw(uri, "login-value", value.data(), value.size(), 4, {});
    EXPECT_EQ(provider.ReadValueRaw(uri, "login-value", slices, ReadPolicy{1}), value);

    provider.StartSubscription();
    auto probe = std::make_shared<ChannelProbe>("/login/probe");
    EXPECT_TRUE(WaitUntilLive(provider, uri, probe)) << "the subscriber connection did not log in";
    provider.Unsubscribe(uri, probe);
}

TEST(RedisLogin, PasswordAndAclUserReachStorageAndSubscriber) {
    PrivateServer server(kLoginServer);
    const auto port = static_cast<uint16_t>(server.port());
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();

    auto with_password = std::make_shared<impl::QevVimoRedisDataPointProvider>(
        configuration, "127.0.0.1", port, Login("default", "default-secret"));
    ExpectStorageAndSubscription(*with_password);

    // The process-wide settings are what a provider built without settings of its own uses, as they
    // stood then: a later change of that object reaches none of its connections (a read with a
    // time limit connects later, on a client of its own).
    const auto saved = QevVimoGlobal::GetVimoDbConfiguration();
    const auto alice = Login("alice", "alice-secret");
    QevVimoGlobal::SetVimoDbConfiguration(alice);
    auto acl_user = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, "127.0.0.1", port);
    QevVimoGlobal::SetVimoDbConfiguration(saved);
    alice->db_password = "changed-later";
    ExpectStorageAndSubscription(*acl_user);
    ReadPolicy limited{1};
    limited.time_limit = std::chrono::milliseconds(2000);
    EXPECT_EQ(acl_user->ReadValueRaw(Uri("qev.vimo:///login/probe"), "login-value", 16, limited).size(), 64u);
}

TEST(RedisLogin, RefusedLoginNamesServerAndUserButNotThePassword) {
    PrivateServer server(kLoginServer);
    const auto port = static_cast<uint16_t>(server.port());
    const std::string where = "127.0.0.1:" + std::to_string(port);
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
    zorv::log::testing::LogCapture capture("QevVimoRedisDataPointProvider");
    struct Case {
        std::string user, password, expected;
    };
    const std::vector<Case> cases = {
        {"alice", "wrong-secret", "Redis connection to " + where + ": login as user \"alice\" refused: WRONGPASS"},
        {"default", "wrong-secret", "Redis connection to " + where + ": login as user \"default\" refused: WRONGPASS"},
        {"default", "", "NOAUTH"},  // no login sent: the server refuses the command itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.password);
        impl::QevVimoRedisDataPointProvider provider(configuration, "127.0.0.1", port, Login(c.user, c.password));
        const std::string what = WhatOf([&] { provider.ReadValueRaw(Uri("qev.vimo:///login/x"), "k", 1, ReadPolicy{1}); });
        EXPECT_NE(what.find(c.expected), std::string::npos) << what;
        EXPECT_NE(what.find(" Host:" + where), std::string::npos) << what;
    }
    for (const auto& line : capture.Lines()) EXPECT_EQ(line.message.find("wrong-secret"), std::string::npos) << line.message;
}

TEST(RedisLogin, EveryNodeOfAClusterIsLoggedInto) {
    PrivateCluster cluster({"--requirepass", "cluster-secret", "--masterauth", "cluster-secret"});
    const auto seed = cluster.nodes().front();
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
    auto provider = std::make_shared<impl::QevVimoRedisClusterDataPointProvider>(
        configuration, seed.host, static_cast<uint16_t>(seed.port), Login("default", "cluster-secret"));
    ExpectStorageAndSubscription(*provider);
    // Sixteen slice keys land on every node; each node counted a SET.
    for (const auto& node : cluster.nodes())
        EXPECT_GT(zorv::redis::testing::command_calls(node, "set"), 0) << node.port;

    impl::QevVimoRedisClusterDataPointProvider refused(configuration, seed.host, static_cast<uint16_t>(seed.port),
                                                       Login("default", "wrong-secret"));
    const std::string what = WhatOf([&] { refused.ReadValueRaw(Uri("qev.vimo:///login/x"), "k", 1, ReadPolicy{1}); });
    EXPECT_NE(what.find("login as user \"default\" refused"), std::string::npos) << what;
    EXPECT_EQ(what.find("wrong-secret"), std::string::npos) << what;
}

// The logins of the client configuration: one for the regular and publish/subscribe server, one for
// the external database; the start-up trace masks both passwords and no line shows them.
TEST(RedisLogin, ClientConfigurationLogsInToRegularPubSubAndExternalServers) {
    StartupWorld world;
    PrivateServer regular(kLoginServer);
    PrivateServer external({"--requirepass", "external-secret"});
    auto configuration = StartupWorld::ServicesConfiguration(false);
    const std::string regular_entry = "0:127.0.0.1:" + std::to_string(regular.port()) + ":SINGLE";
    configuration->set_redisServers({regular_entry});
    configuration->set_pubSubServerInfo(regular_entry);
    configuration->set_redisServersExternal({EXTERNAL_ALIAS + ":127.0.0.1:" + std::to_string(external.port()) + ":SINGLE"});
    configuration->set_redisUser("alice");
    configuration->set_redisPassword("alice-secret");
    configuration->set_redisPasswordExternal("external-secret");
    world.ImportClientConfiguration(*configuration);

    std::vector<std::unique_ptr<zorv::log::testing::LogCapture>> captures;
    for (const char* logger : {"QevVimoFactory", "QevVimo", "QevVimoDataPoint", "QevVimoRedisDataPointProvider",
                               "ThreadSubscriberConsumer"})
        captures.push_back(std::make_unique<zorv::log::testing::LogCapture>(logger));
    auto vimo = QevVimoFactory::GetInstance();
    auto events = std::make_shared<DirectoryEvents>();
    vimo->GetDirectoryProvider()->Subscribe(events);

    const Uri uri("qev.vimo:///login/curve");
    auto curve = vimo->CreateDataPoint<std::vector<double>>(uri);
    EXPECT_TRUE(events->created.Take([&](const std::string& u) { return u == uri.string(); }))
        << "the subscriber connection did not log in";
    const std::string alias = EXTERNAL_ALIAS;
    curve->WriteValue(std::vector<double>(300, 2.0), QevVimoUtil::Now(), QevVimoDpQuality::OK, false, &alias, nullptr);
    EXPECT_EQ(vimo->GetDataPoint<std::vector<double>>(uri)->ReadValue(false)->GetValue(), std::vector<double>(300, 2.0));
    vimo->DeleteDataPoint(uri);
    vimo->GetDirectoryProvider()->Unsubscribe(events);

    const auto trace = captures.front()->Messages(log4cplus::TRACE_LOG_LEVEL);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Configuration parameter redisUser:alice"), trace.end());
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Configuration parameter redisPassword:********"), trace.end());
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Configuration parameter redisPasswordExternal:********"),
              trace.end());
    for (const auto& capture : captures)
        for (const auto& line : capture->Lines())
            for (const char* secret : {"alice-secret", "external-secret"})
                EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

}  // namespace
}  // namespace zorv::vimo::testing
