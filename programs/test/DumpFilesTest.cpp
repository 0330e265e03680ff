// The traversal tool's files: lines read across read chunks, and a dump that replaces its
// destination only when committed, keeping the destination's permissions and symbolic link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DumpFiles.h"
#include "StoreTestSupport.h"
#include "ToolRunner.h"
#include "support/FolderListing.h"

namespace zorv::vimo::app {
namespace {

namespace fs = std::filesystem;
using zorv::config::test::readWhole;
using zorv::vimo::testing::FilesIn;

// Each test works in its own new folder, so a listing of it can be compared with the exact names
// expected.
class DumpFilesTest : public ::testing::Test {
protected:
    void SetUp() override { folder = zorv::config::test::makeTemporaryDirectory(); }
    void TearDown() override { fs::remove_all(folder); }

    std::string Path(const std::string& name) const { return (folder / name).string(); }

    fs::path folder;
};

TEST_F(DumpFilesTest, ReadsEveryLineWhateverItsLength) {
    const std::string longest(200 * 1024 + 7, 'x');  // spans several reads
    const std::vector<std::string> lines = {"a", "", longest, "b\r", "last without a line feed"};
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // Without its final line feed the text ends inside the last line, which must still be
    // returned.
    text.pop_back();
    std::ofstream(Path("lines.txt")) << text;

    LineReader reader(Path("lines.txt"));
    std::vector<std::string> read;
    std::string line;
    // Five lines are expected; the bound of 10 turns a reader that never reports the end into a
    // failed comparison, not an endless loop.
    for (int i = 0; i < 10 && reader.Next(line); ++i) read.push_back(line);
    EXPECT_EQ(read, lines);
    // The loop's sixth call already met the end; asking again must give the same answer.
    EXPECT_FALSE(reader.Next(line));
}

TEST_F(DumpFilesTest, ReplacesTheDestinationOnlyWhenCommitted) {
    const std::string dump = Path("dump.txt");
    std::ofstream(dump) << "previous\n";
    // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so the last
    // check shows the mode was carried over.
    fs::permissions(dump, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    {
        ReplacingFile out(dump);
        out.Write("half\n");
    }
    // The block ended without Commit, so destruction alone must discard the written half and leave
    // no second file.
    EXPECT_EQ(readWhole(dump), "previous\n");
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"dump.txt"});

    {
        ReplacingFile out(dump);
        out.Write(std::string(100 * 1024, 'y') + "\n");  // more than one buffer's worth
        out.Write("new\n");
        EXPECT_EQ(readWhole(dump), "previous\n");
        out.Commit();
    }
    // Read after the block, so the destructor that follows Commit is covered too.
    EXPECT_EQ(readWhole(dump), std::string(100 * 1024, 'y') + "\nnew\n");
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"dump.txt"});
    EXPECT_EQ(fs::status(dump).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(DumpFilesTest, ADestinationLinkStaysALink) {
    const std::string target = Path("target.txt"), link = Path("link.txt");
    std::ofstream(target) << "previous\n";
    fs::create_symlink(target, link);
    ReplacingFile out(link);
    out.Write("new\n");
    out.Commit();
    // is_symlink looks at the link itself; a rename onto its path would leave a regular file here
    // and the old text in the target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readWhole(target), "new\n");
}

}  // namespace
}  // namespace zorv::vimo::app
