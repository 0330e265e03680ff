// qevVimoTraversalTool as a process: a dump of a known set of data points compared with its
// expected file, a failed or interrupted dump that keeps the previous file, a dump that leaves out
// data points it cannot read, the read mode's selections over a fixture file, and the failures'
// texts.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/QevConfigClient.h"
#include "meta/MdVimoNumber.h"
#include "support/FolderListing.h"
#include "support/ProgramWorld.h"

namespace zorv::vimo::testing {
namespace {

using zorv::config::QevConfigClient;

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
            QevVimoDpQuality quality = QevVimoDpQuality::OK, int64_t timestamp = TIMESTAMP) {
    auto data_point = vimo.CreateDataPoint<T>(Uri("qev.vimo://" + path));
    data_point->WriteValue(value, timestamp, quality, false, nullptr, nullptr);
}

TEST_F(TraversalToolTest, DumpsTheSelectedDataPoints) {
    auto vimo = QevVimoFactory::GetInstance();
    Create<double>(*vimo, "/dump/a/double", 1.5);
    Create<int8_t>(*vimo, "/dump/a/int8", -5);
    Create<int64_t>(*vimo, "/dump/a/early", 1, QevVimoDpQuality::OK, -1);  // in the last second of 1969
    Create<std::string>(*vimo, "/dump/b/lines", "one\ntwo\\");
    Create<std::string>(*vimo, "/dump/b/text", "x|y\\n");
    Create<std::vector<double>>(*vimo, "/dump/c/array", {1.5, 2.0, 0.0000001});
    Create<std::vector<std::string>>(*vimo, "/dump/c/strings", {"a", "b"});
    vimo->CreateDataPoint<std::vector<double>>(Uri("qev.vimo:///dump/c/table"), "VimoDoubleMatrixStd")
        ->WriteValue({1, 2, 3, 4, 5}, TIMESTAMP, QevVimoDpQuality::OK, false, nullptr, nullptr);
    Create<BinaryData>(*vimo, "/dump/d/binary", {5, 255});
    Create<double>(*vimo, "/dump/d/broken", 2.5, QevVimoDpQuality::BAD);
    // The types the dump does not write.
    Create<bool>(*vimo, "/dump/e/flag", true);
    Create<std::vector<int16_t>>(*vimo, "/dump/e/shorts", {1, 2});
    vimo->CreateDataPoint<std::vector<int16_t>>(Uri("qev.vimo:///dump/e/short_table"), "VimoInt16MatrixStd")
        ->WriteValue({1, 2}, TIMESTAMP, QevVimoDpQuality::OK, false, nullptr, nullptr);
    Create<int32_t>(*vimo, "/other/e", 7);

    std::filesystem::create_directory(world.StoreRoot() + "/dumps");
    const std::string dump = world.StoreRoot() + "/dumps/dump.txt";
    // The data points of the types the dump does not write are left out and named; the dump is
    // complete all the same.
    auto run = world.Run(TOOL, {"--file", dump, "--uri", "qev.vimo:///dump/.*", "--directory-fill-time-sec", "0"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    for (const char* left_out : {"flag", "shorts", "short_table"})
        EXPECT_NE(run.err.find(std::string("QevVimoException occurred while processing uri:qev.vimo:///dump/e/") +
                               left_out + " what():"),
                  std::string::npos)
            << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 3) << run.err;
    EXPECT_EQ(zorv::config::test::readWhole(dump),
              "qev.vimo:///dump/a/double|OK|1.500000|" + TIME + "\n" +
              "qev.vimo:///dump/a/early|OK|1|1969-12-31T23:59:59Z\n" +
              "qev.vimo:///dump/a/int8|OK|-5|" + TIME + "\n" +
              "qev.vimo:///dump/b/lines|OK|one\\ntwo\\\\|" + TIME + "\n" +
              "qev.vimo:///dump/b/text|OK|x|y\\\\n|" + TIME + "\n" +
              "qev.vimo:///dump/c/array|OK|[1.5,2,1e-07]|" + TIME + "\n" +
              "qev.vimo:///dump/c/strings|OK|['a','b']|" + TIME + "\n" +
              "qev.vimo:///dump/c/table|OK|[[1,2],[3,4],[5]|" + TIME + "\n" +
              "qev.vimo:///dump/d/binary|OK|0x05 0xff |" + TIME + "\n");

    // The dump reads back whole, with its values holding "|", "\\" and line feeds; it was written
    // beside the file and renamed, nothing else is left in the folder.
    EXPECT_EQ(FilesIn(world.StoreRoot() + "/dumps"), std::vector<std::string>{"dump.txt"});
    run = world.Run(TOOL, {"--read", "--file", dump, "--uri", ".*/b/.*"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "qev.vimo:///dump/b/lines|OK|one\\ntwo\\\\|" + TIME + "\n" +
                           "qev.vimo:///dump/b/text|OK|x|y\\\\n|" + TIME + "\n");

    // Another quality, all URIs (the default filter), a file replaced.
    run = world.Run(TOOL, {"--file", dump, "--quality", "BAD", "--directory-fill-time-sec", "0"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(zorv::config::test::readWhole(dump), "qev.vimo:///dump/d/broken|BAD|2.500000|" + TIME + "\n");

    // Nothing but data points of those types: an empty dump, not a failed one.
    run = world.Run(TOOL, {"--file", dump, "--uri", ".*/e/.*", "--directory-fill-time-sec", "0"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(zorv::config::test::readWhole(dump), "");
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

// Blank lines at the end of a file are no lines; one that a line follows is invalid, after the
// lines before it were printed.
TEST_F(TraversalToolTest, ReadModeTakesBlankLinesAtTheEndForNone) {
    const std::string a = "qev.vimo:///r/a|OK|1|" + TIME, b = "qev.vimo:///r/b|OK|2|" + TIME;
    const std::string invalid = "Invalid argument Error: Line 2 invalid. Should be 4 elements (uri, quality, data "
                                "point value, timestamp)" + FAIL_TAIL;
    struct Case {
        std::string text;
        int code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {a + "\n\n", 0, a + "\n", ""},
        {a + "\n\n\n\n", 0, a + "\n", ""},
        {a + "\n\n\n" + b + "\n", 1, a + "\n", invalid},
        {"\n", 0, "", ""},
        {a + "\n\n" + b + "\n\n", 1, a + "\n", invalid},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto run = world.Run(TOOL, {"--read", "--file", File("blank" + std::to_string(i) + ".txt", c.text)});
        EXPECT_EQ(run.code, c.code) << i << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << i;
        EXPECT_EQ(run.err, c.err) << i;
    }
}

std::string RegexError(const std::string& pattern) {
    try {
        std::regex compiled(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        return e.what();
    }
    ADD_FAILURE() << pattern << " compiles";
    return "";
}

TEST_F(TraversalToolTest, FailuresEndWithTheirMessage) {
    const std::string line = "qev.vimo:///r/a|OK|1|" + TIME + "\n";
    const std::string root = world.StoreRoot();
    struct Case {
        std::vector<std::string> arguments;
        std::string out;  // exact unless empty
        std::string err;  // exact, or a prefix when ending in "*"
    };
    const std::vector<Case> cases = {
        {{"--read", "--file", File("short.txt", line + line + "qev.vimo:///r/c|OK|1\n" + line)},
         line + line,
         "Invalid argument Error: Line 3 invalid. Should be 4 elements (uri, quality, data point value, "
         "timestamp)" + FAIL_TAIL},
        {{"--read", "--file", File("uri.txt", "not a uri|OK|1|" + TIME + "\n")}, "",
         "Invalid argument Error: Line 1 invalid data point uri:" + FAIL_TAIL},
        {{"--read", "--file", File("quality.txt", "qev.vimo:///a|GOOD|1|" + TIME + "\n")}, "",
         "Invalid argument Error: Line 1 invalid:Invalid quality argument: GOOD" + FAIL_TAIL},
        {{"--read", "--file", root + "/missing.txt"}, "",
         "I/O Error: cannot open " + root + "/missing.txt for reading: No such file or directory" + FAIL_TAIL},
        {{"--read", "--file", root}, "", "I/O Error: cannot read " + root + ": Is a directory" + FAIL_TAIL},
        {{"--file", root + "/no/dir/dump.txt", "--directory-fill-time-sec", "0"}, "",
         "I/O Error: cannot write " + root + "/no/dir/dump.txt: No such file or directory" + FAIL_TAIL},
        {{"--file", root, "--directory-fill-time-sec", "0"}, "", "I/O Error: cannot write " + root + ": Is a directory" + FAIL_TAIL},
        {{"--read", "--file", "x", "--quality", "good"}, "",
         "Invalid argument Error: Invalid quality argument: good" + FAIL_TAIL},
        {{"--read", "--file", "x", "--uri", ".*", "--uri", "a(b"}, "",
         "Invalid argument Error: the --uri pattern \"a(b\" is no regular expression: " + RegexError("a(b") + FAIL_TAIL},
        {{"--file", "x", "--directory-fill-time-sec", "-3"}, "",
         "Options ERROR: --directory-fill-time-sec must be 0 or more, not -3\n\n"},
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

// With the server down every read fails: the run fails and the previous dump stays as it was.
TEST_F(TraversalToolTest, AFailedDumpKeepsThePreviousOne) {
    auto vimo = QevVimoFactory::GetInstance();
    Create<double>(*vimo, "/kept/a", 1.5);
    Create<double>(*vimo, "/kept/b", 2.5);
    std::filesystem::create_directory(world.StoreRoot() + "/dumps");
    const std::string previous = "qev.vimo:///kept/a|OK|1.000000|" + TIME + "\n";
    const std::string dump = File("dumps/dump.txt", previous);
    world.server.stop();
    auto run = world.Run(TOOL, {"--file", dump, "--directory-fill-time-sec", "0"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(zorv::config::test::readWhole(dump), previous);
    EXPECT_EQ(FilesIn(world.StoreRoot() + "/dumps"), std::vector<std::string>{"dump.txt"});
    for (const char* uri : {"qev.vimo:///kept/a", "qev.vimo:///kept/b"})
        EXPECT_NE(run.err.find(std::string("QevVimoException occurred while processing uri:") + uri + " what():"),
                  std::string::npos)
            << run.err;
    const std::string last = "Dump failed: none of the 2 data points could be read, " + dump + " was left as it was\n";
    EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), last.size())), last);
}

// Runs `thaw` however the test ends: a server stopped with SIGSTOP runs again (and can be killed).
class Thawing {
public:
    explicit Thawing(std::function<void()> thaw) : m_thaw(std::move(thaw)) {}
    ~Thawing() { m_thaw(); }
    Thawing(const Thawing&) = delete;
    Thawing& operator=(const Thawing&) = delete;

private:
    std::function<void()> m_thaw;
};

// How long a dump against a server that stops answering may take: one read's socket time-out (the
// tool's, the process-wide default) and a margin for start-up and the rest of the walk.
std::chrono::seconds StoppedServerBound() {
    const auto timeout = std::chrono::milliseconds(QevVimoGlobal::GetVimoDbConfiguration()->db_socket_timeout_ms);
    return std::chrono::ceil<std::chrono::seconds>(timeout) + std::chrono::seconds(15);
}

// The lines of a text that begin with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

const std::string TIMED_OUT = "QevVimoException occurred while processing uri:";

std::string NotRead(const std::string& uri, const std::string& server) {
    return "Not read uri:" + uri + " its server " + server + " did not answer an earlier read";
}

// A server that stops answering (SIGSTOP: a hung server) costs the dump one socket time-out, not
// one per data point: once a read of it timed out, the data points left on it are named at once.
// None read: exit 1 and the previous file kept.
TEST_F(TraversalToolTest, AServerThatStopsAnsweringCostsOneTimeOut) {
    const std::vector<std::string> uris = {"qev.vimo:///hung/a", "qev.vimo:///hung/b", "qev.vimo:///hung/c",
                                           "qev.vimo:///hung/d"};
    {
        auto vimo = QevVimoFactory::GetInstance();
        for (const auto& uri : uris) Create<double>(*vimo, uri.substr(std::string("qev.vimo://").size()), 1.5);
    }
    StartupWorld::Reset();  // this process keeps no connection to the server it stops
    const std::string previous = "qev.vimo:///kept/a|OK|1.000000|" + TIME + "\n";
    const std::string dump = File("dump.txt", previous);
    world.server.freeze();
    const Thawing thawing([&] { world.server.thaw(); });

    auto run = world.Run(TOOL, {"--file", dump, "--directory-fill-time-sec", "0"}, StoppedServerBound());
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(zorv::config::test::readWhole(dump), previous);
    const auto timed_out = LinesStartingWith(run.err, TIMED_OUT);
    ASSERT_EQ(timed_out.size(), 1u) << run.err;
    EXPECT_EQ(timed_out[0].rfind(TIMED_OUT + uris[0] + " what():", 0), 0u) << timed_out[0];
    EXPECT_NE(timed_out[0].find("no reply within"), std::string::npos) << timed_out[0];
    std::vector<std::string> not_read;
    for (size_t i = 1; i < uris.size(); ++i) not_read.push_back(NotRead(uris[i], world.Address()));
    EXPECT_EQ(LinesStartingWith(run.err, "Not read uri:"), not_read) << run.err;
    EXPECT_EQ(LinesStartingWith(run.err, "Dump failed:"),
              std::vector<std::string>{"Dump failed: none of the 4 data points could be read, " + dump +
                                       " was left as it was"});
}

// On a Redis Cluster a node that stops answering says nothing about the others: the data points it
// serves are named (one time-out for all of them), those of the other nodes are dumped, exit 2.
TEST_F(TraversalToolTest, ANodeThatStopsAnsweringLeavesTheOtherNodesRead) {
    // The other nodes go on serving their slots once they find the stopped one failed.
    zorv::redis::testing::PrivateCluster cluster({"--cluster-require-full-coverage", "no"});
    const auto nodes = cluster.nodes();
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
    configuration->set_redisServers({"0:" + nodes[0].address() + ":CLUSTER"});
    configuration->set_pubSubServerInfo("0:" + world.Address() + ":SINGLE");
    world.startup.ImportClientConfiguration(*configuration);
    StartupWorld::Reset();

    // Three data points on every node; node 1 stops (node 0, which the configuration names, gives
    // the slot map).
    std::vector<std::vector<std::string>> on_node(nodes.size());
    for (int i = 0; i < 200; ++i) {
        const std::string path = "/nodes/p" + std::to_string(i);
        const auto slot = zorv::redis::testing::admin(nodes[0], {"CLUSTER", "KEYSLOT", path}).integer;
        auto& paths = on_node.at(cluster.owner_of(static_cast<int>(slot)));
        if (paths.size() < 3) paths.push_back(path);
        if (std::all_of(on_node.begin(), on_node.end(), [](const auto& held) { return held.size() == 3; })) break;
    }
    std::vector<std::string> expected;
    {
        auto vimo = QevVimoFactory::GetInstance();
        for (size_t node = 0; node < nodes.size(); ++node) {
            ASSERT_EQ(on_node[node].size(), 3u) << node;
            for (const auto& path : on_node[node]) {
                Create<double>(*vimo, path, 1.5);
                if (node != 1) expected.push_back("qev.vimo://" + path + "|OK|1.500000|" + TIME);
            }
        }
    }
    StartupWorld::Reset();
    const std::string dump = world.StoreRoot() + "/dump.txt";
    cluster.freeze(1);
    const Thawing thawing([&] { cluster.thaw(1); });

    auto run = world.Run(TOOL, {"--file", dump, "--uri", "qev.vimo:///nodes/.*", "--directory-fill-time-sec", "0"},
                         StoppedServerBound());
    EXPECT_EQ(run.code, 2) << run.err;
    std::vector<std::string> lines = LinesStartingWith(zorv::config::test::readWhole(dump), "");
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    // The first of node 1's data points the walk meets times out; the others are named at once.
    const auto timed_out = LinesStartingWith(run.err, TIMED_OUT);
    ASSERT_EQ(timed_out.size(), 1u) << run.err;
    EXPECT_NE(timed_out[0].find("no reply within"), std::string::npos) << timed_out[0];
    std::vector<std::string> not_read;
    for (const auto& path : on_node[1]) {
        const std::string uri = "qev.vimo://" + path;
        if (timed_out[0].rfind(TIMED_OUT + uri + " what():", 0) != 0) not_read.push_back(NotRead(uri, nodes[1].address()));
    }
    EXPECT_EQ(not_read.size(), 2u) << "the data point that timed out is not node 1's: " << timed_out[0];
    std::vector<std::string> named = LinesStartingWith(run.err, "Not read uri:");
    std::sort(named.begin(), named.end());
    std::sort(not_read.begin(), not_read.end());
    EXPECT_EQ(named, not_read) << run.err;
    EXPECT_EQ(LinesStartingWith(run.err, "Dump incomplete:"),
              std::vector<std::string>{"Dump incomplete: 3 data points whose URI matched could not be dumped (named "
                                       "above)"});
}

// A file that cannot be written is reported before the database is started and the directory
// fill waited for: here start-up would fail, and the wait would outlast the run's limit.
TEST_F(TraversalToolTest, AnUnwritableFileIsFoundFirst) {
    QevConfigClient::DeleteConfig(Uri(CLIENT_CONFIG_URI), -1);
    const std::string folder = world.StoreRoot();
    auto run = world.Run(TOOL, {"--file", folder, "--directory-fill-time-sec", "600"}, std::chrono::seconds(60));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "I/O Error: cannot write " + folder + ": Is a directory" + FAIL_TAIL);
}

// A record no value type can decode leaves its data point out of the dump, named, whatever quality
// is selected (its own cannot be known); the others are written and the exit code says so. A
// data point of a type the dump does not write is named but not counted.
TEST_F(TraversalToolTest, ADumpWithoutAnUndecodableDataPointSaysSo) {
    auto vimo = QevVimoFactory::GetInstance();
    Create<double>(*vimo, "/undecodable/good", 1.5);
    Create<double>(*vimo, "/undecodable/broken", 2.5);
    Create<bool>(*vimo, "/undecodable/flag", true);
    // Byte 10 of a record is its type code; 0x7f is none.
    zorv::redis::testing::admin(world.server.options(), {"SETRANGE", "/undecodable/broken", "10", "\x7f"});
    const std::string dump = world.StoreRoot() + "/dump.txt";
    struct Case {
        std::string quality;
        std::string file;
    };
    const std::vector<Case> cases = {{"ok", "qev.vimo:///undecodable/good|OK|1.500000|" + TIME + "\n"}, {"bad", ""}};
    for (const auto& c : cases) {
        auto run = world.Run(TOOL, {"--file", dump, "--uri", ".*/undecodable/.*", "--quality", c.quality,
                                    "--directory-fill-time-sec", "0"});
        EXPECT_EQ(run.code, 2) << c.quality << ": " << run.err;
        EXPECT_NE(run.err.find("processing uri:qev.vimo:///undecodable/broken what():"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("processing uri:qev.vimo:///undecodable/flag what():"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\nDump incomplete: 1 data point whose URI matched could not be dumped (named above)\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(zorv::config::test::readWhole(dump), c.file) << c.quality;
    }
}

// Ended by a signal while it waits for the directory, a dump leaves the previous file as it was
// and nothing beside it, and ends by that signal.
TEST_F(TraversalToolTest, AnInterruptedDumpLeavesNothingBehind) {
    std::filesystem::create_directory(world.StoreRoot() + "/dumps");
    const std::string previous = "qev.vimo:///kept/a|OK|1.000000|" + TIME + "\n";
    const std::string dump = File("dumps/dump.txt", previous);
    for (int interrupt : {SIGINT, SIGTERM}) {
        auto started = world.Start(TOOL, {"--file", dump, "--directory-fill-time-sec", "600"});
        // The new file beside the dump shows that the tool is under way; it waits 600 s then.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (FilesIn(world.StoreRoot() + "/dumps").size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto during = FilesIn(world.StoreRoot() + "/dumps");
        ASSERT_EQ(during.size(), 2u) << "no new file beside the dump";
        EXPECT_EQ(during[0].rfind(".dump.txt.", 0), 0u) << during[0];
        ::kill(started.pid, interrupt);
        auto run = world.Finish(started, std::chrono::seconds(30));
        EXPECT_EQ(run.signal, interrupt) << run.code << " " << run.err;
        EXPECT_EQ(FilesIn(world.StoreRoot() + "/dumps"), std::vector<std::string>{"dump.txt"}) << interrupt;
        EXPECT_EQ(zorv::config::test::readWhole(dump), previous);
    }
}

// A configuration store that is not there is named in the message, which says the database could
// not be started.
TEST_F(TraversalToolTest, AMissingConfigurationStoreIsNamed) {
    const std::string missing = world.StoreRoot() + "/no-such-store";
    const std::string store = ::getenv("QEV_CONFIG_DIR");
    ::setenv("QEV_CONFIG_DIR", missing.c_str(), 1);
    auto run = world.Run(TOOL, {"--file", world.StoreRoot() + "/dump.txt", "--directory-fill-time-sec", "0"});
    ::setenv("QEV_CONFIG_DIR", store.c_str(), 1);
    EXPECT_EQ(run.code, 1);
    const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("Database Error: the database could not be started: ", 0), 0u) << run.err;
    EXPECT_NE(last.find("in the configuration store " + missing + " "), std::string::npos) << run.err;
    EXPECT_EQ(last.substr(last.size() - FAIL_TAIL.size()), FAIL_TAIL);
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

