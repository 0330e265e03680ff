/*
 * Checks how the store binds a node to the owner text given at its creation, and that an owned
 * removal succeeds only for exactly that text. The tests work on one path, NODE, and mostly go
 * through the static QevConfigClient calls. Some also open a QevConfigStore on the same root_ or
 * look at and write the files below it, so both views must agree on the layout. Creating a node
 * that exists is refused, so a node has to be gone before it is saved again.
 */
#include <gtest/gtest.h>

#include <fstream>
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

using ConfigStoreOwner = StoreTest;

// The store keeps this node in the folder vimo___datapoints___owned, which tests below spell out.
// If the path changes without them, the checks that the folder is gone pass without testing
// anything.
const Uri NODE = remoteNode("/vimo/datapoints/owned");
const Uri PARENT = remoteNode("/vimo/datapoints");

// Only QevPathNotFound counts as absence; another exception escapes and fails the calling test
// instead of passing for a missing node.
bool exists(const Uri& uri) {
    try {
        QevConfigClient::RetrieveConfig(uri, -1);
        return true;
    } catch (const QevPathNotFound&) {
        return false;
    }
}

TEST_F(ConfigStoreOwner, OnlyTheOwnerRemovesTheNode) {
    struct Case {
        const char* name;
        const char* saved_by;  // nullptr: the two-argument save
        const char* deleted_by;
        bool removed;
    };
    // The owner must match as a whole: "op-" does not remove a node of "op-X". The empty text is
    // no wildcard either; it matches only a node without an owner, and saving with "" gives the
    // same state as saving with none.
    const std::vector<Case> cases{
        {"owner", "op-X", "op-X", true},
        {"another owner", "op-X", "op-Y", false},
        {"no owner given", "op-X", "", false},
        {"a prefix of the owner", "op-X", "op-", false},
        {"ownerless, by no owner", nullptr, "", true},
        {"ownerless, by an owner", nullptr, "op-X", false},
        {"saved with owner \"\"", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.saved_by)
            QevConfigClient::SaveTargetConfig(NODE, dataPointNode("v"), c.saved_by);
        else
            QevConfigClient::SaveTargetConfig(NODE, dataPointNode("v"));
        EXPECT_EQ(QevConfigClient::RetrieveOwner(NODE), c.saved_by ? c.saved_by : "");

        EXPECT_EQ(QevConfigClient::DeleteConfigOwnedBy(NODE, c.deleted_by), c.removed);
        EXPECT_EQ(exists(NODE), !c.removed);
        EXPECT_EQ(QevConfigClient::GetChildren(PARENT), c.removed ? std::vector<Uri>{} : std::vector<Uri>{NODE});
        if (c.removed) {
            // Every version, its filing and its owner: nothing of it is left.
            EXPECT_FALSE(std::filesystem::exists(root_ / "remote" / "node" / "vimo___datapoints___owned"));
            EXPECT_THROW(QevConfigClient::RetrieveOwner(NODE), QevPathNotFound);
            // Repeating a removal that succeeded reports false and does not throw.
            EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(NODE, c.deleted_by));
        } else {
            EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(NODE, -1)), "v");
            // Deletion without an owner ignores who made the node. It clears the path here, as the
            // next case's save would otherwise be refused.
            QevConfigClient::DeleteConfig(NODE, -1);
        }
    }
}

TEST_F(ConfigStoreOwner, ARemovalByTheOwnerOfANodeSinceRecreatedChangesNothing) {
    QevConfigClient::SaveTargetConfig(NODE, dataPointNode("first"), "op-1");
    // Kept across the recreation, so the removal below arrives with "op-1" while the node already
    // belongs to "op-2".
    const std::string read = QevConfigClient::RetrieveOwner(NODE);
    // Another operation deletes and creates the data point in between.
    ASSERT_TRUE(QevConfigClient::DeleteConfigOwnedBy(NODE, "op-1"));
    QevConfigClient::SaveTargetConfig(NODE, dataPointNode("second"), "op-2");

    EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(NODE, read));
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(NODE, -1)), "second");
    EXPECT_EQ(QevConfigClient::RetrieveOwner(NODE), "op-2");
    EXPECT_EQ(QevConfigClient::GetChildren(PARENT), std::vector<Uri>{NODE});
}

TEST_F(ConfigStoreOwner, UpdatesKeepTheOwnerAndANodeMadeAnewHasItsOwn) {
    QevConfigClient::SaveTargetConfig(NODE, dataPointNode("v1"), "op-1");
    QevConfigClient::UpdateConfig(NODE, -1, dataPointNode("v1b"));
    QevConfigStore store(root_);
    auto id = QevConfigStore::nodeDocument(NODE);
    // The callback ignores its argument and holds its own copy of the value, so it does not depend
    // on the temporary string it was built from.
    auto text = [](const std::string& value) {
        return [value](int32_t) { return serialization::nodeToJson(*dataPointNode(value)); };
    };
    // The update rewrote version 1, so the added one is 2. The save then overwrites 2, the latest,
    // and replace rewrites 1. Once 2 is deleted, -1 therefore reads "v1c".
    EXPECT_EQ(store.addVersion(id, text("v2")), 2);
    EXPECT_EQ(store.save(id, text("v2b")), 2);
    EXPECT_EQ(store.replace(id, 1, text("v1c")), 1);
    EXPECT_EQ(QevConfigClient::RetrieveOwner(NODE), "op-1");
    // Removing a version is no removal of the node: the owner stays with the rest.
    QevConfigClient::DeleteConfig(NODE, 2);
    EXPECT_EQ(QevConfigClient::RetrieveOwner(NODE), "op-1");
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(NODE, -1)), "v1c");

    // Gone, then made again without an owner (as the tool's import does): the old owner is not
    // inherited, and cannot remove it.
    QevConfigClient::DeleteConfig(NODE, -1);
    store.save(id, text("imported"));
    EXPECT_EQ(QevConfigClient::RetrieveOwner(NODE), "");
    EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(NODE, "op-1"));
    QevConfigClient::DeleteConfig(NODE, -1);
    // Adding a version can also create a missing node, so this second way of creation is checked
    // for an inherited owner too.
    store.addVersion(id, text("added"));
    EXPECT_EQ(QevConfigClient::RetrieveOwner(NODE), "");
}

TEST_F(ConfigStoreOwner, ANodeOfAnEarlierStoreHasNoOwnerAndStaysUsable) {
    // Written as the store wrote nodes before owners: its version and its class filing only.
    const auto folder = root_ / "remote" / "node" / "vimo___datapoints___owned";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(root_ / "remote" / "class" / "QevVimoDataPointInfo");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // first read.
    std::ofstream(folder / "1") << serialization::nodeToJson(*dataPointNode("old"));
    std::ofstream(root_ / "remote" / "class" / "QevVimoDataPointInfo" / "vimo___datapoints___owned");

    EXPECT_EQ(QevConfigClient::RetrieveOwner(NODE), "");
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(NODE, -1)), "old");
    QevConfigClient::UpdateConfig(NODE, -1, dataPointNode("updated"));
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(NODE, -1)), "updated");
    // A missing owner record counts as the empty owner: "op-X" is turned away and "" removes the
    // node.
    EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(NODE, "op-X"));
    EXPECT_TRUE(QevConfigClient::DeleteConfigOwnedBy(NODE, ""));
    EXPECT_FALSE(exists(NODE));
    EXPECT_EQ(QevConfigClient::GetChildren(PARENT), std::vector<Uri>{});
}

TEST_F(ConfigStoreOwner, AnyOwnerTextIsKeptAsGivenAndOneTooLongIsRefused) {
    // The owner is part of a file name, "owner." plus the text with characters such as "-" escaped
    // to three bytes. So 249 letters give 6 + 249 = 255 bytes, the usual limit for a name, and 80
    // dashes give 6 + 240 = 246. "%41" must come back as written, not as "A".
    for (const std::string& owner : std::vector<std::string>{"a/b", "x y", "%41", "op.1", "..", "\xc3\xa9t\xc3\xa9", std::string(80, '-'), std::string(249, 'a'),
                                    "6f1c2a9e-0b7d-4c1e-9a51-3d2f7e8b9c10"}) {
        SCOPED_TRACE(owner);
        QevConfigClient::SaveTargetConfig(NODE, dataPointNode("v"), owner);
        EXPECT_EQ(QevConfigClient::RetrieveOwner(NODE), owner);
        // For the longest owner this asks with 250 letters, more than fits a name; the answer must
        // still be false, not an error.
        EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(NODE, owner + "x"));
        EXPECT_TRUE(QevConfigClient::DeleteConfigOwnedBy(NODE, owner));
    }
    std::string refused = expectPlainConfigError([] { QevConfigClient::SaveTargetConfig(NODE, dataPointNode("v"), std::string(300, 'o')); });
    EXPECT_NE(refused.find("too long"), std::string::npos) << refused;
    EXPECT_FALSE(exists(NODE));
    EXPECT_FALSE(std::filesystem::exists(root_ / "remote" / "node" / "vimo___datapoints___owned"));
}

TEST_F(ConfigStoreOwner, MissingNodesAndRefusedWrites) {
    EXPECT_THROW(QevConfigClient::RetrieveOwner(NODE), QevPathNotFound);
    EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(NODE, ""));
    EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(NODE, "op-X"));
    // A refused creation leaves no owner for a later one to inherit.
    QevConfigClient::SaveTargetConfig(NODE, dataPointNode("v"), "op-1");
    expectPlainConfigError([&] { QevConfigClient::SaveTargetConfig(NODE, dataPointNode("w"), "op-2"); });
    EXPECT_EQ(QevConfigClient::RetrieveOwner(NODE), "op-1");

    QevConfigClient::SetWriteEnabled(false);
    // With writing off the removal raises an error; false would look like an owner that does not
    // match.
    std::string refused = expectPlainConfigError([&] { QevConfigClient::DeleteConfigOwnedBy(NODE, "op-1"); });
    EXPECT_NE(refused.find("not enabled"), std::string::npos) << refused;
    EXPECT_EQ(QevConfigClient::RetrieveOwner(NODE), "op-1");  // a read
    QevConfigClient::SetWriteEnabled(true);
    EXPECT_TRUE(QevConfigClient::DeleteConfigOwnedBy(NODE, "op-1"));
}

}  // namespace
