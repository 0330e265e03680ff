/*
 * Runs the qev-config command line tool and checks its exit code, its two output streams and the
 * store it leaves behind. The fixture gives a test a work directory for input and output files,
 * apart from the store under root_, and builds documents with the serialization code of the client
 * library. A test changes the store through the tool and then looks at the result with another
 * command, with QevConfigClient in this process, or in the store's own files. Exit code 0 stands
 * for success, 1 for a failure told in one line and 2 for wrong usage. Steps within a test build
 * on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "StoreTestSupport.h"
#include "ToolRunner.h"
#include "config/QevConfigExceptions.h"
#include "config/Serialization.h"

namespace {

using namespace zorv::config;
using namespace zorv::config::test;
using boost::property_tree::ptree;
using Uri = zorv::kesh::Uri;

// In the store this node becomes the folder vimo___configurations___vimoClientConfig under
// remote/node: the storage name comes first and the slashes of the path turn into triple
// underscores.
const std::string CLIENT_CONFIG = "qev.config://remote/vimo/configurations/vimoClientConfig";

class ConfigTool : public StoreTest {
protected:
    // The base fixture is set up first and torn down last, so the work directory lives strictly
    // within the lifetime of the base fixture's state.
    void SetUp() override {
        StoreTest::SetUp();
        work_ = makeTemporaryDirectory();
        // The tool enables writing itself; the test process checks that it need not.
        QevConfigClient::SetWriteEnabled(false);
    }
    void TearDown() override {
        std::filesystem::remove_all(work_);
        StoreTest::TearDown();
    }

    // Tests compare out and err literally, tabs and line ends included, so a change of the tool's
    // wording has to be followed here.
    ToolRun run(const std::vector<std::string>& arguments) { return runTool(QEV_CONFIG_TOOL, arguments, work_); }

    // Creates missing parent folders, so a name may hold a path such as "metadata/A.json"; an
    // existing file is replaced. The stream is a temporary that closes at the end of its
    // statement, which puts the text on disk before the tool is started. The returned full path
    // can be passed on as a tool argument.
    std::string write(const std::string& name, const std::string& text) {
        auto file = work_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }

    // A node document of a class this process (and the tool) has not registered.
    std::string configDocument(const std::string& bucket) {
        QevNodeContainer node;
        // Builds a new metadata object per call, so the three entries don't share one.
        auto text = [] { return std::make_shared<MdBase<std::string>>(); };
        node.setValue<std::string>("largeStorageAccessKey", "ACCESS-1234", text());
        node.setValue<std::string>("largeStorageSecretKey", "SECRET-5678", text());
        node.setValue<std::string>("largeStorageBucketName", bucket, text());
        // No C++ type stands behind the class name, so the document is first written as a plain
        // container and then patched as a tree. put() overwrites the className that is already
        // there instead of adding a second one.
        ptree document = serialization::fromJson(serialization::nodeToJson(node));
        document.put("className", "QevVimoConfigClass");
        return serialization::toJson(document);
    }

    // Sets only the name and the default value; the version is left alone because storing the
    // document decides it.
    std::string metadataDocument(const std::string& name, double default_value) {
        MdBase<double> metadata;
        metadata.setInstanceName(name);
        metadata.default_value_ = default_value;
        return serialization::metadataToJson(metadata);
    }

    // Holds what the tool reads and exports. The store itself lies under root_, so input files
    // can't be mistaken for stored documents.
    std::filesystem::path work_;
};

// Checks the form of a failure with exit code 1: one line, begun with the tool's name, that
// contains the given part. An empty part is found in any text and so checks only the form.
void expectOneLineFailure(const ToolRun& run, const std::string& part) {
    EXPECT_EQ(run.code, 1) << run.err;
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // test.
    EXPECT_EQ(run.err.rfind("qev-config: ", 0), 0u) << run.err;
    // Exactly one line end: a message without its final newline fails here as well as one that
    // runs over several lines.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
}

// Takes one node through its whole life. The class is unknown to the tool, so each command has to
// work on the document itself and not on a typed node.
TEST_F(ConfigTool, NodesOfAnyClassAreImportedListedExportedAndDeleted) {
    std::string file = write("config.json", configDocument("bucket-9"));
    ToolRun imported = run({"import-node", CLIENT_CONFIG, file});
    ASSERT_EQ(imported.code, 0) << imported.err;
    EXPECT_EQ(imported.out, "stored " + CLIENT_CONFIG + " version 1\n");
    // The layout is storage, then "node", then the flattened path, then one file per version named
    // by its number.
    std::string stored = readWhole(root_ / "remote" / "node" / "vimo___configurations___vimoClientConfig" / "1");
    // The className comes through unchanged, though an unregistered class could tempt a reader to
    // fall back to the plain container.
    EXPECT_EQ(stored, configDocument("bucket-9"));

    // A line holds the URI, the latest version and the class name, parted by tabs. The optional
    // URI narrows the list to what lies below it, and a storage without nodes gives empty output.
    EXPECT_EQ(run({"list-nodes"}).out, CLIENT_CONFIG + "\t1\tQevVimoConfigClass\n");
    EXPECT_EQ(run({"list-nodes", "qev.config://remote/vimo"}).out, CLIENT_CONFIG + "\t1\tQevVimoConfigClass\n");
    EXPECT_EQ(run({"list-nodes", "qev.config://local"}).out, "");

    // On the console the secrets are masked; into a file the user names the document goes whole.
    ToolRun shown = run({"export-node", CLIENT_CONFIG});
    EXPECT_EQ(shown.code, 0);
    EXPECT_EQ(shown.out.find("ACCESS-1234"), std::string::npos);
    EXPECT_EQ(shown.out.find("SECRET-5678"), std::string::npos);
    // Masking works entry by entry: the bucket name stays readable while the two keys are
    // replaced.
    EXPECT_NE(shown.out.find("bucket-9"), std::string::npos);
    EXPECT_NE(shown.out.find("****"), std::string::npos);
    auto exported = work_ / "exported.json";
    EXPECT_EQ(run({"export-node", CLIENT_CONFIG, "--output", exported.string()}).code, 0);
    EXPECT_EQ(readWhole(exported), stored);
    // The exported file contains the unmasked keys, so only its owner may read or write it (mode
    // 0600).
    EXPECT_EQ(std::filesystem::status(exported).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // With --new-version the second document is stored beside the first. Export without a version
    // then shows the latest, bucket-10, while --version 1 still reaches bucket-9.
    write("config2.json", configDocument("bucket-10"));
    EXPECT_EQ(run({"import-node", CLIENT_CONFIG, (work_ / "config2.json").string(), "--new-version"}).out,
              "stored " + CLIENT_CONFIG + " version 2\n");
    EXPECT_NE(run({"export-node", CLIENT_CONFIG}).out.find("bucket-10"), std::string::npos);
    EXPECT_NE(run({"export-node", CLIENT_CONFIG, "--version", "1"}).out.find("bucket-9"), std::string::npos);

    // Removing version 2 makes version 1 the latest again; deleting without a version removes the
    // node altogether.
    EXPECT_EQ(run({"delete-node", CLIENT_CONFIG, "--version", "2"}).code, 0);
    EXPECT_EQ(run({"list-nodes"}).out, CLIENT_CONFIG + "\t1\tQevVimoConfigClass\n");
    EXPECT_EQ(run({"delete-node", CLIENT_CONFIG}).out, "deleted " + CLIENT_CONFIG + "\n");
    EXPECT_EQ(run({"list-nodes"}).out, "");
    // Once the node is gone, both reading and deleting it are failures; a repeated delete doesn't
    // pass silently.
    expectOneLineFailure(run({"export-node", CLIENT_CONFIG}), "Not found");
    expectOneLineFailure(run({"delete-node", CLIENT_CONFIG}), "Not found");
}

// Writes with the tool and reads with the client in this process, so both must agree on the
// store's layout and on the document form.
TEST_F(ConfigTool, MetadataIsImportedFromADirectoryAndReadByTheClient) {
    write("metadata/A.json", metadataDocument("A", 1.5));
    write("metadata/B.json", metadataDocument("B", 2.5));
    write("metadata/readme.txt", "not a document");
    ToolRun imported = run({"import-metadata", "remote", (work_ / "metadata").string()});
    ASSERT_EQ(imported.code, 0) << imported.err;
    // The exact text also fixes the order, A before B, and shows that readme.txt is passed over
    // without a word or an error.
    EXPECT_EQ(imported.out,
              "stored metadata instance A of storage remote version 1\nstored metadata instance B of storage remote version 1\n");
    // The columns are instance name, latest version, metadata class and value type.
    EXPECT_EQ(run({"list-metadata", "remote"}).out, "A\t1\tMdBase\tDOUBLE\nB\t1\tMdBase\tDOUBLE\n");
    EXPECT_EQ(run({"list-metadata", "local"}).out, "");

    // Version -1 asks for the latest. The cast succeeds only if the stored typeName led to
    // metadata of double.
    auto read = std::dynamic_pointer_cast<MdBase<double>>(QevConfigClient::RetrieveMetadata("remote", "A", -1));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->default_value_, 1.5);
    EXPECT_EQ(read->getInstanceVersion(), 1);

    // This time a single file is given instead of a directory. It is called A2, but the instance
    // name is taken from the document, so the result is version 2 of A.
    write("A2.json", metadataDocument("A", 3.5));
    EXPECT_EQ(run({"import-metadata", "remote", (work_ / "A2.json").string(), "--new-version"}).code, 0);
    auto latest = QevConfigClient::RetrieveMetadata("remote", "A", -1);
    EXPECT_EQ(latest->getInstanceVersion(), 2);
    EXPECT_EQ(std::dynamic_pointer_cast<MdBase<double>>(latest)->default_value_, 3.5);
    // The version appears in quotes because the JSON writer of property_tree puts out values as
    // strings.
    EXPECT_NE(run({"export-metadata", "remote", "A", "--version", "1"}).out.find("\"instanceVersion\": \"1\""), std::string::npos);

    // Without --version both versions of A disappear, while B stays untouched.
    EXPECT_EQ(run({"delete-metadata", "remote", "A"}).code, 0);
    EXPECT_THROW(QevConfigClient::RetrieveMetadata("remote", "A", -1), QevPathNotFound);
    EXPECT_EQ(run({"list-metadata", "remote"}).out, "B\t1\tMdBase\tDOUBLE\n");
}

// A seed directory holds nodes/ and metadata/. Repeating the command must replace what it stored
// before and not pile up versions.
TEST_F(ConfigTool, SeedingStoresADirectoryAndAgainUpdatesIt) {
    auto seeds = work_ / "seeds";
    // The file name carries the node's path: vimo___a___b.json is stored as /vimo/a/b.
    write("seeds/nodes/vimo___a___b.json", serialization::nodeToJson(*textNode("one")));
    write("seeds/metadata/M.json", metadataDocument("M", 1));
    ToolRun seeded = run({"seed", seeds.string(), "--storage", "local"});
    ASSERT_EQ(seeded.code, 0) << seeded.err;
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(Uri("qev.config://local/vimo/a/b"), -1)), "one");
    EXPECT_EQ(QevConfigClient::RetrieveMetadata("local", "M", -1)->getInstanceName(), "M");

    write("seeds/nodes/vimo___a___b.json", serialization::nodeToJson(*textNode("two")));
    ASSERT_EQ(run({"seed", seeds.string(), "--storage", "local"}).code, 0);
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(Uri("qev.config://local/vimo/a/b"), -1)), "two");
    // The second seeding wrote "two" over version 1, so no version 2 exists.
    EXPECT_THROW(QevConfigClient::RetrieveConfig(Uri("qev.config://local/vimo/a/b"), 2), QevPathNotFound);

    // The default storage is "remote".
    ASSERT_EQ(run({"seed", seeds.string()}).code, 0);
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(remoteNode("/vimo/a/b"), -1)), "two");

    // The name ends in a separator, which leaves the last part of the path empty. The failure line
    // has to name the file so that it can be found among many seeds.
    write("bad/nodes/vimo___.json", serialization::nodeToJson(*textNode("x")));
    expectOneLineFailure(run({"seed", (work_ / "bad").string()}), "vimo___");
    // work_ contains seeds/ and bad/ but no nodes/ or metadata/ of its own; seed folders further
    // down aren't searched for.
    expectOneLineFailure(run({"seed", work_.string()}), "no seed files");
}

// A storage written in the earlier layout (every version of a kind in one folder) is refused with
// the command that upgrades it; the upgrade moves the documents, files the nodes by class and
// leaves files that name no document where they are.
TEST_F(ConfigTool, StoresOfTheEarlierLayoutAreRefusedUntilUpgraded) {
    // Writes straight into the store, past tool and client, since neither produces this layout.
    // The permissions are set to owner only so that the check after the upgrade has a defined
    // starting point.
    auto earlier = [&](const std::string& folder, const std::string& file, const std::string& text) {
        auto path = root_ / "remote" / folder / file;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    };
    Uri point = remoteNode("/vimo/datapoints/a/b");
    // In this layout the version is the last part of the file name. The data point has versions 1
    // and 3 with a gap between them, and notes.txt has no version part at all.
    earlier("nodes", "vimo___datapoints___a___b___1", serialization::nodeToJson(*dataPointNode("one")));
    earlier("nodes", "vimo___datapoints___a___b___3", serialization::nodeToJson(*dataPointNode("three")));
    earlier("nodes", "vimo___configurations___vimoClientConfig___1", configDocument("bucket"));
    earlier("metadata", "M___1", metadataDocument("M", 1.5));
    earlier("nodes", "notes.txt", "kept by hand");

    // The message must hold the complete command with the actual root, ready to be copied.
    const std::string upgrade = "upgrade it with: qev-config --root " + root_.string() + " upgrade";
    // Covers reading a node, reading metadata, listing children and saving, since each of these
    // calls has to refuse the store by itself.
    const std::vector<std::pair<const char*, std::function<void()>>> refused{
        {"RetrieveConfig", [&] { QevConfigClient::RetrieveConfig(point, -1); }},
        {"RetrieveMetadata", [] { QevConfigClient::RetrieveMetadata("remote", "M", -1); }},
        {"GetChildren", [] { QevConfigClient::GetChildren(remoteNode("/vimo/datapoints")); }},
        {"SaveTargetConfig", [] {
             // Writing is enabled so that the layout is what stops the save. The setting outlasts
             // the call and is switched off again after the loop.
             QevConfigClient::SetWriteEnabled(true);
             QevConfigClient::SaveTargetConfig(remoteNode("/vimo/datapoints/new"), dataPointNode("new"));
         }},
    };
    for (const auto& [name, call] : refused) {
        SCOPED_TRACE(name);
        const std::string text = expectPlainConfigError(call);
        EXPECT_NE(text.find(upgrade), std::string::npos) << text;
    }
    QevConfigClient::SetWriteEnabled(false);
    // Even a listing, which changes nothing, is refused by the tool.
    expectOneLineFailure(run({"list-nodes"}), upgrade);

    // The documents move; the file that names none stays and is reported.
    expectOneLineFailure(run({"upgrade"}), "4 document versions moved, but 1 files name no document, for example " +
                                               (root_ / "remote" / "nodes" / "notes.txt").string());
    // The first run already moved four documents (two data point versions, one client
    // configuration, one metadata) and failed only because of notes.txt. With that file out of the
    // way the second run has 0 left to move. It files 2 nodes, not 3, because the two versions of
    // the data point belong to one node and metadata isn't counted.
    std::filesystem::rename(root_ / "remote" / "nodes" / "notes.txt", work_ / "notes.txt");
    ToolRun upgraded = run({"upgrade"});
    EXPECT_EQ(upgraded.code, 0) << upgraded.err;
    EXPECT_EQ(upgraded.out, "storage remote: 0 document versions moved from the earlier layout, 2 nodes filed by class\n");
    EXPECT_FALSE(std::filesystem::exists(root_ / "remote" / "nodes"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "remote" / "metadata"));

    // Version numbers survive the move: -1 finds 3 as the highest, and 1 is still there despite
    // the gap.
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(point, -1)), "three");
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(point, 1)), "one");
    EXPECT_EQ(QevConfigClient::GetChildren(remoteNode("/vimo/datapoints")), std::vector<Uri>{point});
    EXPECT_EQ(QevConfigClient::RetrieveMetadata("remote", "M", -1)->getInstanceVersion(), 1);
    // The list names a node once, with its latest version.
    EXPECT_EQ(run({"list-nodes"}).out, CLIENT_CONFIG + "\t1\tQevVimoConfigClass\n" + point.string() + "\t3\tQevVimoDataPointInfo\n");
    auto moved = root_ / "remote" / "node" / "vimo___datapoints___a___b" / "3";
    // Moving a document must not widen its permissions.
    EXPECT_EQ(std::filesystem::status(moved).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A node whose filing a cut-short write lost is listed again after an upgrade.
    std::filesystem::remove(root_ / "remote" / "class" / "QevVimoDataPointInfo" / "vimo___datapoints___a___b");
    // GetChildren depends on the entries under class/, so the data point vanishes from it although
    // its documents still lie under node/. Another upgrade restores the entry from those
    // documents, which also shows that the command may be repeated on a store in the new layout.
    EXPECT_TRUE(QevConfigClient::GetChildren(remoteNode("/vimo/datapoints")).empty());
    EXPECT_EQ(run({"upgrade"}).code, 0);
    EXPECT_EQ(QevConfigClient::GetChildren(remoteNode("/vimo/datapoints")), std::vector<Uri>{point});
}

TEST_F(ConfigTool, RootOptionOverridesTheEnvironment) {
    // This directory doesn't exist yet; the import has to create it.
    auto other = work_ / "other-root";
    std::string file = write("node.json", serialization::nodeToJson(*textNode("elsewhere")));
    ASSERT_EQ(run({"--root", other.string(), "import-node", "qev.config://remote/vimo/n", file}).code, 0);
    EXPECT_TRUE(std::filesystem::exists(other / "remote" / "node" / "vimo___n" / "1"));
    // Without the option the tool uses the usual store, which must have stayed empty.
    EXPECT_EQ(run({"list-nodes"}).out, "");
    EXPECT_EQ(run({"--root", other.string(), "list-nodes"}).out, "qev.config://remote/vimo/n\t1\tQevNodeContainer\n");
}

TEST_F(ConfigTool, UsageErrorsAndFailuresHaveTheirExitCodes) {
    // The text breaks off where a value is due, so parsing fails at the end of the file.
    std::string malformed = write("malformed.json", "{ \"className\": ");
    // A valid document of the wrong kind: import-node has to look at the content and not just
    // parse it.
    std::string metadata = write("metadata.json", metadataDocument("M", 1));
    // A plain file can't contain a directory, so a store root below it can't be opened or created.
    std::string blocker = write("blocker", "a file");
    struct Row {
        std::vector<std::string> arguments;
        int code;
        std::string part;  // of the failure line
    };
    // The first eight rows are wrong command lines: no or unknown command, missing or surplus
    // arguments, and options the command doesn't take or whose value is out of range (versions
    // start at 1). The others are well formed and fail only on the URI, the storage or a file,
    // which gives 1 instead of 2.
    const std::vector<Row> rows{
        {{}, 2, ""},
        {{"frobnicate"}, 2, ""},
        {{"export-node"}, 2, ""},
        {{"list-metadata", "remote", "extra"}, 2, ""},
        {{"list-nodes", "--version", "2"}, 2, ""},
        {{"export-node", CLIENT_CONFIG, "--version", "0"}, 2, ""},
        {{"seed", "x", "--new-version"}, 2, ""},
        {{"--bogus"}, 2, ""},
        {{"export-node", "qev.config://remote/none"}, 1, "Not found"},
        {{"export-node", "qev.config://remote/../x"}, 1, "Invalid"},
        {{"export-node", "no uri"}, 1, ""},
        {{"list-metadata", "elsewhere"}, 1, "storage"},
        {{"import-node", "qev.config://remote/a", (work_ / "missing.json").string()}, 1, "missing.json"},
        {{"import-node", "qev.config://remote/a", malformed}, 1, "malformed.json"},
        {{"import-node", "qev.config://remote/a", metadata}, 1, "not a node document"},
        {{"import-metadata", "remote", malformed}, 1, "malformed.json"},
        {{"--root", blocker + "/store", "list-nodes"}, 1, blocker + "/store"},
    };
    for (const auto& row : rows) {
        std::string line;
        // Joins the words to a label, so a failing row can be told by its command line.
        for (const auto& word : row.arguments) line += word + " ";
        SCOPED_TRACE(line);
        ToolRun result = run(row.arguments);
        if (row.code == 1) {
            expectOneLineFailure(result, row.part);
        } else {
            EXPECT_EQ(result.code, 2) << result.err;
            EXPECT_NE(result.err.find("Usage: qev-config"), std::string::npos) << result.err;
        }
    }
    // Help that was asked for goes to standard output with code 0, whereas the usage text after an
    // error goes to standard error.
    ToolRun help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("import-node URI FILE"), std::string::npos);
    // Nothing was stored by any of it.
    EXPECT_EQ(run({"list-nodes"}).out, "");
}

}  // namespace
