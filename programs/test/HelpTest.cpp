// -h and --help of the five programs: the usage on standard output, naming the configuration read
// and the exit codes, exit 0, and nothing else done: no connection to Redis (so no key written and
// nothing announced) and no change to the configuration store, also where the help option is not
// the first argument. A program called without what it needs prints the same usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ProgramWorld.h"

namespace zorv::vimo::testing {
namespace {

struct Case {
    std::string program;
    std::vector<std::string> before;  // arguments before the help option
    std::string usage;                // the start of the usage
};

TEST(HelpTest, PrintsTheUsageAndTouchesNothing) {
    ProgramWorld world;
    const std::string traversal_caption =
        "Traverse vimo directory tree and dump all matched data points to a file OR read from previously dumped "
        "data points file and find matched data points:\n  --help ";
    const std::vector<Case> cases = {
        {"vimo-dp-creator", {}, "Usage: vimo-dp-creator "},
        {"vimo-dp-creator", {"ignored"}, "Usage: vimo-dp-creator "},
        {"vimo-dp-reconstruction-check", {}, "Usage: vimo-dp-reconstruction-check "},
        {"zoru-vadore-zaz", {}, "Usage: zoru-vadore-zaz "},
        {"zoru-vadore-zaz", {"qev.vimo:///a/b"}, "Usage: zoru-vadore-zaz "},
        {"config-vimo-update", {}, "Usage: config-vimo-update "},
        {"config-vimo-update", {"VimoInt32Std"}, "Usage: config-vimo-update "},
        {"qevVimoTraversalTool", {}, traversal_caption},
        {"qevVimoTraversalTool", {"--file", world.StoreRoot() + "/dump.txt", "--directory-fill-time-sec", "0"},
         traversal_caption},
    };
    const auto store = world.StoreFiles();
    ASSERT_FALSE(store.empty());
    const ServerActivity first = world.Activity();
    const ServerActivity idle = world.Activity() - first;  // what reading the activity adds
    const ServerActivity before = world.Activity();
    for (const auto& c : cases) {
        std::string long_usage;
        for (const std::string option : {"--help", "-h"}) {
            std::vector<std::string> arguments = c.before;
            arguments.push_back(option);
            const std::string label = c.program + " " + ::testing::PrintToString(arguments);
            auto run = world.Run(c.program, arguments, std::chrono::seconds(30));
            EXPECT_EQ(run.code, 0) << label << run.err;
            EXPECT_EQ(run.err, "") << label;
            EXPECT_EQ(run.out.rfind(c.usage, 0), 0u) << label << "\n" << run.out;
            for (const char* paragraph : {"\nConfiguration: ", "$QEV_CONFIG_DIR", "\nExit codes: "})
                EXPECT_NE(run.out.find(paragraph), std::string::npos) << label << " names no " << paragraph;
            if (option == "--help") long_usage = run.out;
            else EXPECT_EQ(run.out, long_usage) << label;
        }
    }
    EXPECT_EQ(world.Activity() - before, idle);
    EXPECT_EQ(world.StoreChangesSince(store), std::vector<std::string>{});
}

// One usage text per program: the one printed without the argument it needs is the help's.
TEST(HelpTest, WithoutItsArgumentAProgramPrintsItsUsage) {
    ProgramWorld world;
    struct Case {
        std::string program;
        std::string err;
    };
    const std::vector<Case> cases = {{"config-vimo-update", ""},
                                     {"qevVimoTraversalTool", "option --file is mandatory\n"}};
    for (const auto& c : cases) {
        const auto help = world.Run(c.program, {"--help"}, std::chrono::seconds(30));
        const auto run = world.Run(c.program, {}, std::chrono::seconds(30));
        EXPECT_EQ(run.code, 1) << c.program;
        EXPECT_EQ(run.out, help.out) << c.program;
        EXPECT_EQ(run.err, c.err) << c.program;
    }
}

}  // namespace
}  // namespace zorv::vimo::testing
