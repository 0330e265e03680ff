// The directory tree provider over the real Redis publish/subscribe provider and a configuration
// store of its own: filling at construction, its failures, and the announcements of another
// provider object reaching the tree and the directory listeners.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/DataPointWorld.h"
#include "support/WhatOf.h"
#include "LogCapture.h"
#include "provider/qevVimoDirectoryTreeProvider.h"

namespace zorv::vimo::testing {
namespace {

using impl::QevVimoDirectoryTreeProvider;
using zorv::config::testing::InjectedFailure;
using zorv::config::testing::InjectFailure;
using Children = std::map<std::string, bool>;

// One entry in a listener's inbox: created is true for OnCreated and false for OnDeleted, and uri
// holds the text of the whole URI.
struct Event {
    bool created;
    std::string uri;
};

// Records the events below one prefix (other test processes announce their own data points).
class RecordingDirectoryListener : public QevVimoDirectoryTreeProviderListener {
public:
    // The added "/" keeps a prefix such as "/t1" from also matching "/t10/a". Paths are compared
    // from their first character, so the prefix must itself begin with "/".
    explicit RecordingDirectoryListener(std::string prefix) : m_prefix(std::move(prefix) + "/") {}
    void OnCreated(const Uri& uri) override { Record(true, uri); }
    void OnDeleted(const Uri& uri) override { Record(false, uri); }
    // The next event, which must be this one.
    void Expect(bool created, const std::string& uri) {
        // Takes one event per call, so a surplus event shows up as a mismatch in a later Expect or
        // as a Size() above zero at the end.
        auto event = events.Take();
        // Fatal, because the next lines dereference the optional. It leaves this helper but not
        // the calling test, which goes on with its next statement.
        ASSERT_TRUE(event.has_value()) << "no event for " << uri;
        EXPECT_EQ(event->created, created) << uri;
        EXPECT_EQ(event->uri, uri);
    }
    Inbox<Event> events;

private:
    void Record(bool created, const Uri& uri) {
        // Searching from position 0 can match at the very start alone, which makes this a
        // starts-with check.
        if (uri.path().rfind(m_prefix, 0) == 0) events.Put({created, uri.string()});
    }
    std::string m_prefix;
};

class DirectoryTreeProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto address = HostAndPort(RequireEnv("VIMO_TEST_REDIS"));
        // Changes a copy, so a configuration object already held elsewhere keeps its values. The
        // copy is installed before the providers below are built.
        auto settings = std::make_shared<VimoDbConfiguration>(*QevVimoGlobal::GetVimoDbConfiguration());
        settings->db_subscriber_socket_timeout_ms = 250;  // channels become live sooner
        QevVimoGlobal::SetVimoDbConfiguration(settings);
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        // Two provider objects use the same address: this one is registered and subscribed, the
        // other one just publishes, so an announcement has to travel through Redis to reach the
        // directory.
        pub_sub = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, address.first, address.second);
        publisher = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, address.first, address.second);
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(pub_sub);
        pub_sub->StartSubscription();
        // Tests and other processes may use the same channels at the same time, so each test works
        // below a path of its own.
        prefix = UniquePrefix(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // The locals of a test body, among them the directory, are destroyed before this runs, while
    // the provider is still registered and subscribed.
    void TearDown() override {
        QevVimoProviderFactory::ClearAllDataPointProviders();
        pub_sub->StopSubscription();
    }

    Uri Path(const std::string& rest) const { return Uri("qev.vimo://" + prefix + rest); }
    std::string Text(const std::string& rest) const { return Path(rest).string(); }

    // Published by another provider object, as another process would.
    void Announce(const std::string& channel, const std::string& payload) {
        publisher->Publish(channel, QevVimoUtil::ConstructGeneralMessage(QevVimoUtil::Now(), payload));
    }
    // Waits until "CREATED_DPS" reaches the subscriber (before the directory provider exists).
    void WaitForLiveChannel() {
        // Redis does not keep published messages for later subscribers. An announcement sent
        // before the channel is live would be lost, and the test would wait for an event that
        // cannot come.
        auto probe = std::make_shared<ChannelProbe>("CREATED_DPS");
        const bool live = WaitUntilLive(*pub_sub, Uri("qev.vimo:///probe"), probe);
        // Done before the assertion, which returns at once on failure and would leave the probe
        // subscribed.
        pub_sub->Unsubscribe(Uri("qev.vimo:///probe"), probe);
        ASSERT_TRUE(live);
    }

    // Declared before the providers, so it is destroyed after them.
    TemporaryConfigStore store;
    std::shared_ptr<impl::QevVimoRedisDataPointProvider> pub_sub;
    std::shared_ptr<impl::QevVimoRedisDataPointProvider> publisher;
    std::string prefix;
};

TEST_F(DirectoryTreeProviderTest, FillsFromTheStoreAndFollowsAnnouncements) {
    // Both nodes must be in the store before the directory is constructed, because they reach the
    // tree through the filling at construction and are not announced.
    TemporaryConfigStore::SaveDataPointNode(Path("/a/b"), "VimoDoubleStd");
    TemporaryConfigStore::SaveDataPointNode(Path("/a/c"), "VimoDoubleStd");
    WaitForLiveChannel();
    auto directory = std::make_shared<QevVimoDirectoryTreeProvider>();
    EXPECT_EQ(directory->GetChildren(Path("/a")), (Children{{Text("/a/b"), true}, {Text("/a/c"), true}}));

    auto listener = std::make_shared<RecordingDirectoryListener>(prefix);
    directory->Subscribe(listener);
    // Were the listener held twice, the created events below would arrive doubled, and the Expect
    // for the deletion would take a surplus created event and fail.
    directory->Subscribe(listener);  // once is enough
    Announce("CREATED_DPS", Text("/a/d/e"));
    listener->Expect(true, Text("/a/d/e"));
    // Read right after the event, so the tree must already hold the new data point when the
    // listeners are told.
    EXPECT_EQ(directory->GetChildren(Path("/a/d")), (Children{{Text("/a/d/e"), true}}));

    Announce("CREATED_DPS", Text("/a/d/e"));  // again: the tree stays, listeners hear it again
    listener->Expect(true, Text("/a/d/e"));
    Announce("DELETED_DPS", Text("/a/d/e"));
    listener->Expect(false, Text("/a/d/e"));
    // Deleting "/a/d/e" empties "/a/d", which is pruned too; otherwise it would still be listed
    // here with the value false.
    EXPECT_EQ(directory->GetChildren(Path("/a")), (Children{{Text("/a/b"), true}, {Text("/a/c"), true}}));

    auto selected = directory->GetDatapointsUris({Path("/a/*")});
    EXPECT_EQ(selected, (std::vector<Uri>{Path("/a/b"), Path("/a/c")}));

    directory->Unsubscribe(listener);
    auto other = std::make_shared<RecordingDirectoryListener>(prefix);
    directory->Subscribe(other);
    Announce("CREATED_DPS", Text("/f"));
    // Waiting for the new listener's event first means the old inbox is checked after "/f" was
    // delivered, not before.
    other->Expect(true, Text("/f"));
    EXPECT_EQ(listener->events.Size(), 0u);  // no second copy of any event, nothing after Unsubscribe
}

TEST_F(DirectoryTreeProviderTest, MalformedAnnouncementsChangeNothingAndAreLogged) {
    TemporaryConfigStore::SaveDataPointNode(Path("/a/b"), "VimoDoubleStd");
    WaitForLiveChannel();
    // Capturing starts before the directory exists and covers this one logger, so the error count
    // below is not mixed with other loggers' messages.
    zorv::log::testing::LogCapture log("DirectoryTreeSubscriptionManager");
    auto directory = std::make_shared<QevVimoDirectoryTreeProvider>();
    auto listener = std::make_shared<RecordingDirectoryListener>(prefix);
    directory->Subscribe(listener);

    publisher->Publish("CREATED_DPS", "no-blank-here");
    // The blanks inside the payload make the general message itself unreadable, so this gives the
    // same error as the message without a blank, before any URI is parsed.
    Announce("CREATED_DPS", "not a uri");
    Announce("CREATED_DPS", "no-scheme");
    // A valid URI on a channel that does not change the tree: neither an event nor an error is
    // expected.
    Announce("METADATA_UPDATE", Text("/x"));
    publisher->Publish("/directorytreeprovider", Text("/y"));  // the manager's own channel
    Announce("DELETED_DPS", "no-scheme");  // the Redis provider drops it before any listener
    Announce("CREATED_DPS", Text("/done"));  // handled after all of the above
    // An event from "/x" or "/y" would lie below the prefix, arrive first and be taken here in
    // place of "/done".
    listener->Expect(true, Text("/done"));
    EXPECT_EQ(listener->events.Size(), 0u);

    directory->Unsubscribe(listener);
    // The inbox is empty and its listener unsubscribed, so it can now collect the visited URIs;
    // the created flag has no meaning here.
    std::function<void(Uri)> collect = [&](Uri uri) { listener->events.Put({true, uri.string()}); };
    std::function<bool(Uri)> mine = [&](Uri uri) { return uri.path().rfind(prefix + "/", 0) == 0; };
    directory->VisitIf(collect, mine);
    EXPECT_EQ(listener->events.Size(), 2u);  // /a/b and /done

    const auto errors = log.Messages(log4cplus::ERROR_LOG_LEVEL);
    // Fatal, because the lines below index the first three entries.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "Inserting into directory tree failed: General message invalid. Could not extract msg");
    EXPECT_EQ(errors[1], "Inserting into directory tree failed: General message invalid. Could not extract msg");
    EXPECT_EQ(errors[2].rfind("Inserting into directory tree failed: invalid URI \"no-scheme\"", 0), 0u) << errors[2];
}

TEST_F(DirectoryTreeProviderTest, EmptyStoreGivesAWorkingEmptyDirectory) {
    auto directory = std::make_shared<QevVimoDirectoryTreeProvider>();
    // The path "/" names the root, which exists even in an empty tree, so the answer is an empty
    // map and not an exception.
    EXPECT_TRUE(directory->GetChildren(Uri("qev.vimo:///")).empty());
    zorv::log::testing::LogCapture log("QevVimoDirectoryTreeProvider");
    EXPECT_THROW(directory->GetChildren(Uri("qev.vimo://host")), QevVimoDpUndefinedException);
    EXPECT_EQ(log.Count(log4cplus::ERROR_LOG_LEVEL, "Get children for uri: qev.vimo://host failed. Uri has no path."), 1u);
}

TEST_F(DirectoryTreeProviderTest, ConstructionFailures) {
    const std::string config_prefix = QevVimoGlobal::GetTargetConfigDataPointsUriPrefix();
    const std::string storage = "QevVimoStorageError:Storage exception occurred: ";
    struct Case {
        InjectedFailure failure;
        std::string what;
        std::string error_log;
    };
    // The exception text and the logged text differ for a missing path, the storage error puts a
    // prefix before the logged text, and the timeout uses one text for both.
    const std::vector<Case> cases = {
        {InjectedFailure::PathNotFound, "The data point " + config_prefix + " with this name does not exist.",
         "Configuration failed. Path " + config_prefix + " not found: injected"},
        {InjectedFailure::ConfigException, storage + "Unexpected config exception occurred: injected",
         "Unexpected config exception occurred: injected"},
        {InjectedFailure::Timeout,
         "Timeout while trying to connect to config server and  getting the path " + config_prefix +
             " .Check the config service settings",
         "Timeout while trying to connect to config server and  getting the path " + config_prefix +
             " .Check the config service settings"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the count of one refers to this construction.
        zorv::log::testing::LogCapture log("QevVimoDirectoryTreeProvider");
        // Armed again before each construction, since the constructor's reading of the store is
        // what has to fail.
        InjectFailure(c.failure, "injected", 1, "GetChildren");
        EXPECT_EQ(WhatOf([] { QevVimoDirectoryTreeProvider provider; }), c.what);
        EXPECT_EQ(log.Count(log4cplus::ERROR_LOG_LEVEL, c.error_log), 1u) << c.error_log;
    }
    // WhatOf compares texts; these two constructions check the exception types as well.
    InjectFailure(InjectedFailure::PathNotFound, "injected", 1, "GetChildren");
    EXPECT_THROW(QevVimoDirectoryTreeProvider(), QevVimoDpUndefinedException);
    InjectFailure(InjectedFailure::Timeout, "injected", 1, "GetChildren");
    EXPECT_THROW(QevVimoDirectoryTreeProvider(), QevVimoTimeoutException);

    TemporaryConfigStore::SaveDataPointNode(Path("/a/b"), "VimoDoubleStd");
    // No failure is injected now. With no provider registered, construction fails at subscribing
    // instead, and the error appears under the subscription manager's logger.
    QevVimoProviderFactory::ClearAllDataPointProviders();
    zorv::log::testing::LogCapture log("DirectoryTreeSubscriptionManager");
    EXPECT_EQ(WhatOf([] { QevVimoDirectoryTreeProvider provider; }),
              storage + "Data point provider for pub/sub not set. No subscriptions support.");
    EXPECT_EQ(log.Count(log4cplus::ERROR_LOG_LEVEL, "Data point provider for pub/sub not set. No subscriptions support."), 1u);
}

}  // namespace
}  // namespace zorv::vimo::testing
