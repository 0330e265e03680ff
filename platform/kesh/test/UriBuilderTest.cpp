/*
 * Checks that UriBuilder joins separately given parts into one Uri, and that parts which would not
 * read back as given make the build throw uri_syntax_error. Setting a part to empty text differs
 * from not setting it: the delimiter is still written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "kesh/Uri.h"

using zorv::kesh::Uri;
using zorv::kesh::UriBuilder;
using zorv::kesh::uri_syntax_error;

TEST(UriBuilder, JoinsPartsWithTheirDelimiters) {
    // The empty authority still brings its "//", so three slashes appear; the case below without
    // an authority has one.
    const Uri uri = UriBuilder().scheme("qev.vimo").authority("").path("/a/b").uri();
    EXPECT_EQ(uri.string(), "qev.vimo:///a/b");
    EXPECT_TRUE(uri.has_authority());
    EXPECT_EQ(uri.path(), "/a/b");

    EXPECT_EQ(UriBuilder().scheme("qev.vimo").path("/a").uri().string(), "qev.vimo:/a");
    EXPECT_EQ(UriBuilder().scheme("qev.config").authority("remote").path("/vimo/dp1").uri(),
              Uri("qev.config://remote/vimo/dp1"));
    const Uri full =
        UriBuilder().scheme("a").authority("u@h:80").path("/p").query("x=%20").fragment("").uri();
    // The empty fragment leaves a trailing "#".
    EXPECT_EQ(full, Uri("a://u@h:80/p?x=%20#"));
    EXPECT_EQ(UriBuilder().scheme("a").query("").uri().string(), "a:?");
    // Already encoded text is passed through, not encoded again.
    EXPECT_EQ(UriBuilder().scheme("a").authority("").path("/x%2Fy").uri().path(), "/x%2Fy");
}

TEST(UriBuilder, RejectsPartsThatDoNotMakeThatUri) {
    // Several cases would parse if simply joined, but into other parts: "a:" with path "//h/a"
    // reads as host "h" and path "/a", and an empty authority followed by "a/b" reads as host "a".
    const std::pair<const char*, std::function<UriBuilder()>> cases[] = {
        {"no scheme", [] { return UriBuilder().authority("").path("/a"); }},
        {"bad scheme", [] { return UriBuilder().scheme("1a").path("/a"); }},
        {"space in path", [] { return UriBuilder().scheme("a").path("/a b"); }},
        {"relative path after authority",
         [] { return UriBuilder().scheme("a").authority("").path("a/b"); }},
        {"path reads as authority", [] { return UriBuilder().scheme("a").path("//h/a"); }},
        {"fragment inside query", [] { return UriBuilder().scheme("a").path("/a").query("x#y"); }},
        {"query inside path", [] { return UriBuilder().scheme("a").path("/a?x"); }},
        {"path inside authority",
         [] { return UriBuilder().scheme("a").authority("h/x").path("/a"); }},
    };
    for (const auto& [what, make] : cases) {
        // The builder is made inside the macro, so a throw from a setter would count as well as
        // one from uri().
        EXPECT_THROW(make().uri(), uri_syntax_error) << what;
    }
}
