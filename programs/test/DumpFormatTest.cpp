// The dump file's texts: value rendering, the line rule for values holding "|", "\" or line
// feeds, and quality texts.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DumpFormat.h"

namespace zorv::vimo::app {
namespace {

TEST(DumpFormatTest, RendersListsAndRows) {
    EXPECT_EQ(ConvertValueToStr<double>({1.5, 2.0, 0.0000001}, 0), "[1.5,2,1e-07]");
    EXPECT_EQ(ConvertValueToStr<int>({}, 0), "[]");
    EXPECT_EQ(ConvertValueToStr<int>({}, 2), "[]");
    EXPECT_EQ(ConvertValueToStr<int>({1, 2, 3, 4, 5, 6}, 2), "[[1,2],[3,4],[5,6]]");
    EXPECT_EQ(ConvertValueToStr<long>({1, 2, 3}, 2), "[[1,2],[3]");  // a short last row closes with the list
    EXPECT_EQ(ConvertValueToStr<float>({0.5f, 1.0f, 2.25f}, 3), "[[0.5,1,2.25]]");
    EXPECT_EQ(ConvertValueToStr<int>({7}, 1), "[[7]]");
    EXPECT_EQ(BinaryToStr({5, 255}), "0x05 0xff ");
    EXPECT_EQ(BinaryToStr({}), "");
    EXPECT_EQ(StringsToStr({"a", "b"}), "['a','b']");
}

TEST(DumpFormatTest, QualityTextsInAnyCase) {
    EXPECT_EQ(ToQuality("OK"), QevVimoDpQuality::OK);
    EXPECT_EQ(ToQuality("Suspect"), QevVimoDpQuality::SUSPECT);
    EXPECT_EQ(ToQuality("SUSPECT"), QevVimoDpQuality::SUSPECT);
    EXPECT_EQ(ToQuality("bad"), QevVimoDpQuality::BAD);
    try {
        ToQuality("Good");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid quality argument: Good");
    }
}

TEST(DumpFormatTest, UriFiltersMatchTheWholeText) {
    SearchCriteria criteria;
    EXPECT_FALSE(IsUriMatch("qev.vimo:///root/a", criteria));
    criteria.uri_filters.emplace_back("root");
    EXPECT_FALSE(IsUriMatch("qev.vimo:///root/a", criteria));
    criteria.uri_filters.emplace_back(".*/a");
    EXPECT_TRUE(IsUriMatch("qev.vimo:///root/a", criteria));
}

// Every value reads back exactly, whatever it holds; values without "\" or a line feed are written
// as they are, and no two values give the same line.
TEST(DumpFormatTest, LinesReadBackWhateverTheValueHolds) {
    struct Case {
        std::string value;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"1.500000", "1.500000"},
        {"", ""},
        {"a|b||c|", "a|b||c|"},
        {"back\\slash", "back\\\\slash"},
        {"a\\nb", "a\\\\nb"},  // "\n" as text
        {"a\nb", "a\\nb"},      // a line feed
        {"one\ntwo\\n|", "one\\ntwo\\\\n|"},
        {"\n", "\\n"},
        {"\\", "\\\\"},
        {"ends\\", "ends\\\\"},
    };
    std::set<std::string> lines;
    for (const auto& c : cases) {
        const std::string line = FormatDumpLine({"qev.vimo:///a/b", "OK", c.value, "2023-11-14T22:13:20Z"});
        EXPECT_EQ(line, "qev.vimo:///a/b|OK|" + c.written + "|2023-11-14T22:13:20Z\n") << c.value;
        EXPECT_TRUE(lines.insert(line).second) << "two values give " << line;
        const DumpLine read = ParseDumpLine(line.substr(0, line.size() - 1), 1);
        EXPECT_EQ(read.uri, "qev.vimo:///a/b");
        EXPECT_EQ(read.quality, "OK");
        EXPECT_EQ(read.value, c.value);
        EXPECT_EQ(read.timestamp, "2023-11-14T22:13:20Z");
    }
    // A "\" the writer never puts alone (older dumps, edited files) stands for itself.
    EXPECT_EQ(UnescapeValue("C:\\dir\\"), "C:\\dir\\");
}

TEST(DumpFormatTest, FewerThanFourFieldsAreInvalid) {
    for (const std::string line : {"", "a", "a|OK", "a|OK|t"}) {
        try {
            ParseDumpLine(line, 3);
            ADD_FAILURE() << "accepted: " << line;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Line 3 invalid. Should be 4 elements (uri, quality, data point value, timestamp)");
        }
    }
    EXPECT_EQ(ParseDumpLine("|||", 1).value, "");
}

}  // namespace
}  // namespace zorv::vimo::app
