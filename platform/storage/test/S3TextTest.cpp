// Pure texts of the object-store protocol: encoding, names, URLs, hashes, error documents, masking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "S3Text.h"

namespace zorv::storage::detail {
namespace {

TEST(PercentEncodeTest, KeepsOnlyUnreservedBytesAndOptionallySlash) {
    struct Case {
        std::string text;
        bool keep_slash;
        std::string expected;
    };
    // keep_slash changes the result for "/" alone, as the two "a/b/" rows show. The last row gives
    // its length of 3 because a string built from the bare literal would end at the leading NUL.
    const std::vector<Case> cases = {
        {"AZaz09-._~", false, "AZaz09-._~"},
        {"", true, ""},
        {"a b", true, "a%20b"},
        {"?#%+&=;:@$,!'()*[]", true, "%3F%23%25%2B%26%3D%3B%3A%40%24%2C%21%27%28%29%2A%5B%5D"},
        {"a/b/", true, "a/b/"},
        {"a/b/", false, "a%2Fb%2F"},
        {"%20", true, "%2520"},  // already encoded text is encoded again: keys are raw bytes
        {"\xC3\xA9", true, "%C3%A9"},
        {std::string("\x00\x7F\xFF", 3), true, "%00%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.keep_slash), c.expected) << c.text;
}

TEST(ObjectNameTest, JoinsFolderAndKey) {
    EXPECT_EQ(ObjectName("a/b/1/", "k"), "a/b/1/k");
    // A slash is put in only where the folder lacks one.
    EXPECT_EQ(ObjectName("a/b/1", "k"), "a/b/1/k");
    // An empty folder adds no slash, so the name does not begin with "/".
    EXPECT_EQ(ObjectName("", "k"), "k");
    EXPECT_EQ(ObjectName("a/", ""), "a/");
    EXPECT_EQ(ObjectName("", ""), "");
}

TEST(ObjectUrlTest, BuildsPathStyleUrlWithEncodedSegments) {
    EXPECT_EQ(ObjectUrl("http://127.0.0.1:4568", "bucket", "a/b/1/k"), "http://127.0.0.1:4568/bucket/a/b/1/k");
    // Every slash at the end of the endpoint is dropped, otherwise the path would begin with empty
    // segments.
    EXPECT_EQ(ObjectUrl("http://127.0.0.1:4568//", "bucket", "k"), "http://127.0.0.1:4568/bucket/k");
    // A path in the endpoint stays in front of the bucket. Within the object name the slashes
    // remain separators, while the space, "?" and "+" are encoded; a bare "?" would start the
    // query string.
    EXPECT_EQ(ObjectUrl("https://store.example:9000/prefix", "my bucket", "dir x/1/k?+"),
              "https://store.example:9000/prefix/my%20bucket/dir%20x/1/k%3F%2B");
    // A slash inside the bucket name cannot move the object into another bucket.
    EXPECT_EQ(ObjectUrl("http://h", "b/c", "k"), "http://h/b%2Fc/k");
}

TEST(Sha256HexTest, MatchesKnownDigests) {
    EXPECT_EQ(Sha256Hex("", 0), kEmptyPayloadSha256);
    // A null pointer is accepted as long as the length is 0.
    EXPECT_EQ(Sha256Hex(nullptr, 0), kEmptyPayloadSha256);
    EXPECT_EQ(Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes plus the padding byte and the 8-byte length make 65, one more than a 64-byte
    // block, so the digest needs a second block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(Sha256Hex(two_blocks.data(), two_blocks.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // One NUL byte must hash differently from empty input, so the length argument counts and not a
    // terminator.
    EXPECT_EQ(Sha256Hex("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(CheckConfigurationTest, AcceptsUsableSettingsAndNamesTheProblemOtherwise) {
    // Filled by position, so this line depends on the order of the fields in S3Configuration.
    const S3Configuration good{"us-east-1", "http://127.0.0.1:4568", "AKEY", "SKEY", "bucket"};
    EXPECT_EQ(CheckConfiguration(good), "");
    S3Configuration https = good;
    // The scheme is matched in any letter case, and a port and a final slash are allowed.
    https.s3_endpoint = "HTTPS://store:443/";
    EXPECT_EQ(CheckConfiguration(https), "");

    struct Case {
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*spoil)(S3Configuration&);
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[](S3Configuration& c) { c.s3_endpoint = "127.0.0.1:4568"; },
         "the endpoint \"127.0.0.1:4568\" is no http:// or https:// URL"},
        {[](S3Configuration& c) { c.s3_endpoint = "http://"; }, "the endpoint \"http://\" is no http:// or https:// URL"},
        {[](S3Configuration& c) { c.s3_endpoint = "ftp://h"; }, "the endpoint \"ftp://h\" is no http:// or https:// URL"},
        {[](S3Configuration& c) { c.bucket_name.clear(); }, "the bucket name is empty"},
        {[](S3Configuration& c) { c.s3_location.clear(); }, "the location (region) is empty"},
        {[](S3Configuration& c) { c.s3_location = "us:east"; }, "the location (region) \"us:east\" is no region name"},
        {[](S3Configuration& c) { c.access_key.clear(); }, "the access key or the secret key is empty"},
        {[](S3Configuration& c) { c.secret_key.clear(); }, "the access key or the secret key is empty"},
    };
    for (const auto& c : cases) {
        // Each row spoils a fresh copy of the good settings, so exactly one thing is wrong and the
        // expected text can only come from that.
        S3Configuration configuration = good;
        c.spoil(configuration);
        EXPECT_EQ(CheckConfiguration(configuration), c.expected);
    }
}

TEST(ParseStoreErrorTest, ReadsCodeAndMessageOrFallsBackToTheRawAnswer) {
    const StoreError full = ParseStoreError(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
        "<Message>The specified key does not exist.</Message><Key>a/b</Key></Error>");
    EXPECT_EQ(full.code, "NoSuchKey");
    EXPECT_EQ(full.message, "The specified key does not exist.");

    const StoreError entities =
        ParseStoreError("<Error><Code>X</Code><Message>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &amp;lt;</Message></Error>");
    // Each entity is decoded once: "&amp;lt;" becomes "&lt;" and stops there. Replacing "&amp;"
    // first and "&lt;" afterwards would wrongly give "<".
    EXPECT_EQ(entities.message, "a <b> & \"c\" 'd' &lt;");

    const StoreError code_only = ParseStoreError("<Error><Code>SlowDown</Code></Error>");
    EXPECT_EQ(code_only.code, "SlowDown");
    // Without a Message element the whole answer serves as the message, while the code that was
    // found is kept.
    EXPECT_EQ(code_only.message, "<Error><Code>SlowDown</Code></Error>");

    const StoreError plain = ParseStoreError("Bad Gateway");
    EXPECT_EQ(plain.code, "");
    EXPECT_EQ(plain.message, "Bad Gateway");

    const StoreError unterminated = ParseStoreError("<Code>Cut");
    // An opening tag without its closing tag counts as absent, so a truncated answer yields no
    // half-read code.
    EXPECT_EQ(unterminated.code, "");
    EXPECT_EQ(unterminated.message, "<Code>Cut");

    // 100 bytes over the limit: a raw answer is cut to its first kMaxRawMessage bytes, which keeps
    // exception texts bounded.
    const std::string long_answer(kMaxRawMessage + 100, 'x');
    EXPECT_EQ(ParseStoreError(long_answer).message, std::string(kMaxRawMessage, 'x'));
}

TEST(MaskCredentialsTest, ReplacesEveryOccurrenceOfBoth) {
    // Neighbouring credentials are masked one by one, so "AK1SK1" turns into two masks, six stars.
    EXPECT_EQ(MaskCredentials("key AK1 secret SK1 again AK1SK1", "AK1", "SK1"), "key *** secret *** again ******");
    EXPECT_EQ(MaskCredentials("nothing here", "AK1", "SK1"), "nothing here");
    // An empty credential matches at every position, so it has to be skipped and not replaced.
    EXPECT_EQ(MaskCredentials("empty ones stay", "", ""), "empty ones stay");
    // A credential that occurs inside the mask does not make the masking loop.
    EXPECT_EQ(MaskCredentials("x*y", "*", ""), "x***y");
}

}  // namespace
}  // namespace zorv::storage::detail
