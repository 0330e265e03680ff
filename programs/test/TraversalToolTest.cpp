// qevVimoTraversalTool as a process: a dump of a known set of data points compared with its
// expected file, the read mode's selections over a fixture file, and the failures' texts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "meta/MdVimoNumber.h"
#include "support/ProgramWorld.h"

namespace zorv::vimo::testing {
namespace {

const std::string TOOL = "qevVimoTraversalTool";
const int64_t TIMESTAMP = 1700000000LL * 1000000000LL;  // 2023-11-14T22:13:20Z
const std::string TIME = "2023-11-14T22:13:20Z";
const std::string FAIL_TAIL = ", application will now exit\n";

class TraversalToolTest : public ::testing::Test {
protected:
    std::string File(const std::string& name, const std::string& text) {
        const std::string path = world.StoreRoot() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    ProgramWorld world;
};

template <class T>
void Create(QevVimo& vimo, const std::string& path, const T& value,
            QevVimoDpQuality quality = QevVimoDpQuality::OK) {
    auto data_point = vimo.CreateDataPoint<T>(Uri("qev.vimo://" + path));
    data_point->WriteValue(value, TIMESTAMP, quality, false, nullptr, nullptr);
}

TEST_F(TraversalToolTest, DumpsTheSelectedDataPoints) {
    auto vimo = QevVimoFactory::GetInstance();
    Create<double>(*vimo, "/dump/a/double", 1.5);
    Create<int8_t>(*vimo, "/dump/a/int8", -5);
    Create<std::string>(*vimo, "/dump/b/lines", "one\ntwo\\");
    Create<std::string>(*vimo, "/dump/b/text", "x|y");
    Create<std::vector<double>>(*vimo, "/dump/c/array", {1.5, 2.0, 0.0000001});
    Create<std::vector<std::string>>(*vimo, "/dump/c/strings", {"a", "b"});
    vimo->CreateDataPoint<std::vector<double>>(Uri("qev.vimo:///dump/c/table"), "VimoDoubleMatrixStd")
        ->WriteValue({1, 2, 3, 4, 5}, TIMESTAMP, QevVimoDpQuality::OK, false, nullptr, nullptr);
    Create<BinaryData>(*vimo, "/dump/d/binary", {5, 255});
    Create<double>(*vimo, "/dump/d/broken", 2.5, QevVimoDpQuality::BAD);
    Create<bool>(*vimo, "/dump/d/flag", true);
    Create<int32_t>(*vimo, "/other/e", 7);

    const std::string dump = world.StoreRoot() + "/dump.txt";
    auto run = world.Run(TOOL, {"--file", dump, "--uri", "qev.vimo:///dump/.*", "--directory-fill-time-sec", "0"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("QevVimoException occurred while processing uri:qev.vimo:///dump/d/flag what():", 0), 0u)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(zorv::config::test::readWhole(dump),
              "qev.vimo:///dump/a/double|OK|1.500000|" + TIME + "\n" +
              "qev.vimo:///dump/a/int8|OK|-5|" + TIME + "\n" +
              "qev.vimo:///dump/b/lines|OK|one\\ntwo\\\\|" + TIME + "\n" +
              "qev.vimo:///dump/b/text|OK|x|y|" + TIME + "\n" +
              "qev.vimo:///dump/c/array|OK|[1.5,2,1e-07]|" + TIME + "\n" +
              "qev.vimo:///dump/c/strings|OK|['a','b']|" + TIME + "\n" +
              "qev.vimo:///dump/c/table|OK|[[1,2],[3,4],[5]|" + TIME + "\n" +
              "qev.vimo:///dump/d/binary|OK|0x05 0xff |" + TIME + "\n");

    // The dump reads back whole, with its values holding "|" and line feeds.
    run = world.Run(TOOL, {"--read", "--file", dump, "--uri", ".*/b/.*"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "qev.vimo:///dump/b/lines|OK|one\\ntwo\\\\|" + TIME + "\n" +
                           "qev.vimo:///dump/b/text|OK|x|y|" + TIME + "\n");

    // Another quality, all URIs (the default filter), a file replaced.
    run = world.Run(TOOL, {"--file", dump, "--quality", "BAD", "--directory-fill-time-sec", "0"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(zorv::config::test::readWhole(dump), "qev.vimo:///dump/d/broken|BAD|2.500000|" + TIME + "\n");
}

TEST_F(TraversalToolTest, ReadModeSelectsByUriAndQuality) {
    const std::string a = "qev.vimo:///r/a|OK|1.000000|" + TIME, b = "qev.vimo:///r/b|BAD|x|y|" + TIME,
                      c = "qev.vimo:///s/c|SUSPECT|[1,2]|" + TIME, d = "qev.vimo:///s/d|ok|v|" + TIME;
    const std::string file = File("fixture.txt", a + "\n" + b + "\n" + c + "\n" + d);  // no final line feed
    struct Case {
        std::vector<std::string> options;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{}, a + "\n" + d + "\n"},
        {{"--uri", "qev.vimo:///r/.*", "--quality", "bad"}, b + "\n"},
        {{"--quality", "Suspect"}, c + "\n"},
        {{"--uri", ".*/a", "--uri", ".*/d"}, a + "\n" + d + "\n"},
        {{"--uri", "r"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"--read", "--file", file};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        auto run = world.Run(TOOL, arguments);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.options);
        EXPECT_EQ(run.err, "");
    }
    auto run = world.Run(TOOL, {"--read", "--file", File("empty.txt", "")});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out + run.err, "");
}

TEST_F(TraversalToolTest, FailuresEndWithTheirMessage) {
    const std::string line = "qev.vimo:///r/a|OK|1|" + TIME + "\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string out;  // exact unless empty
        std::string err;  // exact, or a prefix when ending in "*"
    };
    const std::vector<Case> cases = {
        {{"--read", "--file", File("short.txt", line + line + "qev.vimo:///r/c|OK|1\n" + line)},
         line + line,
         "Invalid argument Error: Line 3 invalid:Line 3 invalid. Should be 4 elements (uri, quality, timestamp, "
         "data point value" + FAIL_TAIL},
        {{"--read", "--file", File("uri.txt", "not a uri|OK|1|" + TIME + "\n")}, "",
         "Invalid argument Error: Line 1 invalid data point uri:" + FAIL_TAIL},
        {{"--read", "--file", File("quality.txt", "qev.vimo:///a|GOOD|1|" + TIME + "\n")}, "",
         "Invalid argument Error: Line 1 invalid:Invalid quality argument: GOOD" + FAIL_TAIL},
        {{"--read", "--file", world.StoreRoot() + "/missing.txt"}, "", "I/O Error: *"},
        {{"--file", world.StoreRoot() + "/no/such/dir/dump.txt", "--directory-fill-time-sec", "0"}, "", "I/O Error: *"},
        {{"--read", "--file", "x", "--quality", "good"}, "",
         "Invalid argument Error: Invalid quality argument: good" + FAIL_TAIL},
        {{"--read", "--file", "x", "--uri", "("}, "", "Unknown error: *"},
        {{"--bogus"}, "", "Options ERROR: *"},
        {{"--file", "x", "positional"}, "", "Options ERROR: *"},
        {{"--file", "x", "--quality", "ok", "--quality", "bad"}, "", "Options ERROR: *"},
        {{"--help", "--bogus"}, "", "Options ERROR: *"},
    };
    for (const auto& c : cases) {
        auto run = world.Run(TOOL, c.arguments);
        const std::string label = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(run.code, 1) << label;
        if (!c.out.empty()) {
            EXPECT_EQ(run.out, c.out) << label;
        }
        if (c.err.back() == '*') {
            EXPECT_EQ(run.err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << label << ": " << run.err;
        } else {
            EXPECT_EQ(run.err, c.err) << label;
        }
    }
}

TEST_F(TraversalToolTest, HelpAndTheMandatoryFile) {
    const std::string caption = "Traverse vimo directory tree and dump all matched data points to a file OR read from";
    auto run = world.Run(TOOL, {});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "option --file is mandatory\n");
    EXPECT_EQ(run.out.rfind(caption, 0), 0u) << run.out;
    run = world.Run(TOOL, {"--quality", "bad", "--help"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    for (const char* option : {"--help", "--read", "--file", "--uri", "--quality", "--directory-fill-time-sec"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace zorv::vimo::testing
