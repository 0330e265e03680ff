/*
 * Exercises the configuration client's static calls and looks at the results from three sides:
 * through the client itself, through a QevConfigStore opened on the same root, and in the files on
 * disk. The client finds its root through QEV_CONFIG_DIR, so tests that need another root change
 * that variable before their first call. QevConfigStore is used directly to add further versions
 * and to see the class and version a node is listed with. Steps within a test build on what the
 * earlier ones stored, so their order matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "config/QevConfigExceptions.h"
#include "config/QevConfigStore.h"
#include "config/Serialization.h"

namespace {

using namespace zorv::config;
using namespace zorv::config::test;
using Uri = zorv::kesh::Uri;

// Callers vary the name and the default value; the default then tells which write a later read has
// returned.
std::shared_ptr<MdBase<double>> doubleMetadata(const std::string& name, double default_value) {
    auto metadata = std::make_shared<MdBase<double>>();
    metadata->setInstanceName(name);
    metadata->default_value_ = default_value;
    metadata->setChecked(true);
    metadata->min_limit_ = -10;
    metadata->max_limit_ = 10;
    return metadata;
}

double defaultOf(const std::shared_ptr<QevDataPointMetadataBase>& metadata) {
    auto typed = std::dynamic_pointer_cast<MdBase<double>>(metadata);
    // NaN is unequal to every number, itself included, so null metadata or metadata of another
    // type fails the caller's EXPECT_EQ instead of crashing the test.
    return typed ? typed->default_value_ : std::numeric_limits<double>::quiet_NaN();
}

using ConfigClientStore = StoreTest;

// Version -1 addresses the latest version and the first save makes version 1, so while a node has
// one version both numbers reach the same file.
TEST_F(ConfigClientStore, NodeIsSavedReadUpdatedAndDeleted) {
    Uri uri = remoteNode("/vimo/datapoints/a/b");
    // Before the first save, read, update and delete all report a missing path; in particular an
    // update does not create the node.
    EXPECT_THROW(QevConfigClient::RetrieveConfig(uri, -1), QevPathNotFound);
    EXPECT_THROW(QevConfigClient::UpdateConfig(uri, -1, textNode("x")), QevPathNotFound);
    EXPECT_THROW(QevConfigClient::DeleteConfig(uri, -1), QevPathNotFound);

    QevConfigClient::SaveTargetConfig(uri, textNode("first"));
    // The node's path becomes one folder name: the leading slash is dropped and each later one is
    // written as "___". The file in it is named by the version number.
    EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "remote" / "node" / "vimo___datapoints___a___b" / "1"));
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, -1)), "first");
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, 1)), "first");
    EXPECT_THROW(QevConfigClient::RetrieveConfig(uri, 2), QevPathNotFound);
    // Another storage is another store.
    EXPECT_THROW(QevConfigClient::RetrieveConfig(Uri("qev.config://local/vimo/datapoints/a/b"), -1), QevPathNotFound);

    // A second save is refused rather than overwriting or adding a version. The error must name
    // the node, and the read after it shows the first value still in place.
    std::string refused = expectPlainConfigError([&] { QevConfigClient::SaveTargetConfig(uri, textNode("second")); });
    EXPECT_NE(refused.find("qev.config://remote/vimo/datapoints/a/b"), std::string::npos) << refused;
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, -1)), "first");

    QevConfigClient::UpdateConfig(uri, -1, textNode("updated"));
    // An update replaces the text of the addressed version and adds none: what is written through
    // -1 is read as version 1, and below the other way round.
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, 1)), "updated");
    QevConfigClient::UpdateConfig(uri, 1, textNode("again"));
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, -1)), "again");

    QevConfigClient::DeleteConfig(uri, -1);
    EXPECT_THROW(QevConfigClient::RetrieveConfig(uri, -1), QevPathNotFound);
    EXPECT_THROW(QevConfigClient::DeleteConfig(uri, -1), QevPathNotFound);
    // Gone means gone: it can be created again.
    QevConfigClient::SaveTargetConfig(uri, textNode("new"));
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, -1)), "new");
}

TEST_F(ConfigClientStore, LatestIsTheHighestVersionAndDeletingLatestRemovesTheNode) {
    Uri uri = remoteNode("/vimo/x");
    QevConfigClient::SaveTargetConfig(uri, textNode("v1"));
    QevConfigStore store(root_);
    auto id = QevConfigStore::nodeDocument(uri);
    // addVersion() takes a function that makes the document's text. This one ignores its int32_t
    // argument and holds the value by copy, so it does not depend on the caller's string.
    auto nodeText = [](const std::string& value) {
        return [value](int32_t) { return serialization::nodeToJson(*textNode(value)); };
    };
    // The number given to the new version is returned: 2 after the saved 1, then 3.
    EXPECT_EQ(store.addVersion(id, nodeText("v2")), 2);
    EXPECT_EQ(store.addVersion(id, nodeText("v3")), 3);

    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, -1)), "v3");
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, 1)), "v1");
    // Here -1 resolves to 3, so version 3 changes and version 2 still reads "v2".
    QevConfigClient::UpdateConfig(uri, -1, textNode("v3'"));
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, 3)), "v3'");
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, 2)), "v2");

    // Deleting by number removes that version alone; with 3 gone, -1 falls back to 2.
    QevConfigClient::DeleteConfig(uri, 3);
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, -1)), "v2");
    QevConfigClient::DeleteConfig(uri, 1);
    EXPECT_EQ(store.versions(id), std::vector<int32_t>{2});
    EXPECT_THROW(QevConfigClient::DeleteConfig(uri, 1), QevPathNotFound);
    // An existing node, even without version 1, cannot be saved anew.
    expectPlainConfigError([&] { QevConfigClient::SaveTargetConfig(uri, textNode("v1 again")); });

    // Two versions exist again, so the delete through -1 can show that it removes the whole node
    // and not just its highest version.
    store.addVersion(id, nodeText("v3"));
    QevConfigClient::DeleteConfig(uri, -1);
    EXPECT_TRUE(store.versions(id).empty());
    EXPECT_THROW(QevConfigClient::RetrieveConfig(uri, -1), QevPathNotFound);

    // Neither 0 nor -2 addresses a version; -2 does not mean the last but one.
    for (int32_t version : {0, -2}) {
        SCOPED_TRACE(version);
        expectPlainConfigError([&] { QevConfigClient::RetrieveConfig(uri, version); });
    }
}

// Metadata is addressed by storage and instance name. Each read must build its own object, so that
// a caller changing one cannot alter what others get.
TEST_F(ConfigClientStore, MetadataIsSavedReadAsAFreshObjectAndUpdated) {
    EXPECT_THROW(QevConfigClient::RetrieveMetadata("remote", "VimoDoubleStd", -1), QevPathNotFound);
    EXPECT_THROW(QevConfigClient::UpdateMetadata("remote", -1, doubleMetadata("VimoDoubleStd", 1)), QevPathNotFound);

    QevConfigClient::SaveMetadata("remote", doubleMetadata("VimoDoubleStd", 1.5));
    // Metadata instances have their own folder beside that of the nodes, with the instance name as
    // folder and the version as file.
    EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "remote" / "instance" / "VimoDoubleStd" / "1"));

    auto first = QevConfigClient::RetrieveMetadata("remote", "VimoDoubleStd", -1);
    auto second = QevConfigClient::RetrieveMetadata("remote", "VimoDoubleStd", 1);
    // Stops the test when both reads gave one object, as the checks of their independence below
    // would then mean nothing.
    ASSERT_NE(first, second);
    EXPECT_EQ(defaultOf(first), 1.5);
    EXPECT_EQ(first->getInstanceName(), "VimoDoubleStd");
    EXPECT_EQ(first->getInstanceVersion(), 1);
    EXPECT_TRUE(first->isChecked());
    EXPECT_EQ(std::dynamic_pointer_cast<MdBase<double>>(first)->max_limit_, 10);
    // Changing one object changes neither the other nor the store.
    first->setInstanceName("changed");
    // A key added to the nested additional data must not show up in the next read, which it would
    // if objects shared that part.
    first->getAdditionalData()->setValue<std::string>("formula", "x", std::make_shared<MdBase<std::string>>());
    EXPECT_EQ(second->getInstanceName(), "VimoDoubleStd");
    EXPECT_TRUE(QevConfigClient::RetrieveMetadata("remote", "VimoDoubleStd", -1)->getAdditionalData()->getKeys().empty());

    expectPlainConfigError([] { QevConfigClient::SaveMetadata("remote", doubleMetadata("VimoDoubleStd", 2)); });
    // The name was saved under "remote"; under "cache" the same name is another document, which
    // does not exist.
    EXPECT_THROW(QevConfigClient::RetrieveMetadata("cache", "VimoDoubleStd", -1), QevPathNotFound);

    QevConfigClient::UpdateMetadata("remote", -1, doubleMetadata("VimoDoubleStd", 2.5));
    EXPECT_EQ(defaultOf(QevConfigClient::RetrieveMetadata("remote", "VimoDoubleStd", -1)), 2.5);
    // The update rewrote version 1, so there is still no version 2.
    EXPECT_THROW(QevConfigClient::RetrieveMetadata("remote", "VimoDoubleStd", 2), QevPathNotFound);
}

TEST_F(ConfigClientStore, EveryWriteIsRefusedWhileWritingIsOff) {
    Uri uri = remoteNode("/vimo/kept");
    // Both documents are stored while writing is still on: the updates and the delete below then
    // have an existing target, and a missing path cannot be what stops them.
    QevConfigClient::SaveTargetConfig(uri, textNode("kept"));
    QevConfigClient::SaveMetadata("remote", doubleMetadata("Kept", 1));
    QevConfigClient::SetWriteEnabled(false);

    // The two saves use names not stored yet, so an existing document cannot be the reason for
    // their refusal. The lambdas that use uri hold it by reference, which is fine as it lives to
    // the end of the test.
    const std::vector<std::pair<const char*, std::function<void()>>> writes{
        {"SaveTargetConfig", [] { QevConfigClient::SaveTargetConfig(remoteNode("/vimo/new"), textNode("x")); }},
        {"UpdateConfig", [&] { QevConfigClient::UpdateConfig(uri, -1, textNode("changed")); }},
        {"DeleteConfig", [&] { QevConfigClient::DeleteConfig(uri, -1); }},
        {"SaveMetadata", [] { QevConfigClient::SaveMetadata("remote", doubleMetadata("New", 1)); }},
        {"UpdateMetadata", [] { QevConfigClient::UpdateMetadata("remote", -1, doubleMetadata("Kept", 2)); }},
    };
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        std::string text = expectPlainConfigError(write);
        // The wording tells this refusal from the other errors of the same exception type.
        EXPECT_NE(text.find("not enabled"), std::string::npos) << text;
    }
    // Reads go on working while writing is off. They show the old values, and the two new names
    // are still unknown.
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, -1)), "kept");
    EXPECT_EQ(defaultOf(QevConfigClient::RetrieveMetadata("remote", "Kept", -1)), 1);
    EXPECT_THROW(QevConfigClient::RetrieveConfig(remoteNode("/vimo/new"), -1), QevPathNotFound);
    EXPECT_THROW(QevConfigClient::RetrieveMetadata("remote", "New", -1), QevPathNotFound);
}

TEST_F(ConfigClientStore, ChildrenAreEveryDataPointBelowThePrefix) {
    Uri prefix = remoteNode("/vimo/datapoints");
    EXPECT_TRUE(QevConfigClient::GetChildren(prefix).empty());

    // Of these six data points three lie below the prefix. "/vimo/datapointsX/c" shares its
    // characters but not its last segment, "/vimo/other/d" is elsewhere, and the prefix itself is
    // not its own child. Each stores its path as its value, which the last loop relies on.
    for (const char* path : {"/vimo/datapoints/a", "/vimo/datapoints/x/y/z", "/vimo/datapoints/_u/v",
                             "/vimo/datapointsX/c", "/vimo/other/d", "/vimo/datapoints"})
        QevConfigClient::SaveTargetConfig(remoteNode(path), dataPointNode(path));
    // Not data points: another class, or another storage.
    QevConfigClient::SaveTargetConfig(remoteNode("/vimo/datapoints/config"), textNode("not a data point"));
    QevConfigClient::SaveTargetConfig(Uri("qev.config://local/vimo/datapoints/elsewhere"), dataPointNode("local"));
    // Entries put into the class folder by hand that name no node are no data points.
    for (const char* name : {"vimo___datapoints___x_", "vimo___datapoints___", "vimo___datapoints___..", "vimo___datapoints______"})
        std::ofstream(root_ / "remote" / "class" / "QevVimoDataPointInfo" / name);

    // The comparison depends on the order: "_" sorts before the lower-case letters in ASCII, so
    // "_u/v" comes ahead of "a" and "x/y/z".
    std::vector<Uri> expected{remoteNode("/vimo/datapoints/_u/v"), remoteNode("/vimo/datapoints/a"),
                              remoteNode("/vimo/datapoints/x/y/z")};
    EXPECT_EQ(QevConfigClient::GetChildren(prefix), expected);
    // No node is stored at "x" itself, yet it serves as a prefix for the node two levels further
    // down.
    EXPECT_EQ(QevConfigClient::GetChildren(remoteNode("/vimo/datapoints/x")), std::vector<Uri>{remoteNode("/vimo/datapoints/x/y/z")});
    EXPECT_TRUE(QevConfigClient::GetChildren(remoteNode("/vimo/datapoints/a")).empty());
    EXPECT_TRUE(QevConfigClient::GetChildren(remoteNode("/nothing/here")).empty());
    // A URI without a path covers the whole storage: the six data points saved under "remote",
    // without the text node, the node in "local" and the entries made by hand.
    EXPECT_EQ(QevConfigClient::GetChildren(Uri("qev.config://remote")).size(), 6u);

    // What comes back reads back.
    for (const auto& child : QevConfigClient::GetChildren(prefix))
        EXPECT_EQ("qev.config://remote" + valueOf(QevConfigClient::RetrieveConfig(child, -1)), child.string());
}

// Changes the class of one node by adding, updating and deleting versions, and checks after each
// step that the listing follows the highest version alone.
TEST_F(ConfigClientStore, DataPointsAreListedByTheClassOfTheirLatestVersion) {
    Uri uri = remoteNode("/vimo/datapoints/a");
    Uri prefix = remoteNode("/vimo/datapoints");
    QevConfigStore store(root_);
    auto id = QevConfigStore::nodeDocument(uri);
    auto nodeText = [](const std::shared_ptr<QevNodeContainer>& node) {
        // The node is serialised once, when the function is made; each call then returns that same
        // text.
        return [text = serialization::nodeToJson(*node)](int32_t) { return text; };
    };
    // Sums up the node's listing in one string, such as "QevNodeContainer 2" for class and
    // version, or "listed N" when the node does not appear exactly once.
    auto classOf = [&] {
        auto nodes = store.nodesUnder(uri);
        return nodes.size() == 1 ? nodes[0].class_name + " " + std::to_string(nodes[0].version) : "listed " + std::to_string(nodes.size());
    };
    QevConfigClient::SaveTargetConfig(uri, dataPointNode("v1"));
    EXPECT_EQ(QevConfigClient::GetChildren(prefix), std::vector<Uri>{uri});

    // A later version of another class: no data point any more, whatever the earlier ones are.
    store.addVersion(id, nodeText(textNode("v2")));
    EXPECT_TRUE(QevConfigClient::GetChildren(prefix).empty());
    EXPECT_EQ(classOf(), "QevNodeContainer 2");
    // Version 1 is rewritten as a data point below a latest version that is none, and the node
    // must stay out of the listing.
    QevConfigClient::UpdateConfig(uri, 1, dataPointNode("v1'"));
    EXPECT_TRUE(QevConfigClient::GetChildren(prefix).empty());
    // Its latest version gone, the one below decides again.
    QevConfigClient::DeleteConfig(uri, 2);
    EXPECT_EQ(QevConfigClient::GetChildren(prefix), std::vector<Uri>{uri});
    EXPECT_EQ(classOf(), "QevVimoDataPointInfo 1");
    // With one version left, updates in place change the class both ways: out of the listing and
    // back into it, with no new version.
    QevConfigClient::UpdateConfig(uri, -1, textNode("replaced"));
    EXPECT_TRUE(QevConfigClient::GetChildren(prefix).empty());
    QevConfigClient::UpdateConfig(uri, -1, dataPointNode("back"));
    EXPECT_EQ(QevConfigClient::GetChildren(prefix), std::vector<Uri>{uri});
    QevConfigClient::DeleteConfig(uri, -1);
    EXPECT_TRUE(QevConfigClient::GetChildren(prefix).empty());
    EXPECT_EQ(classOf(), "listed 0");
    // Nothing of the node is left behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "remote"))
        EXPECT_EQ(entry.path().string().find("vimo___datapoints___a"), std::string::npos) << entry.path();

    // Any class text is kept as it is, also one that is no file name.
    auto odd = QevConfigStore::nodeDocument(remoteNode("/vimo/odd"));
    // Written as raw text to give the node a class that no C++ type here has. The slash and ".."
    // could not serve as a single folder name, and "%41" must come back as these three characters,
    // not decoded to "A".
    store.create(odd, [](int32_t) { return std::string(R"({"className": "../odd class/%41", "node": ""})"); });
    auto nodes = store.nodesUnder(remoteNode("/vimo/odd"));
    // Any other count stops the test here, since the next line reads nodes[0].
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].class_name, "../odd class/%41");
    EXPECT_EQ(store.nodesOfClass(Uri("qev.config://remote"), "../odd class/%41"), std::vector<Uri>{remoteNode("/vimo/odd")});
}

TEST_F(ConfigClientStore, ReadsCreateNothingAndNotFoundNamesTheStoreAndTheFix) {
    // This root does not exist yet, so the last check can tell whether any call in between has
    // made it.
    auto root = root_ / "not-yet";
    ::setenv("QEV_CONFIG_DIR", root.c_str(), 1);
    Uri uri = remoteNode("/vimo/configurations/vimoClientConfig");
    std::string tool = "qev-config --root " + root.string();
    // Returns the text of the QevPathNotFound the call must raise. When nothing is thrown, the
    // failure is recorded and the test goes on with an empty text; an exception of another type
    // passes through and fails the test.
    auto notFound = [](auto&& call) {
        try {
            call();
        } catch (const QevPathNotFound& e) {
            return std::string(e.what());
        }
        ADD_FAILURE() << "no QevPathNotFound";
        return std::string();
    };
    std::string text = notFound([&] { QevConfigClient::RetrieveConfig(uri, -1); });
    // Compared as a whole, because the text holds commands for the reader to run, with this root
    // and this URI filled in.
    EXPECT_EQ(text, "Not found: " + uri.string() + " in the configuration store " + root.string() + " (seed the store with: " +
                        tool + " seed DIR, DIR as platform/config-client/seeds; or store this node with: " + tool +
                        " import-node " + uri.string() + " FILE)");
    text = notFound([] { QevConfigClient::RetrieveMetadata("remote", "VimoDoubleStd", -1); });
    EXPECT_NE(text.find("metadata instance VimoDoubleStd of storage remote in the configuration store " + root.string()),
              std::string::npos) << text;
    EXPECT_NE(text.find(tool + " import-metadata remote FILE"), std::string::npos) << text;
    // A version that is not there: the document may well be.
    EXPECT_EQ(notFound([&] { QevConfigClient::RetrieveConfig(uri, 2); }),
              "Not found: " + uri.string() + " version 2 in the configuration store " + root.string());
    // Listing under a missing root gives an empty result, while deleting there is a missing path.
    EXPECT_TRUE(QevConfigClient::GetChildren(remoteNode("/vimo/datapoints")).empty());
    notFound([&] { QevConfigClient::DeleteConfig(uri, -1); });
    QevConfigClient::SetWriteEnabled(false);
    expectPlainConfigError([&] { QevConfigClient::SaveTargetConfig(uri, textNode("refused")); });
    // The failed reads, the listing, the failed delete and the refused save have not even made the
    // root folder.
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(ConfigClientStore, UrisThatCouldLeaveOrConfuseTheStoreAreRefused) {
    // A file beside the root that a traversal would reach.
    const char* uris[] = {
        "qev.config://remote/../outside",   "qev.config://remote/vimo/../../outside", "qev.config://remote/vimo/./a",
        "qev.config://remote/vimo//a",      "qev.config://remote/vimo/a/",            "qev.config://remote/",
        "qev.config://remote",              "qev.config://remote/vimo/a___b",         "qev.config://remote/vimo/a_/b",
        "qev.config://remote/vimo/a__",     "qev.config://other/vimo/a",              "qev.config:///vimo/a",
        "qev.vimo://remote/vimo/a",         "qev.config://remote/vimo/a?x=1",         "qev.config://remote/vimo/a#f",
    };
    // The list covers dot and empty segments, a missing path, wrong storages and schemes, a query
    // and a fragment. Underscores matter because "___" separates segments in the folder name:
    // "a_/b" would give "a____b", the same as "a/_b". A trailing underscore is therefore refused,
    // while a leading one, as in "_u/v" above, is accepted.
    for (const char* text : uris) {
        SCOPED_TRACE(text);
        Uri uri(text);
        expectPlainConfigError([&] { QevConfigClient::SaveTargetConfig(uri, textNode("x")); });
        expectPlainConfigError([&] { QevConfigClient::RetrieveConfig(uri, -1); });
        expectPlainConfigError([&] { QevConfigClient::DeleteConfig(uri, -1); });
    }
    // An instance name is used as a folder name, so an empty name, a dot name or one with a slash
    // would lead to some other folder.
    for (const char* name : {"", ".", "..", "a/b", "../outside"}) {
        SCOPED_TRACE(name);
        expectPlainConfigError([&] { QevConfigClient::SaveMetadata("remote", doubleMetadata(name, 1)); });
        expectPlainConfigError([&] { QevConfigClient::RetrieveMetadata("remote", name, -1); });
    }
    expectPlainConfigError([] { QevConfigClient::SaveMetadata("elsewhere", doubleMetadata("Name", 1)); });
    // A prefix for listing is checked for dot segments too, although listing writes nothing.
    expectPlainConfigError([] { QevConfigClient::GetChildren(Uri("qev.config://remote/vimo/../x")); });

    // Nothing was written anywhere.
    EXPECT_FALSE(std::filesystem::exists(root_.parent_path() / "outside"));
    // The check looks for regular files, the form in which documents are stored; an empty folder
    // would pass.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST_F(ConfigClientStore, DocumentNamesTooLongForTheFileSystemAreRefused) {
    // 255 bytes per file name, of which "___" and ten digits of version are kept free.
    const std::size_t longest = 255 - 3 - 10;
    // 255 - 3 - 10 leaves 242 bytes, and both names use exactly that many. The node's leading
    // slash does not count, as it is not part of the folder name.
    QevConfigClient::SaveTargetConfig(remoteNode("/" + std::string(longest, 'n')), textNode("fits"));
    QevConfigClient::SaveMetadata("remote", doubleMetadata(std::string(longest, 'm'), 1));

    // With one byte per slash this name would have 238 + 1 + 3 = 242 bytes and fit; the separator
    // takes three, which makes 244.
    std::string text = expectPlainConfigError(
        [&] { QevConfigClient::SaveTargetConfig(remoteNode("/" + std::string(longest - 4, 'n') + "/abc"), textNode("x")); });
    EXPECT_NE(text.find("too long"), std::string::npos) << text;
    text = expectPlainConfigError([&] { QevConfigClient::SaveMetadata("remote", doubleMetadata(std::string(longest + 1, 'm'), 1)); });
    EXPECT_NE(text.find("too long"), std::string::npos) << text;
    // Reading a name that is too long is refused as well, rather than reported as a missing path.
    expectPlainConfigError([&] { QevConfigClient::RetrieveConfig(remoteNode("/" + std::string(300, 'n')), -1); });

    // The longest node path the store names at each depth: each "/" after the first costs the
    // three bytes of the separator. Past the depth whose shortest path no longer fits there is none.
    const auto path = [](std::size_t depth, std::size_t length) {
        // Fills all levels but the last with the shortest segment and pads the last one up to the
        // wanted length: path(2, 6) gives "/s/ddd". The length must be at least twice the depth
        // for the last segment to have a character.
        std::string text;
        for (std::size_t level = 1; level < depth; ++level) text += "/s";
        return text + "/" + std::string(length - text.size() - 1, 'd');
    };
    EXPECT_EQ(QevConfigClient::LongestNodePath(1), longest + 1);
    // The first slash costs nothing in the folder name and each later one two bytes more than in
    // the path. Depth d therefore allows 243 - 2 * (d - 1) characters: 243, 241, 185 and 123 for
    // these four.
    for (std::size_t depth : {1, 2, 30, 61}) {
        SCOPED_TRACE(depth);
        const std::size_t most = QevConfigClient::LongestNodePath(depth);
        QevConfigClient::SaveTargetConfig(remoteNode(path(depth, most)), textNode("fits"));
        // One character more must fail, which shows the returned length to be the exact limit and
        // not just a length that fits.
        text = expectPlainConfigError([&] { QevConfigClient::SaveTargetConfig(remoteNode(path(depth, most + 1)), textNode("x")); });
        EXPECT_NE(text.find("too long"), std::string::npos) << text;
    }
    // At 62 levels the shortest path has 124 characters, but the folder name would leave room for
    // 243 - 122 = 121, so the answer is 0.
    EXPECT_EQ(QevConfigClient::LongestNodePath(62), 0u);
    expectPlainConfigError([&] { QevConfigClient::SaveTargetConfig(remoteNode(path(62, 2 * 62)), textNode("x")); });
}

TEST_F(ConfigClientStore, ARootThatCannotBeCreatedIsNamed) {
    // A regular file stands where the root's parent folder would have to be, so making the root
    // fails whatever rights the test runs with.
    std::ofstream(root_ / "file") << "not a directory";
    std::string unusable = (root_ / "file" / "store").string();
    ::setenv("QEV_CONFIG_DIR", unusable.c_str(), 1);
    // Even a read raises a configuration error naming the root here, whereas a root that is merely
    // missing gives a missing path.
    std::string text = expectPlainConfigError([] { QevConfigClient::RetrieveConfig(remoteNode("/a"), -1); });
    EXPECT_NE(text.find(unusable), std::string::npos) << text;
    text = expectPlainConfigError([] { QevConfigClient::SaveMetadata("remote", doubleMetadata("M", 1)); });
    EXPECT_NE(text.find(unusable), std::string::npos) << text;
}

TEST_F(ConfigClientStore, RootComesFromTheEnvironment) {
    EXPECT_EQ(QevConfigStore::rootFromEnvironment(), root_);
    ::unsetenv("QEV_CONFIG_DIR");
    // Copied into strings before the variables change, since setenv() may invalidate what getenv()
    // returned. The null test is needed because a std::string must not be built from a null
    // pointer.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::string data_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    // With both variables set, XDG_DATA_HOME wins over HOME.
    EXPECT_EQ(QevConfigStore::rootFromEnvironment(), std::filesystem::path("/data/home/qev-config"));
    // A relative XDG_DATA_HOME is not valid and is ignored, like an empty one.
    ::setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_EQ(QevConfigStore::rootFromEnvironment(), std::filesystem::path("/home/someone/.local/share/qev-config"));
    ::unsetenv("XDG_DATA_HOME");
    // Unset, it leads to the same folder below HOME as the relative value did.
    EXPECT_EQ(QevConfigStore::rootFromEnvironment(), std::filesystem::path("/home/someone/.local/share/qev-config"));
    ::setenv("HOME", home.c_str(), 1);
    if (!data_home.empty()) ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
}

}  // namespace
