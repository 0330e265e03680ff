/*
 * Checks how providers are registered and chosen, and how a provider's base class hands channel
 * messages to its listeners. The registry is shared by the whole process, so the tests that fill
 * it use a fixture that empties it before and after. The listener tests play the server's part
 * themselves: they subscribe listeners to a RecordingProvider, pass a channel and a text to
 * MessageCallback, and then look at what each listener recorded. MessageCallback has delivered by
 * the time it returns, so those results are read at once, while the catch-up of all listeners is
 * waited for.
 */
#include <gtest/gtest.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "LogCapture.h"
#include "RecordingProvider.h"
#include "log/QevLogManager.h"
#include "provider/qevVimoCallContext.h"
#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoSubscriptionChannel.h"
#include "qevVimoUtil.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;
using zorv::log::testing::LogCapture;
using zorv::vimo::testing::RecordingProvider;

namespace {

// Leaves the process-wide registry empty for the next test.
class RegistryTest : public ::testing::Test {
protected:
    // Cleared before the test too, since a provider left by a test without this fixture would
    // change the number of providers and with it which one a hash selects.
    void SetUp() override { QevVimoProviderFactory::ClearAllDataPointProviders(); }
    void TearDown() override { QevVimoProviderFactory::ClearAllDataPointProviders(); }
};

TEST(QevVimoSubscriptionChannel, NamesAndChannelOfADataPoint) {
    EXPECT_EQ(QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::DELETED_DPS), "DELETED_DPS");
    EXPECT_EQ(QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::CREATED_DPS), "CREATED_DPS");
    EXPECT_EQ(QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::METADATA_UPDATE),
              "METADATA_UPDATE");
    // The one name here that differs from its enumerator: CONFIGURATION travels on the channel
    // "CONFIG".
    EXPECT_EQ(QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::CONFIGURATION), "CONFIG");
    // A number without a name throws instead of giving an empty channel name, on which a message
    // would be lost unnoticed.
    EXPECT_THROW(QevVimoSubscriptionChannel::GetChannelName(static_cast<QevVimoSubscriptionChannel::ChannelType>(4)),
                 std::out_of_range);
    // The channel of a data point is the path of its URI in lower case, without the scheme, so
    // spellings that differ in case meet on one channel.
    EXPECT_EQ(QevVimoUtil::UriToLowerCasePathAsString(Uri("qev.vimo:///Root/Motors/A0")), "/root/motors/a0");
}

// The hash starts at 5381 and for each byte multiplies by 33 and adds the byte, with the remainder
// by 1061413 as the result. "a" gives 5381*33 + 97 = 177670; "ab" gives 177670*33 + 98 = 5863208,
// whose remainder is 556143. Since the hash decides which regular provider holds a data point,
// another formula would look for stored data points in the wrong place.
TEST(QevVimoProviderFactory, HashOverSignedBytes) {
    EXPECT_EQ(QevVimoProviderFactory::Hash(""), 5381u);
    EXPECT_EQ(QevVimoProviderFactory::Hash("a"), 177670u);
    EXPECT_EQ(QevVimoProviderFactory::Hash("ab"), 556143u);
    // A byte above 0x7f counts as negative: 5381*33 - 1.
    EXPECT_EQ(QevVimoProviderFactory::Hash("\xff"), (5381u * 33u - 1u) % 1061413u);
}

TEST_F(RegistryTest, RegularProviderChosenByHashPosition) {
    // EXPECT_THROW looks at the type alone, so the inner handler checks the text and the function
    // name and throws the exception on for the outer check.
    EXPECT_THROW(
        {
            try {
                QevVimoProviderFactory::GetRegularDataPointProvider(Uri("qev.vimo:///a"));
            } catch (const QevVimoException& e) {
                EXPECT_STREQ(e.what(), "No regular data point provider registered.");
                EXPECT_EQ(e.GetFunctionName(), "GetRegularDataPointProviderInternal");
                throw;
            }
        },
        QevVimoException);
    auto under5 = std::make_shared<RecordingProvider>();
    auto under1 = std::make_shared<RecordingProvider>();
    // Registered with the higher number first, so that the test tells sorting by order number from
    // mere registration order: under1 has to end up at position 0.
    QevVimoProviderFactory::RegisterRegularDataPointProvider(5, under5);
    QevVimoProviderFactory::RegisterRegularDataPointProvider(1, under1);
    for (const char* text : {"qev.vimo:///a", "qev.vimo:///b", "qev.vimo:///root/dp1", "qev.vimo:///x/y/z"}) {
        Uri uri(text);
        // The position is the hash of the whole URI text modulo the number of providers; the order
        // numbers 1 and 5 serve for sorting and are not compared with the hash. A hash of 177670,
        // for example, is even and selects position 0, under1. Registering one more provider
        // changes the divisor and so moves data points to other providers.
        auto expected = QevVimoProviderFactory::Hash(uri.string()) % 2 == 0 ? under1 : under5;
        EXPECT_EQ(QevVimoProviderFactory::GetRegularDataPointProvider(uri), expected) << text;
    }
}

TEST_F(RegistryTest, EqualOrderNumbersKeepRegistrationOrder) {
    std::vector<std::shared_ptr<RecordingProvider>> providers;
    for (int i = 0; i < 3; ++i) {
        providers.push_back(std::make_shared<RecordingProvider>());
        // The same number for all three neither replaces an earlier provider nor counts as an
        // error; each gets a position of its own.
        QevVimoProviderFactory::RegisterRegularDataPointProvider(7, providers.back());
    }
    // With three providers a hash of 177670 leaves 1 and would select the second one registered.
    Uri uri("qev.vimo:///root/dp1");
    EXPECT_EQ(QevVimoProviderFactory::GetRegularDataPointProvider(uri),
              providers[QevVimoProviderFactory::Hash(uri.string()) % 3]);
}

TEST_F(RegistryTest, ExternalAliasesPubSubAndClear) {
    auto first = std::make_shared<RecordingProvider>();
    auto second = std::make_shared<RecordingProvider>();
    QevVimoProviderFactory::RegisterExternalDataPointProvider("ext", first);
    // A second registration under a taken alias is ignored without an error: the first provider
    // stays.
    QevVimoProviderFactory::RegisterExternalDataPointProvider("ext", second);
    EXPECT_EQ(QevVimoProviderFactory::GetExternalDataPointProvider("ext"), first);
    try {
        // Aliases are compared with their case, unlike data point channels. FAIL ends the test
        // without throwing, so the handler below cannot mistake it for the expected exception.
        QevVimoProviderFactory::GetExternalDataPointProvider("Ext");
        FAIL();
    } catch (const QevVimoException& e) {
        EXPECT_STREQ(e.what(), "No external data point provider with server alias Ext found");
    }
    // A missing pub/sub provider is reported as null and not by an exception, so callers have to
    // check for it, whereas the regular and external lookups throw.
    EXPECT_EQ(QevVimoProviderFactory::GetPubSubDataPointProvider(), nullptr);
    QevVimoProviderFactory::RegisterPubSubDataPointProvider(first);
    // Here the later registration wins, the opposite of the rule for external aliases.
    QevVimoProviderFactory::RegisterPubSubDataPointProvider(second);
    EXPECT_EQ(QevVimoProviderFactory::GetPubSubDataPointProvider(), second);
    // Gives the regular registry an entry as well, so that the lookup after the clear shows it was
    // emptied and not merely never filled.
    QevVimoProviderFactory::RegisterRegularDataPointProvider(0, first);
    QevVimoProviderFactory::ClearAllDataPointProviders();
    EXPECT_EQ(QevVimoProviderFactory::GetPubSubDataPointProvider(), nullptr);
    EXPECT_EQ(QevVimoProviderFactory::GetDirectoryProvider(), nullptr);
    EXPECT_THROW(QevVimoProviderFactory::GetRegularDataPointProvider(Uri("qev.vimo:///a")), QevVimoException);
    EXPECT_THROW(QevVimoProviderFactory::GetExternalDataPointProvider("ext"), QevVimoException);
}

TEST(QevVimoProviderFactory, SharedExecutorRunsWork) {
    auto& executor = QevVimoProviderFactory::GetExecutor();
    // The same address twice: callers share one executor, and work submitted by one competes with
    // that of the others.
    EXPECT_EQ(&executor, &QevVimoProviderFactory::GetExecutor());
    std::promise<int> done;
    executor.submit([&done] { done.set_value(42); });
    // Taking the future after submitting is fine: the promise keeps the value even if the work has
    // finished by then.
    auto result = done.get_future();
    // The bounded wait turns an executor that never runs the work into a failure after five
    // seconds; get() alone would wait forever.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), 42);
}

TEST(QevVimoCallContext, PoolIsEmptyUntilSet) { EXPECT_EQ(QevVimoCallContext::GetThreadPool(), nullptr); }

// Listener that records its calls and can be told to throw.
class Listener : public QevVimoDataPointProviderListener {
public:
    void OnMessage(const std::string& channel, std::string_view message) override {
        // The text is copied because a string_view owns nothing and the bytes need not outlive the
        // call. Building the string from the view keeps embedded NUL bytes.
        messages.emplace_back(channel, std::string(message));
    }
    void OnDeleted(const Uri& uri) override {
        // Recorded before the throw, so a listener told to fail still counts the call; the last
        // check of the deletion test relies on this order.
        deleted.push_back(uri.string());
        if (throw_on_delete) throw std::runtime_error("listener failed");
    }
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::string> deleted;
    bool throw_on_delete = false;
};

TEST(QevVimoDataPointProviderImplBase, SubscribeOnceUnsubscribeByIdentity) {
    auto provider = std::make_shared<RecordingProvider>();
    auto listener = std::make_shared<Listener>();
    provider->Subscribe(Uri("qev.vimo:///a"), listener);
    provider->Subscribe(Uri("qev.vimo:///b"), listener);
    // Two data points for the same listener raise one subscribe event, not two.
    EXPECT_EQ(provider->subscribe_events, 1);
    // A listener that never subscribed is ignored without an error or an event.
    provider->Unsubscribe(Uri("qev.vimo:///zzz"), std::make_shared<Listener>());
    EXPECT_EQ(provider->unsubscribe_events, 0);
    provider->MessageCallback("/a", std::string("x\0y", 3));
    ASSERT_EQ(listener->messages.size(), 1u);
    EXPECT_EQ(listener->messages[0].second, std::string("x\0y", 3));
    // The URI does not matter here: the listener never subscribed for /zzz, yet the call ends its
    // subscriptions for /a and /b, because it is found by its identity. The two messages after it,
    // one on a data point's channel and one on a fixed channel, no longer arrive.
    provider->Unsubscribe(Uri("qev.vimo:///zzz"), listener);
    EXPECT_EQ(provider->unsubscribe_events, 1);
    provider->MessageCallback("/a", "again");
    provider->MessageCallback("CREATED_DPS", "again");
    EXPECT_EQ(listener->messages.size(), 1u);
}

// A data point's channel reaches only the listeners subscribed for that data point (its path in
// lower case); a fixed channel reaches every listener.
TEST(QevVimoDataPointProviderImplBase, MessagesAreRoutedByChannel) {
    auto provider = std::make_shared<RecordingProvider>();
    auto a = std::make_shared<Listener>();
    auto a_too = std::make_shared<Listener>();
    auto b = std::make_shared<Listener>();
    provider->Subscribe(Uri("qev.vimo:///Root/A"), a);
    // Differs from the subscription above in case alone, so both listeners belong to the channel
    // "/root/a".
    provider->Subscribe(Uri("qev.vimo:///root/a"), a_too);
    provider->Subscribe(Uri("qev.vimo:///root/b"), b);
    provider->MessageCallback("/root/a", "value");
    provider->MessageCallback("/root/c", "nobody");
    provider->MessageCallback("METADATA_UPDATE", "12 Meta");
    using Messages = std::vector<std::pair<std::string, std::string>>;
    const Messages of_a{{"/root/a", "value"}, {"METADATA_UPDATE", "12 Meta"}};
    EXPECT_EQ(a->messages, of_a);
    EXPECT_EQ(a_too->messages, of_a);
    EXPECT_EQ(b->messages, (Messages{{"METADATA_UPDATE", "12 Meta"}}));
    // Ends the subscription of this listener alone; the other one on the same data point goes on
    // receiving.
    provider->Unsubscribe(Uri("qev.vimo:///root/a"), a);
    provider->MessageCallback("/root/a", "later");
    EXPECT_EQ(a->messages.size(), 2u);
    EXPECT_EQ(a_too->messages.back(), (std::pair<std::string, std::string>{"/root/a", "later"}));
    // A channel that had no listener reaches one that subscribed since.
    provider->MessageCallback("/root/c", "nobody yet");
    auto c = std::make_shared<Listener>();
    provider->Subscribe(Uri("qev.vimo:///root/c"), c);
    provider->MessageCallback("/root/c", "now");
    EXPECT_EQ(c->messages, (Messages{{"/root/c", "now"}}));
    // A listener that left is let go by the round after, not kept until its channel's next message.
    const std::weak_ptr<Listener> gone = a_too;
    provider->Unsubscribe(Uri("qev.vimo:///root/a"), a_too);
    a_too.reset();
    provider->EndRound();
    EXPECT_TRUE(gone.expired());
}

// Records what it hears, in order: "lost", each message's text, "caught up".
class LossListener : public QevVimoDataPointProviderListener {
public:
    void OnMessage(const std::string&, std::string_view message) override { Add(std::string(message)); }
    void OnDeleted(const Uri& uri) override { Add("deleted"); }
    void OnMessagesLost() override { Add("lost"); }
    // Returns true at once and ignores the number, so the catch-up has no reason to wait for this
    // listener.
    bool OnResubscribed(unsigned) override {
        Add("caught up");
        return true;
    }
    // Hands out a copy made under the lock, so that a test can examine it while the catch-up may
    // still be adding events.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // The count is the total since the listener was made, not the number of new events, so callers
    // add what they have already seen. Returns false if the total is not reached within ten
    // seconds.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_events.size() >= count; });
    }

private:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

// A loss costs nothing per listener when reported: each listener hears of it once, before its
// next message (its data point's or a fixed channel's), when the owner of its barrier asks
// (TellLosses), or at the catch-up of all listeners, before its catch-up; a listener that
// subscribed after the loss never does.
TEST(QevVimoDataPointProviderImplBase, ALossIsToldOnceWhereEachListenerNextTakesPart) {
    auto provider = std::make_shared<RecordingProvider>();
    std::map<std::string, std::shared_ptr<LossListener>> listeners;
    for (const char* name : {"a", "b", "c"}) {
        listeners[name] = std::make_shared<LossListener>();
        provider->Subscribe(Uri(std::string("qev.vimo:///") + name), listeners[name]);
    }
    // Two losses in a row before a listener takes part again are told to it as one "lost".
    provider->MessagesDropped();
    provider->MessagesDropped();
    // Subscribed after the loss, so it missed nothing and its list begins with the next message it
    // gets.
    listeners["late"] = std::make_shared<LossListener>();
    provider->Subscribe(Uri("qev.vimo:///late"), listeners["late"]);
    // The first message to "a" brings "lost" ahead of it; the second comes alone, as the loss has
    // been told by then.
    provider->MessageCallback("/a", "1");
    provider->MessageCallback("/a", "2");
    provider->TellLosses(listeners["b"]);
    provider->TellLosses(listeners["b"]);
    // A fixed channel reaches all four listeners. "c" has taken part in nothing since the loss and
    // hears of it here, before the message; "a" and "b" have been told already.
    provider->MessageCallback("METADATA_UPDATE", "m");
    provider->MessageCallback("/late", "3");
    using Events = std::vector<std::string>;
    EXPECT_EQ(listeners["a"]->Events(), (Events{"lost", "1", "2", "m"}));
    EXPECT_EQ(listeners["b"]->Events(), (Events{"lost", "m"}));
    EXPECT_EQ(listeners["c"]->Events(), (Events{"lost", "m"}));
    EXPECT_EQ(listeners["late"]->Events(), (Events{"m", "3"}));

    // Told by the catch-up of all, each before it catches up; once only.
    provider->MessagesDropped();
    // After the new loss this gives "a" two more events, "lost" and "4", so that the catch-up has
    // nothing left to tell it about the loss.
    provider->MessageCallback("/a", "4");
    provider->CatchUpAll();
    for (auto& [name, listener] : listeners) {
        SCOPED_TRACE(name);
        // The events already there: for "a" the 4 checked above plus "lost" and "4", for the
        // others 2. The catch-up adds one to "a" and two to the rest, so the waits are for 7 and 4
        // events. "late" now belongs to the rest, because it was subscribed when this second loss
        // came.
        const size_t before = name == "a" ? 6 : 2;
        ASSERT_TRUE(listener->WaitFor(before + (name == "a" ? 1 : 2)));
        Events events = listener->Events();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(events, (name == "a" ? Events{"caught up"} : Events{"lost", "caught up"}));
    }
    provider->MessageCallback("/c", "5");
    EXPECT_EQ(listeners["c"]->Events().back(), "5");
    // For "c": 2 events before the catch-up, "lost" and "caught up" from it, and "5". A sixth
    // would mean that the loss was told twice.
    EXPECT_EQ(listeners["c"]->Events().size(), 5u);
}

TEST(QevVimoDataPointProviderImplBase, DeletedAnnouncementsGoToOnDeleted) {
    auto provider = std::make_shared<RecordingProvider>();
    std::vector<std::shared_ptr<Listener>> listeners;
    for (int i = 0; i < 3; ++i) {
        listeners.push_back(std::make_shared<Listener>());
        provider->Subscribe(Uri("qev.vimo:///a"), listeners.back());
    }
    // All three listen to /a and yet hear of /root/dp1, as the deletion channel is a fixed one.
    // The part up to the blank is cut off and the rest is read as the URI.
    provider->MessageCallback("DELETED_DPS", "12 qev.vimo:///root/dp1");
    for (auto& l : listeners) EXPECT_EQ(l->deleted, std::vector<std::string>{"qev.vimo:///root/dp1"});

    // Malformed announcements call nobody and raise nothing.
    provider->MessageCallback("DELETED_DPS", "no-blank");
    provider->MessageCallback("DELETED_DPS", "12 not-a-uri");
    for (auto& l : listeners) EXPECT_EQ(l->deleted.size(), 1u);

    // The listener walk is in map order: the middle one throws, the one after it is told all the
    // same, and the failure is logged once.
    std::vector<std::shared_ptr<Listener>> ordered = listeners;
    // Comparing shared pointers orders them by address, which matches a map keyed by the
    // listener's pointer. The copies point to the subscribed listeners, so the flag set below
    // reaches one of them.
    std::sort(ordered.begin(), ordered.end());
    ordered[1]->throw_on_delete = true;
    zorv::log::testing::LogCapture capture("RecordingProvider");
    EXPECT_NO_THROW(provider->MessageCallback("DELETED_DPS", "13 qev.vimo:///root/dp2"));
    for (auto& l : ordered) EXPECT_EQ(l->deleted.size(), 2u);
    // Comparing the whole list shows that there was one warning and no other, and that it names
    // the data point and the listener's error.
    EXPECT_EQ(capture.Messages(log4cplus::WARN_LOG_LEVEL),
              std::vector<std::string>{"Listener OnDeleted for data point uri:qev.vimo:///root/dp2 failed. What: listener failed"});
}

// Operations a provider does not supply throw by default. A default that quietly returned would
// let a caller believe it held a lock, or that old data had been deleted.
TEST(QevVimoDataPointProvider, MissingOperationsFailLoudly) {
    RecordingProvider provider;
    Uri uri("qev.vimo:///a");
    try {
        provider.Lock(uri, std::chrono::seconds(1), std::chrono::seconds(1));
        FAIL();
    } catch (const QevVimoIllegalOperationException& e) {
        EXPECT_STREQ(e.what(), "Illegal operation");
    }
    std::shared_ptr<QevVimoDpValueBase> current;
    EXPECT_THROW(provider.LockAndReadValue(uri, std::chrono::seconds(1), std::chrono::seconds(1), current),
                 QevVimoIllegalOperationException);
    EXPECT_THROW(provider.Unlock(uri, "id"), QevVimoIllegalOperationException);
    EXPECT_THROW(provider.DeleteOld(uri), QevVimoIllegalOperationException);
    EXPECT_THROW(provider.ExpireOld(uri, ExpirePolicy{}), QevVimoIllegalOperationException);
    EXPECT_THROW(provider.ExpireOldSliced(uri, ExpirePolicy{}), QevVimoIllegalOperationException);
}

TEST_F(RegistryTest, PublishingWithAndWithoutProvider) {
    auto logger = zorv::log::QevLogManager::GetLogger("PublishingTest");
    LogCapture capture("PublishingTest");
    const std::string warning = "data point provider for pub/sub not set. No publishing support.";
    // One call by channel type and one by channel name: both overloads warn and return when no
    // provider is set, so publishing never fails its caller for that reason.
    QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::CREATED_DPS, "1 qev.vimo:///a", logger);
    QevVimoUtil::PublishMessage("/a", "x", logger);
    EXPECT_EQ(capture.Count(log4cplus::WARN_LOG_LEVEL, warning), 2u);

    auto provider = std::make_shared<RecordingProvider>();
    QevVimoProviderFactory::RegisterPubSubDataPointProvider(provider);
    // The length is given because the text begins with a NUL byte; without it the string would be
    // empty and the comparison below would prove nothing.
    const std::string binary("\x00\x01\x00z", 4);
    QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::CREATED_DPS, "1 qev.vimo:///a", logger);
    QevVimoUtil::PublishMessage("/a", binary, logger);
    auto published = provider->Published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0], std::make_pair(std::string("CREATED_DPS"), std::string("1 qev.vimo:///a")));
    EXPECT_EQ(published[1].second, binary);
    // Still the two warnings from before the registration, so publishing through a provider logs
    // none.
    EXPECT_EQ(capture.Count(log4cplus::WARN_LOG_LEVEL, warning), 2u);
}

}  // namespace
