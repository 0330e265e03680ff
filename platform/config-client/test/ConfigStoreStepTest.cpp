// Steps paused inside the store through the step hook: what a late step changes, and whom a
// stopped step keeps waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "StoreTestSupport.h"
#include "config/QevConfigExceptions.h"
#include "kesh/TimeoutException.h"

namespace {

using namespace zorv::config;
using namespace zorv::config::test;
using zorv::config::testing::SetStepHook;
using zorv::config::testing::SetStoreLockWaitLimit;
using zorv::config::testing::StepPoint;
using Uri = zorv::kesh::Uri;

class ConfigStoreStep : public StoreTest {
protected:
    void TearDown() override {
        SetStepHook(nullptr);
        SetStoreLockWaitLimit(std::chrono::seconds(30));
        StoreTest::TearDown();
    }
};

const Uri A = remoteNode("/vimo/datapoints/a");
const Uri B = remoteNode("/vimo/datapoints/b");

std::string pointName(StepPoint point) { return point == StepPoint::kBegun ? "begun" : "locked"; }

// Runs `run` in a child process and returns its pid; the child exits 0 when it returned.
pid_t inChild(const std::function<void()>& run) {
    pid_t child = ::fork();
    if (child != 0) return child;
    int code = 1;
    try {
        SetStepHook(nullptr);
        run();
        code = 0;
    } catch (...) {
    }
    ::_exit(code);
}

bool exitedCleanly(pid_t child) {
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ConfigStoreStep, TheHookSeesEachOperationBeginAndHoldTheLock) {
    std::vector<std::string> seen;
    SetStepHook([&](const std::string& operation, const Uri& node, StepPoint point) {
        seen.push_back(operation + " " + node.string() + " " + pointName(point));
    });
    const std::string a = " " + A.string();
    struct Case {
        std::function<void()> call;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {[] { QevConfigClient::SaveTargetConfig(A, dataPointNode("x"), "op"); },
         {"SaveTargetConfig" + a + " begun", "SaveTargetConfig" + a + " locked"}},
        {[] { EXPECT_THROW(QevConfigClient::SaveTargetConfig(A, dataPointNode("y")), QevConfigException); },
         {"SaveTargetConfig" + a + " begun"}},
        {[] { QevConfigClient::RetrieveConfig(A, -1); }, {"RetrieveConfig" + a + " begun"}},
        {[] { EXPECT_EQ(QevConfigClient::RetrieveOwner(A), "op"); },
         {"RetrieveOwner" + a + " begun", "RetrieveOwner" + a + " locked"}},
        {[] { QevConfigClient::UpdateConfig(A, -1, dataPointNode("z")); },
         {"UpdateConfig" + a + " begun", "UpdateConfig" + a + " locked"}},
        {[] { EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(A, "other")); }, {"DeleteConfigOwnedBy" + a + " begun"}},
        {[] { EXPECT_TRUE(QevConfigClient::DeleteConfigOwnedBy(A, "op")); },
         {"DeleteConfigOwnedBy" + a + " begun", "DeleteConfigOwnedBy" + a + " locked"}},
        {[] { QevConfigClient::SaveTargetConfig(A, dataPointNode("x")); },
         {"SaveTargetConfig" + a + " begun", "SaveTargetConfig" + a + " locked"}},
        {[] { QevConfigClient::DeleteConfig(A, -1); }, {"DeleteConfig" + a + " begun", "DeleteConfig" + a + " locked"}},
        {[] { EXPECT_THROW(QevConfigClient::DeleteConfig(A, -1), QevPathNotFound); }, {"DeleteConfig" + a + " begun"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        seen.clear();
        cases[i].call();
        EXPECT_EQ(seen, cases[i].expected);
    }

    // A hook that raises at kLocked stops the step with nothing changed; after the hook is
    // removed no call reaches it.
    SetStepHook([](const std::string&, const Uri&, StepPoint point) {
        if (point == StepPoint::kLocked) throw QEV_CREATE_EXCEPTION(QevConfigException, "stopped by the test");
    });
    EXPECT_THROW(QevConfigClient::SaveTargetConfig(A, dataPointNode("x"), "op"), QevConfigException);
    SetStepHook(nullptr);
    EXPECT_THROW(QevConfigClient::RetrieveOwner(A), QevPathNotFound);
    EXPECT_FALSE(std::filesystem::exists(root_ / "remote" / "node" / "vimo___datapoints___a"));
}

// A deletion of the node it read stalls before the store sees it, while another process deletes
// that node and creates it anew: when it lands, it changes nothing.
TEST_F(ConfigStoreStep, ADeletionLandingAfterTheNodeWasMadeAnewChangesNothing) {
    QevConfigClient::SaveTargetConfig(A, dataPointNode("first"), "op-1");
    const std::string read = QevConfigClient::RetrieveOwner(A);
    bool others_ran = false;
    SetStepHook([&](const std::string& operation, const Uri&, StepPoint point) {
        if (operation != "DeleteConfigOwnedBy" || point != StepPoint::kBegun) return;
        others_ran = exitedCleanly(inChild([] {
            if (!QevConfigClient::DeleteConfigOwnedBy(A, "op-1")) throw std::runtime_error("not deleted");
            QevConfigClient::SaveTargetConfig(A, dataPointNode("second"), "op-2");
        }));
    });
    EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(A, read));
    SetStepHook(nullptr);
    ASSERT_TRUE(others_ran);
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(A, -1)), "second");
    EXPECT_EQ(QevConfigClient::RetrieveOwner(A), "op-2");
    EXPECT_EQ(QevConfigClient::GetChildren(remoteNode("/vimo")), std::vector<Uri>{A});
}

// A child process stops (SIGSTOP) inside a step on node A, holding its lock. Node B's steps do
// not wait for it; A's wait, bounded, and fail naming A; A's step completes once the child goes on.
TEST_F(ConfigStoreStep, AProcessStoppedInsideAStepKeepsOnlyItsNodeWaiting) {
    struct Case {
        const char* operation;
        std::function<void()> prepare;  // in the parent, before the child
        std::function<void()> stopped;  // in the child, stopped at kLocked
        std::function<void()> check;    // after the child finished
    };
    const std::vector<Case> cases{
        {"SaveTargetConfig", [] {}, [] { QevConfigClient::SaveTargetConfig(A, dataPointNode("child"), "op-child"); },
         [] {
             EXPECT_EQ(QevConfigClient::RetrieveOwner(A), "op-child");
             QevConfigClient::DeleteConfig(A, -1);
         }},
        {"DeleteConfigOwnedBy", [] { QevConfigClient::SaveTargetConfig(A, dataPointNode("x"), "op-1"); },
         [] {
             if (!QevConfigClient::DeleteConfigOwnedBy(A, "op-1")) throw std::runtime_error("not deleted");
         },
         [] { EXPECT_THROW(QevConfigClient::RetrieveOwner(A), QevPathNotFound); }},
        {"UpdateConfig", [] { QevConfigClient::SaveTargetConfig(A, dataPointNode("x"), "op-1"); },
         [] { QevConfigClient::UpdateConfig(A, -1, dataPointNode("updated")); },
         [] {
             EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(A, -1)), "updated");
             QevConfigClient::DeleteConfig(A, -1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        c.prepare();
        const std::string operation = c.operation;
        pid_t child = inChild([&] {
            SetStepHook([&](const std::string& step, const Uri& node, StepPoint point) {
                if (step == operation && node == A && point == StepPoint::kLocked) ::raise(SIGSTOP);
            });
            c.stopped();
        });
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(status)) << status;

        // B's whole life meanwhile, on another thread so that a wait shows as a failure, not a hang.
        auto others = std::async(std::launch::async, [] {
            QevConfigClient::SaveTargetConfig(B, dataPointNode("b"), "op-b");
            QevConfigClient::UpdateConfig(B, -1, dataPointNode("b2"));
            if (QevConfigClient::RetrieveOwner(B) != "op-b" || !QevConfigClient::DeleteConfigOwnedBy(B, "op-b"))
                return false;
            QevConfigClient::SaveTargetConfig(B, dataPointNode("b"));
            QevConfigClient::DeleteConfig(B, -1);
            return true;
        });
        const bool done = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(done) << "node B's steps waited for the process stopped on node A";

        // A's steps wait for the stopped holder, as long as the limit, then say whose lock it was.
        SetStoreLockWaitLimit(std::chrono::milliseconds(300));
        try {
            QevConfigClient::DeleteConfigOwnedBy(A, "op-1");
            ADD_FAILURE() << "no time-out";
        } catch (const zorv::kesh::TimeoutException& e) {
            EXPECT_NE(std::string(e.what()).find(A.string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("nothing was changed"), std::string::npos) << e.what();
        }
        SetStoreLockWaitLimit(std::chrono::seconds(30));

        ASSERT_EQ(::kill(child, SIGCONT), 0);
        EXPECT_TRUE(exitedCleanly(child));
        if (done) {
            EXPECT_TRUE(others.get());
        }
        c.check();
        EXPECT_THROW(QevConfigClient::RetrieveConfig(B, -1), QevPathNotFound);
    }
}

}  // namespace
