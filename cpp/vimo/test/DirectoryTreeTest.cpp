// The directory tree: insertion, deletion with pruning, children, visiting, glob selection and
// the pattern errors; and the directory provider's manager outliving nothing it points to.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "RecordingProvider.h"
#include "support/TemporaryConfigStore.h"
#include "provider/qevVimoDirectoryTree.h"
#include "provider/qevVimoDirectoryTreeProvider.h"
#include "provider/qevVimoProviderFactory.h"

namespace zorv::vimo::testing {
namespace {

using impl::QevVimoDirectoryTree;
using Uri = zorv::kesh::Uri;
using Children = std::map<std::string, bool>;

// The path must begin with "/", or its first segment would be read as the authority.
Uri VimoUri(const std::string& path) { return Uri("qev.vimo://" + path); }

// A glob as a pattern URI: everything but letters, digits and "/" percent-encoded.
Uri PatternUri(const std::string& glob) {
    std::string path;
    // Unsigned, because std::isalnum is undefined for the negative values a plain char can have.
    for (unsigned char c : glob) {
        if (std::isalnum(c) || c == '/') {
            path += static_cast<char>(c);
        } else {
            // Room for "%", two hexadecimal digits and the terminating zero.
            char escape[4];
            // "*" becomes "%2A" and "%" becomes "%25". A glob "/u%41v" is therefore sent as
            // "/u%2541v", and decoding it once gives back the glob as written.
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            path += escape;
        }
    }
    return VimoUri(path);
}

// Returns the data points in visiting order. Inner nodes are left out by the tree itself, since
// the predicate accepts everything.
std::vector<std::string> Visited(QevVimoDirectoryTree& tree) {
    std::vector<std::string> visited;
    std::function<void(Uri)> visitor = [&](Uri uri) { visited.push_back(uri.string()); };
    std::function<bool(Uri)> accept_all = [](Uri) { return true; };
    tree.VisitIf(visitor, accept_all);
    return visited;
}

TEST(DirectoryTree, InsertBuildsAncestorsAndListsChildren) {
    QevVimoDirectoryTree tree;
    tree.InsertDataPointUriInDirectory(VimoUri("/a/b"));
    // A repeated insertion must not add a second child or a second visit.
    tree.InsertDataPointUriInDirectory(VimoUri("/a/b"));
    tree.InsertDataPointUriInDirectory(VimoUri("/a"));  // an existing ancestor: nothing changes
    // The keys are full URIs, and the value tells whether the child is a data point. "/a" stays
    // false even after being inserted itself, because it already existed as an ancestor.
    EXPECT_EQ(tree.GetChildren("/"), (Children{{"qev.vimo:///a", false}}));
    EXPECT_EQ(tree.GetChildren("/a"), (Children{{"qev.vimo:///a/b", true}}));
    // A trailing "/" makes no difference to the lookup.
    EXPECT_EQ(tree.GetChildren("/a/"), (Children{{"qev.vimo:///a/b", true}}));
    EXPECT_TRUE(tree.GetChildren("/missing").empty());
    // A data point without children answers just like a missing path, so an empty result does not
    // tell whether the path exists.
    EXPECT_TRUE(tree.GetChildren("/a/b").empty());
    EXPECT_EQ(Visited(tree), std::vector<std::string>{"qev.vimo:///a/b"});
}

TEST(DirectoryTree, DeleteRemovesSubtreeAndPrunesEmptyAncestors) {
    QevVimoDirectoryTree tree;
    tree.InsertDataPointUriInDirectory(VimoUri("/a/b"));
    tree.InsertDataPointUriInDirectory(VimoUri("/a/c"));
    tree.InsertDataPointUriInDirectory(VimoUri("/x/y/z"));
    tree.DeleteDataPointUriFromDirectory(VimoUri("/a/b"));
    // "/a" still has the child "/a/c", so pruning stops there.
    EXPECT_EQ(tree.GetChildren("/a"), (Children{{"qev.vimo:///a/c", true}}));
    tree.DeleteDataPointUriFromDirectory(VimoUri("/a/c"));
    // With its last child gone, "/a" has been pruned and the root lists "/x" alone.
    EXPECT_EQ(tree.GetChildren("/"), (Children{{"qev.vimo:///x", false}}));
    tree.DeleteDataPointUriFromDirectory(VimoUri("/q/r"));  // missing parent: nothing, no error
    tree.DeleteDataPointUriFromDirectory(VimoUri("/"));     // the root stays
    // Removes "z", then "y" and "x", each of which is left without children, and ends at the root.
    tree.DeleteDataPointUriFromDirectory(VimoUri("/x/y/z"));
    EXPECT_TRUE(tree.GetChildren("/").empty());
    EXPECT_TRUE(Visited(tree).empty());  // an empty directory has no data point, not even the root

    tree.InsertDataPointUriInDirectory(VimoUri("/p/q"));
    // "/p" is no data point itself; deleting it takes "/p/q" along.
    tree.DeleteDataPointUriFromDirectory(VimoUri("/p"));  // a whole hierarchy
    EXPECT_TRUE(tree.GetChildren("/").empty());
}

TEST(DirectoryTree, DeletingAnAbsentChildKeepsTheDataPoint) {
    QevVimoDirectoryTree tree;
    tree.InsertDataPointUriInDirectory(VimoUri("/a/b"));
    // The parent "/a/b" exists and has no children, so pruning by that alone would remove it.
    // Being a data point must keep it in the tree.
    tree.DeleteDataPointUriFromDirectory(VimoUri("/a/b/never"));
    EXPECT_EQ(Visited(tree), std::vector<std::string>{"qev.vimo:///a/b"});
}

TEST(DirectoryTree, UriWithoutPathIsUndefined) {
    QevVimoDirectoryTree tree;
    // Built outside the assertions, so the expected exceptions come from the tree and not from
    // constructing the URI.
    const Uri no_path("qev.vimo://host");
    EXPECT_THROW(tree.InsertDataPointUriInDirectory(no_path), QevVimoDpUndefinedException);
    EXPECT_THROW(tree.DeleteDataPointUriFromDirectory(no_path), QevVimoDpUndefinedException);
}

TEST(DirectoryTree, VisitsDepthFirstInInsertionOrderWithPredicate) {
    QevVimoDirectoryTree tree;
    for (const char* path : {"/a/b", "/a/c/d", "/e"}) tree.InsertDataPointUriInDirectory(VimoUri(path));
    // The whole subtree of "/a" comes before "/e", although "/a/c/d" lies deeper.
    EXPECT_EQ(Visited(tree), (std::vector<std::string>{"qev.vimo:///a/b", "qev.vimo:///a/c/d", "qev.vimo:///e"}));

    std::vector<std::string> visited;
    std::function<void(Uri)> visitor = [&](Uri uri) { visited.push_back(uri.string()); };
    std::function<bool(Uri)> only_a = [](Uri uri) { return uri.path().rfind("/a/", 0) == 0; };
    tree.VisitIf(visitor, only_a);
    EXPECT_EQ(visited, (std::vector<std::string>{"qev.vimo:///a/b", "qev.vimo:///a/c/d"}));

    // Calling an empty std::function throws std::bad_function_call, so this fails inside the
    // visit. Exceptions from either callback reach the caller unchanged.
    std::function<bool(Uri)> no_predicate;
    EXPECT_THROW(tree.VisitIf(visitor, no_predicate), std::bad_function_call);
    std::function<void(Uri)> throwing = [](Uri) { throw std::runtime_error("stop"); };
    std::function<bool(Uri)> accept_all = [](Uri) { return true; };
    EXPECT_THROW(tree.VisitIf(throwing, accept_all), std::runtime_error);
    EXPECT_EQ(Visited(tree).size(), 3u);  // the lock was released
}

// The data points every glob case is checked against.
class DirectoryGlob : public ::testing::Test {
protected:
    // Several paths differ in one character, so a wrong wildcard or class shows up as an extra or
    // missing entry. "-" and "0" lie on either side of "/" in ASCII, and "//x" has a "/" where its
    // neighbours have an ordinary character.
    void SetUp() override {
        for (const char* path : {"/a/b", "/a/c", "/a/c2/d", "/e", "/ax", "/bx", "/cx", "/-x", "/0x", "//x", "/x+y",
                                 "/p,q", "/m*n", "/mn", "/u%41v", "/A/b"})
            tree.InsertDataPointUriInDirectory(VimoUri(path));
    }
    // Returns a set, so the order of the result and repeated entries are lost here; a separate
    // test checks both on the returned vector.
    std::set<std::string> Select(const std::vector<std::string>& globs) {
        std::vector<Uri> patterns;
        for (const auto& glob : globs) patterns.push_back(PatternUri(glob));
        std::set<std::string> paths;
        for (const auto& uri : tree.GetDatapointsUris(patterns)) paths.insert(uri.path());
        return paths;
    }
    QevVimoDirectoryTree tree;
};

TEST_F(DirectoryGlob, SelectsWhatThePatternDescribes) {
    using Paths = std::set<std::string>;
    const std::vector<std::pair<std::string, Paths>> cases = {
        {"/a/b", {"/a/b"}},                                   // plain path: exactly that one
        {"/a", {}},                                           // an ancestor is no data point
        {"/a/?", {"/a/b", "/a/c"}},                           // one character, one segment
        {"/a/*", {"/a/b", "/a/c"}},                           // within one segment
        {"/a/**", {"/a/b", "/a/c", "/a/c2/d"}},               // across segments
        {"/a**", {"/a/b", "/a/c", "/a/c2/d", "/ax"}},
        {"/a/***", {"/a/b", "/a/c", "/a/c2/d"}},
        {"/*x", {"/ax", "/bx", "/cx", "/-x", "/0x"}},         // "*" never crosses "/"
        {"/**x", {"/ax", "/bx", "/cx", "/-x", "/0x", "//x"}}, // "**" does
        {"/^x", {"/ax", "/bx", "/cx", "/-x", "/0x", "//x"}},  // "^": any one character, "/" too
        {"/a/{b,c2/d}", {"/a/b", "/a/c2/d"}},                 // alternatives
        {"/{}a/b", {"/a/b"}},                                 // empty group
        {"/a/{b,e}", {"/a/b"}},
        {"/[ab]x", {"/ax", "/bx"}},
        {"/[!a]x", {"/bx", "/cx", "/-x", "/0x"}},             // negation never takes "/"
        {"/[a-b]x", {"/ax", "/bx"}},
        {"/[+-0]x", {"/-x", "/0x"}},                          // a range over "/" still skips it
        {"/[-c]x", {"/-x", "/cx"}},                           // leading "-" is literal
        {"/[c-]x", {"/-x", "/cx"}},                           // "-" before "]" is literal
        {"/[!-]x", {"/ax", "/bx", "/cx", "/0x"}},
        {"/[^a]x", {"/ax"}},                                  // "^" first is a member
        {"/[]x", {}},                                         // empty class matches nothing
        {"/x+y", {"/x+y"}},                                   // regex meta characters are literal
        {"/p,q", {"/p,q"}},                                   // "," outside a group
        {"/p,q}", {}},                                        // "}" outside a group: a literal
        {"/m\\*n", {"/m*n"}},                                 // escaped glob meta character
        {"/m*n", {"/m*n", "/mn"}},
        {"/\\a/b", {"/a/b"}},                                 // escaping an ordinary character
        {"/u%41v", {"/u%41v"}},                               // stored paths are compared undecoded
        {"/uAv", {}},
        {"/A/*", {"/A/b"}},                                   // case kept
        {"", {}},
    };
    // All rows share this one assertion, so the message has to name the glob that failed.
    for (const auto& [glob, expected] : cases) EXPECT_EQ(Select({glob}), expected) << "glob " << glob;
}

TEST_F(DirectoryGlob, SeveralPatternsSelectEachDataPointOnceInTreeOrder) {
    // "/a/b" matches the first two patterns but must be returned once. "/a/c2/d" matches none of
    // them, as "*" stays within one segment.
    auto uris = tree.GetDatapointsUris({PatternUri("/a/*"), PatternUri("/a/b"), PatternUri("/e")});
    std::vector<std::string> texts;
    for (const auto& uri : uris) texts.push_back(uri.string());
    EXPECT_EQ(texts, (std::vector<std::string>{"qev.vimo:///a/b", "qev.vimo:///a/c", "qev.vimo:///e"}));
}

TEST_F(DirectoryGlob, PatternsArePercentDecodedFirst) {
    // Uses VimoUri, because PatternUri would encode the "%" again. "%61" decodes to "a"; if
    // nothing were selected, at(0) would throw and fail the test.
    EXPECT_EQ(tree.GetDatapointsUris({VimoUri("/%61/b")}).at(0).string(), "qev.vimo:///a/b");
}

TEST_F(DirectoryGlob, MalformedPatternsRaiseTheirFault) {
    // A "-" is literal just at either end of a class, so in "/[a-b-c]" the second one cannot
    // follow a finished range. In "/[!--a]" the first "-" after "!" is literal and cannot start a
    // range, though it sorts before "a". "/[c-a]" runs backwards. A "/" may be spanned by a range,
    // as in "[+-0]", but may not be written in a class, not even as the end of a range.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a[", "Missing ']"},
        {"/[a-", "Missing ']"},
        {"/[-", "Missing ']"},
        {"/[a/b]", "Explicit 'name separator' in class"},
        {"/[a-/]", "Explicit 'name separator' in class"},
        {"/[c-a]", "Invalid range"},
        {"/[a-b-c]", "Invalid range"},
        {"/[!--a]", "Invalid range"},
        {"/a\\", "No character to escape"},
        {"/{a,{b}}", "Cannot nest groups"},
        {"/{a", "Missing '}"},
    };
    for (const auto& [glob, text] : cases) {
        try {
            // The valid first pattern would select a data point, but one malformed pattern makes
            // the whole call fail.
            tree.GetDatapointsUris({PatternUri("/a/b"), PatternUri(glob)});
            // Not fatal, so the remaining rows are still tried.
            ADD_FAILURE() << "no error for " << glob;
        } catch (const QevVimoException& e) {
            EXPECT_EQ(std::string(e.what()), text) << "glob " << glob;
            // The exception also carries the name of the function that raised it, which shows that
            // the fault was found while translating the glob.
            EXPECT_EQ(e.GetFunctionName(), "ToRegexPattern") << "glob " << glob;
        }
    }
}

// A publish/subscribe provider that still holds the manager's Listener after the directory
// provider is gone must not reach the destroyed manager.
TEST(DirectoryTreeProviderLifetime, ListenerOutlivingTheProviderIsHarmless) {
    TemporaryConfigStore store;
    // Held by the test as well, so it stays alive after another provider replaces it in the
    // registry.
    auto kept = std::make_shared<RecordingProvider>();
    QevVimoProviderFactory::ClearAllDataPointProviders();
    // Must come before the directory is constructed, because the constructor subscribes to the
    // provider registered at that moment.
    QevVimoProviderFactory::RegisterPubSubDataPointProvider(kept);
    auto directory = std::make_shared<impl::QevVimoDirectoryTreeProvider>();
    // Hands the message over directly, without Redis. The text is a time, a blank and the URI, and
    // the tree has changed when the call returns, so no waiting is needed.
    kept->MessageCallback("CREATED_DPS", "1 qev.vimo:///a/b");
    EXPECT_EQ(directory->GetChildren(VimoUri("/a")), (Children{{"qev.vimo:///a/b", true}}));

    // Another provider takes the registry's place, so the destructor unsubscribes from that one.
    QevVimoProviderFactory::RegisterPubSubDataPointProvider(std::make_shared<RecordingProvider>());
    // Drops the sole reference, so the directory and its manager are destroyed here, while kept
    // has not been told to unsubscribe and still holds the Listener.
    directory.reset();
    // There is nothing left to compare; the test passes if both calls return without touching the
    // destroyed manager.
    kept->MessageCallback("CREATED_DPS", "2 qev.vimo:///a/c");
    kept->MessageCallback("DELETED_DPS", "3 qev.vimo:///a/b");
    // Empties the registry, so the replacement provider does not remain for later tests in this
    // process.
    QevVimoProviderFactory::ClearAllDataPointProviders();
}

}  // namespace
}  // namespace zorv::vimo::testing
