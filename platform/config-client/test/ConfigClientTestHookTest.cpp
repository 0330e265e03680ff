/*
 * Checks that failures armed in advance are raised by client calls in place of their normal work.
 * A failure is armed with a kind, a text, a number of calls and, if wanted, one operation; each
 * matching call uses up one and throws. The armed failures are shared by all threads, so the tests
 * also watch the number still pending. failureOf() turns the outcome of a call into two strings
 * that can be compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "StoreTestSupport.h"
#include "config/QevConfigExceptions.h"
#include "kesh/TimeoutException.h"

namespace {

using namespace zorv::config;
using namespace zorv::config::test;
using zorv::config::testing::InjectedFailure;
using zorv::config::testing::InjectFailure;
using zorv::config::testing::PendingInjectedFailures;
using zorv::config::testing::ResetInjectedFailures;

using ConfigClientTestHook = StoreTest;

// The most derived of the failures a client call can raise, and its text.
std::pair<std::string, std::string> failureOf(const std::function<void()>& call) {
    // Handlers are tried from top to bottom, so the general QevConfigException stands last; placed
    // first it would also take the exceptions derived from it. Types not named here pass through
    // and fail the test.
    try {
        call();
    } catch (const zorv::kesh::TimeoutException& e) {
        return {"Timeout", e.what()};
    } catch (const QevPathNotFound& e) {
        return {"PathNotFound", e.what()};
    } catch (const QevConfigDeleteException& e) {
        return {"DeleteException", e.what()};
    } catch (const QevConfigException& e) {
        return {"ConfigException", e.what()};
    }
    return {"none", ""};
}

TEST_F(ConfigClientTestHook, EachKindOfFailureIsRaisedOnceWithItsText) {
    auto uri = remoteNode("/vimo/datapoints/a");
    QevConfigClient::SaveTargetConfig(uri, dataPointNode("stored"));
    const std::vector<std::pair<InjectedFailure, std::string>> rows{
        {InjectedFailure::Timeout, "Timeout"},
        {InjectedFailure::ConfigException, "ConfigException"},
        {InjectedFailure::PathNotFound, "PathNotFound"},
        {InjectedFailure::DeleteException, "DeleteException"},
    };
    for (const auto& [failure, kind] : rows) {
        SCOPED_TRACE(kind);
        InjectFailure(failure, "injected " + kind);
        EXPECT_EQ(failureOf([&] { QevConfigClient::RetrieveConfig(uri, -1); }),
                  std::make_pair(kind, "injected " + kind));
        // The same call now succeeds: the failure was used up by one call and left the stored node
        // alone.
        EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, -1)), "stored");
    }
}

TEST_F(ConfigClientTestHook, FailuresCanBeArmedForOneOperationAndSeveralCalls) {
    auto uri = remoteNode("/vimo/datapoints/a");
    QevConfigClient::SaveTargetConfig(uri, dataPointNode("stored"));
    InjectFailure(InjectedFailure::DeleteException, "refused", 2, "DeleteConfig");
    InjectFailure(InjectedFailure::Timeout, "slow", 1, "RetrieveMetadata");
    // Counted in calls, not in armings: two of DeleteConfig and one of RetrieveMetadata.
    EXPECT_EQ(PendingInjectedFailures(), 3);

    // Nothing is armed for RetrieveConfig, so this call works and uses up none of the three.
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, -1)), "stored");
    EXPECT_EQ(failureOf([&] { QevConfigClient::DeleteConfig(uri, -1); }).first, "DeleteException");
    EXPECT_EQ(failureOf([] { QevConfigClient::RetrieveMetadata("remote", "M", -1); }), std::make_pair(std::string("Timeout"), std::string("slow")));
    EXPECT_EQ(failureOf([&] { QevConfigClient::DeleteConfig(uri, -1); }).first, "DeleteException");
    EXPECT_EQ(PendingInjectedFailures(), 0);
    // The third delete reaches the store and finds the node, which the two failed ones had left in
    // place.
    EXPECT_EQ(failureOf([&] { QevConfigClient::DeleteConfig(uri, -1); }).first, "none");

    // Armed failures come before everything else, the write switch included: a save can be made
    // to report a missing path.
    QevConfigClient::SetWriteEnabled(false);
    InjectFailure(InjectedFailure::PathNotFound, "gone", 1, "SaveTargetConfig");
    EXPECT_EQ(failureOf([&] { QevConfigClient::SaveTargetConfig(uri, dataPointNode("x")); }).first, "PathNotFound");
    // The armed failure is spent, so the second save meets the write switch.
    EXPECT_EQ(failureOf([&] { QevConfigClient::SaveTargetConfig(uri, dataPointNode("x")); }).first, "ConfigException");
}

TEST_F(ConfigClientTestHook, ResetDisarmsAndBadArmingIsRefused) {
    InjectFailure(InjectedFailure::ConfigException, "never", 5);
    ResetInjectedFailures();
    EXPECT_EQ(PendingInjectedFailures(), 0);
    EXPECT_EQ(failureOf([] { QevConfigClient::GetChildren(remoteNode("/vimo")); }).first, "none");
    // A misspelt operation would match no call and stay pending unnoticed, so it is refused when
    // armed, as is a count of 0.
    EXPECT_THROW(InjectFailure(InjectedFailure::Timeout, "x", 1, "RetrieveConfg"), std::invalid_argument);
    EXPECT_THROW(InjectFailure(InjectedFailure::Timeout, "x", 0), std::invalid_argument);
    EXPECT_EQ(PendingInjectedFailures(), 0);
}

TEST_F(ConfigClientTestHook, EachArmedCallFiresOnceAcrossThreads) {
    // The threads make 8 * 20 = 160 calls, more than the 50 armed, so exactly 50 must throw
    // however the calls interleave.
    constexpr int ARMED = 50, THREADS = 8, CALLS = 20;
    InjectFailure(InjectedFailure::Timeout, "t", ARMED, "GetChildren");
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&] {
            for (int call = 0; call < CALLS; ++call) {
                try {
                    QevConfigClient::GetChildren(remoteNode("/vimo"));
                } catch (const zorv::kesh::TimeoutException&) {
                    ++fired;
                }
            }
        });
    }
    // All threads must have ended before the count is final and before the locals they hold by
    // reference go.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(fired, ARMED);
    EXPECT_EQ(PendingInjectedFailures(), 0);
}

}  // namespace
