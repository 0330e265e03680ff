// The file an interrupt removes: the one recorded last and not forgotten, whatever was recorded
// before it, and nothing once it is forgotten. Each case ends a child process by the signal.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "InterruptRemoval.h"
#include "StoreTestSupport.h"
#include "support/FolderListing.h"

namespace zorv::vimo::app {
namespace {

namespace fs = std::filesystem;
using zorv::vimo::testing::FilesIn;

class InterruptRemovalTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // The thread checker holds a signal back until its thread next enters the checker, which
        // a forked death-test child of a threaded process never does: the handler never runs.
        GTEST_SKIP() << "signals are held back in a forked child under the thread checker";
#endif
        folder = zorv::config::test::makeTemporaryDirectory();
        for (const char* name : {"a", "ab", "b"}) std::ofstream(Path(name)) << name;
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string Path(const std::string& name) const { return (folder / name).string(); }

    fs::path folder;
};

TEST_F(InterruptRemovalTest, RemovesTheFileRecordedLast) {
    struct Case {
        std::vector<std::string> steps;  // "+name" records the file, "-name" forgets it
        int interrupt;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {{"+a"}, SIGINT, {"ab", "b"}},
        {{"+ab", "+a"}, SIGTERM, {"ab", "b"}},  // a shorter path over a longer one, while published
        {{"+a", "+ab"}, SIGHUP, {"a", "b"}},
        {{"+a", "+b", "-a"}, SIGINT, {"a", "ab"}},  // forgetting a path recorded before changes nothing
        {{"+a", "-a"}, SIGTERM, {"a", "ab", "b"}},
        {{"+a", "-a", "+b"}, SIGHUP, {"a", "ab"}},
    };
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.steps);
        EXPECT_EXIT(
            {
                RemoveRecordedFileOnInterrupt();
                for (const auto& step : c.steps) {
                    if (step[0] == '+')
                        RecordFileToRemove(Path(step.substr(1)));
                    else
                        ForgetFileToRemove(Path(step.substr(1)));
                }
                ::raise(c.interrupt);
            },
            ::testing::KilledBySignal(c.interrupt), "")
            << label;
        EXPECT_EQ(FilesIn(folder), c.left) << label;
        for (const char* name : {"a", "ab", "b"}) std::ofstream(Path(name)) << name;
    }
}

// A path the buffer cannot hold whole is refused, and the one recorded before stays recorded.
TEST_F(InterruptRemovalTest, RefusesAPathTooLongToHold) {
    const std::string too_long = Path("b") + std::string(PATH_MAX, 'x');
    EXPECT_EXIT(
        {
            RemoveRecordedFileOnInterrupt();
            RecordFileToRemove(Path("a"));
            try {
                RecordFileToRemove(too_long);
            } catch (const std::length_error& e) {
                std::fputs(e.what(), stderr);
                ::raise(SIGINT);
            }
            ::_exit(3);  // not refused
        },
        ::testing::KilledBySignal(SIGINT),
        "a path of " + std::to_string(too_long.size()) +
            " bytes is too long to remove on an interrupt \\(at most " + std::to_string(PATH_MAX) + "\\)");
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"ab", "b"}));
}

}  // namespace
}  // namespace zorv::vimo::app
