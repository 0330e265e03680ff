/*
 * Checks how Uri splits text into parts, which texts it refuses and with what message, and how it
 * copies, compares, hashes and prints. Valid texts sit in a table that expectParts compares with
 * every accessor. Parts are expected exactly as written, without normalising or decoding;
 * percent_decode and Uri::decode, tested at the end, turn escapes into bytes as a separate step.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "kesh/Uri.h"

using zorv::kesh::percent_decode;
using zorv::kesh::percent_decoding_error;
using zorv::kesh::Uri;
using zorv::kesh::uri_syntax_error;

namespace {

// An optional without a value means the delimiter is missing, while an empty string means it is
// there with nothing after it. The path needs no such difference, as it has no delimiter of its
// own.
struct Parts {
    std::string text;
    std::string scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

void expectParts(const Uri& uri, const Parts& want) {
    // Adds the text to each failure message, since all table rows share these checks.
    SCOPED_TRACE(want.text);
    EXPECT_FALSE(uri.empty());
    EXPECT_EQ(uri.string(), want.text);
    EXPECT_TRUE(uri.has_scheme());
    EXPECT_EQ(uri.scheme(), want.scheme);
    EXPECT_EQ(uri.has_authority(), want.authority.has_value());
    // A missing part and an empty one both read as "", so has_authority() above is what tells them
    // apart; query and fragment work the same way.
    EXPECT_EQ(uri.authority(), want.authority.value_or(""));
    EXPECT_EQ(uri.has_path(), !want.path.empty());
    EXPECT_EQ(uri.path(), want.path);
    EXPECT_EQ(uri.path_view(), want.path);
    EXPECT_EQ(uri.has_query(), want.query.has_value());
    EXPECT_EQ(uri.query(), want.query.value_or(""));
    EXPECT_EQ(uri.has_fragment(), want.fragment.has_value());
    EXPECT_EQ(uri.fragment(), want.fragment.value_or(""));
}

const std::nullopt_t none = std::nullopt;

}  // namespace

TEST(Uri, SplitsValidTextsIntoPartsAsWritten) {
    const Parts cases[] = {
        {"qev.vimo:///root/usage/test/DP1", "qev.vimo", "", "/root/usage/test/DP1", none, none},
        {"qev.vimo:/a", "qev.vimo", none, "/a", none, none},
        {"qev.vimo://host/a", "qev.vimo", "host", "/a", none, none},
        {"qev.config://remote/vimo/datapoints/root/dp1", "qev.config", "remote",
         "/vimo/datapoints/root/dp1", none, none},
        {"QEV.Vimo:///Root/DP1", "QEV.Vimo", "", "/Root/DP1", none, none},
        {"qev.vimo://user@host:80/a/b?x=1&y=2#frag", "qev.vimo", "user@host:80", "/a/b", "x=1&y=2",
         "frag"},
        {"a://[::1]:8/x", "a", "[::1]:8", "/x", none, none},
        {"a://h?q", "a", "h", "", "q", none},
        {"qev.vimo:", "qev.vimo", none, "", none, none},
        {"qev.vimo://host", "qev.vimo", "host", "", none, none},
        {"qev.vimo://", "qev.vimo", "", "", none, none},
        {"qev.vimo:///", "qev.vimo", "", "/", none, none},
        {"qev.vimo:////x", "qev.vimo", "", "//x", none, none},
        {"a+1.-b:///~_-.!$&'()*+,;=:@%4a%4A", "a+1.-b", "", "/~_-.!$&'()*+,;=:@%4a%4A", none, none},
        {"a:b/c", "a", none, "b/c", none, none},
        // Neither normalised nor decoded.
        {"a:///x//y/./z/../%41%2f", "a", "", "/x//y/./z/../%41%2f", none, none},
        // A "?" or "#" with nothing after it is still there.
        {"a:b?", "a", none, "b", "", none},
        {"a:b#", "a", none, "b", none, ""},
        {"a:?#f", "a", none, "", "", "f"},
        {"a:/p?q/r?s#t/u?", "a", none, "/p", "q/r?s", "t/u?"},
    };
    for (const Parts& c : cases) {
        expectParts(Uri(c.text), c);
    }
}

TEST(Uri, RejectsTextsThatAreNotUris) {
    // The groups are: no scheme, a scheme that is empty, starts with a digit or has a space,
    // characters not allowed in the path, a second "#", a port that is not a number, an unclosed
    // "[" and escapes that are cut short or not hex.
    const char* cases[] = {
        "", "/a/b", "a/b", "//host/a", "?q", "#f", ":a", "1a:b", "qev vimo:/a",
        "a:b c", "qev.vimo:///a b", "a:\n", "a:b[", "a:#f#g", "a://h:x/", "a://[::1/",
        "a:%G1", "a:%4", "a:%", "1a:///b", "a:///b%4", "a:///b%zz", "a:///b%", "a:///[", "a:///b\\c",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        try {
            Uri uri(text);
            // Reached only when the constructor did not throw; printing the Uri shows what was
            // accepted.
            ADD_FAILURE() << "parsed as " << uri;
        } catch (const uri_syntax_error& e) {
            // The message must quote the refused text, so that a log line alone shows the bad
            // input.
            const std::string quoted = std::string("\"") + text + "\"";
            EXPECT_NE(std::string(e.what()).find(quoted), std::string::npos) << e.what();
        }
    }
    // The length 5 keeps the zero byte inside the string. Read as a C string it would stop at
    // "a:b", which is valid.
    EXPECT_THROW(Uri(std::string("a:b\0c", 5)), uri_syntax_error);
    // The cast selects the const char* constructor, which must report null as a syntax error.
    EXPECT_THROW(Uri(static_cast<const char*>(nullptr)), uri_syntax_error);
}

TEST(Uri, ErrorsTellMissingSchemeFromBadCharacter) {
    // Catching std::runtime_error also checks that callers who know only the base class can handle
    // the error.
    try {
        Uri uri("/a/b");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid URI \"/a/b\": no scheme");
    }
    try {
        Uri uri("a:b c");
        FAIL();
    } catch (const std::runtime_error& e) {
        // Offsets count from 0: "a", ":" and "b" take 0 to 2, so the space is at 3.
        EXPECT_STREQ(e.what(), "invalid URI \"a:b c\": unexpected character at offset 3");
    }
}

TEST(Uri, EmptyUriHasNoParts) {
    const Uri uri;
    EXPECT_TRUE(uri.empty());
    EXPECT_EQ(uri.string(), "");
    EXPECT_FALSE(uri.has_scheme() || uri.has_authority() || uri.has_path() || uri.has_query() ||
                 uri.has_fragment());
    // Accessors on an empty Uri return empty text and do not throw.
    EXPECT_EQ(uri.scheme() + uri.authority() + uri.path() + uri.query() + uri.fragment(), "");
    EXPECT_TRUE(uri.path_view().empty());
}

TEST(Uri, ConstructorsAgree) {
    const std::string text = "qev.vimo:///a?q#f";
    EXPECT_EQ(Uri(text), Uri(std::string_view(text)));
    EXPECT_EQ(Uri(text), Uri(text.c_str()));
}

TEST(Uri, CopiesAndMovesKeepTheirParts) {
    // Short text so the string lives in the object itself: catches parts kept as pointers.
    Uri original("a://h/p?q#f");
    Uri copy = original;
    Uri moved = std::move(original);
    // Giving the moved-from object a new text overwrites its storage, so a copy that still pointed
    // into it would show wrong parts below.
    original = Uri("b:/x");
    for (const Uri* uri : {&copy, &moved}) {
        EXPECT_EQ(uri->authority(), "h");
        EXPECT_EQ(uri->path(), "/p");
        EXPECT_EQ(uri->query(), "q");
        EXPECT_EQ(uri->fragment(), "f");
    }
    EXPECT_EQ(original.path(), "/x");
    EXPECT_FALSE(original.has_authority());
}

TEST(Uri, ComparesAndHashesByText) {
    const Uri a("qev.vimo:///a");
    const Uri b("qev.vimo:///b");
    EXPECT_EQ(a, Uri("qev.vimo:///a"));
    EXPECT_NE(a, b);
    // Same URI after normalisation, different text: different keys.
    EXPECT_NE(a, Uri("QEV.VIMO:///a"));
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
    // Equal texts must hash alike, and the hash is exactly that of the string.
    EXPECT_EQ(std::hash<Uri>()(a), std::hash<std::string>()(a.string()));

    // Inserted in reverse order, so finding a first shows that the map sorts by text.
    std::map<Uri, int> ordered{{b, 2}, {a, 1}};
    EXPECT_EQ(ordered.begin()->first, a);
    // The third entry equals the first, so two remain.
    std::unordered_set<Uri> hashed{a, b, Uri("qev.vimo:///a")};
    EXPECT_EQ(hashed.size(), 2u);
    EXPECT_EQ(hashed.count(Uri("qev.vimo:///b")), 1u);

    std::ostringstream out;
    out << a;
    EXPECT_EQ(out.str(), "qev.vimo:///a");
}

TEST(PercentDecode, DecodesEscapesAndKeepsTheRest) {
    // The pairs hold std::string and not const char*, so that the last result can contain a zero
    // byte. A "+" stays a "+" and does not become a space.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain/a+b", "plain/a+b"},
        {"a%20b", "a b"},
        {"%41%4a%4A%2F", "AJJ/"},
        {"%25%32%30", "%20"},  // decoded once only
        {"%00%ff", std::string("\0\xff", 2)},
    };
    for (const auto& [text, decoded] : cases) {
        EXPECT_EQ(percent_decode(text), decoded) << text;
        // The member function decodes alike and differs in the exception it throws, as the next
        // test shows.
        EXPECT_EQ(Uri::decode(text), decoded) << text;
    }
}

TEST(PercentDecode, RejectsBadEscapes) {
    // A "%" needs two hex digits right after it. "ab%4" ends too early, and in "%%41" the first
    // "%" is followed by another "%", which is not a digit.
    for (const char* text : {"%G1", "%1G", "%4", "%", "a%", "ab%4", "%%41", "% 41"}) {
        EXPECT_THROW(percent_decode(text), percent_decoding_error) << text;
        EXPECT_THROW(Uri::decode(text), uri_syntax_error) << text;
    }
}
