/*
 * Pins the exact results and error texts of the QevVimoUtil helpers for URIs, messages, names,
 * location keys, server entries, times and trace contexts. Tables of inputs run through one
 * function each, and the input is printed when a row fails. WhatOf turns an expected exception
 * into its text, so a wrong text and a missing exception both show up as a string mismatch. The
 * tracing test also installs an observer for ended spans, which it has to take away again.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "qevVimoExceptions.h"
#include "qevVimoUtil.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;

namespace {

// The caller names E and F is deduced. An exception that is not an E passes through and fails the
// test, so the comparison checks the type as well as the text.
template <class E, class F>
std::string WhatOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    // Differs from the texts the tests expect, so a call that throws nothing fails the comparison.
    return "<no exception>";
}

// Scheme and path are both lower-cased, while the slashes after the scheme stay as given: one or
// three are accepted. Two underscores in a row are allowed; three are refused below.
TEST(MakeVimoUri, AcceptsAndLowerCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"qev.vimo:///Root/Usage/DP1", "qev.vimo:///root/usage/dp1"},
        {"QEV.VIMO:///a", "qev.vimo:///a"},
        {"qev.vimo:///a__b", "qev.vimo:///a__b"},
        {"qev.vimo:/a/B", "qev.vimo:/a/b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(QevVimoUtil::MakeVimoUri(Uri(in)).string(), out) << in;
}

TEST(MakeVimoUri, ReportsTheFirstRuleBroken) {
    const std::string prefix = "Violation of vimo uri constraints: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"qev.vimo://host", "URI has no path defined:"},
        {"qev.vimo://host/a", "VIMO URI must not define authority:"},
        {"other:///a", "URI scheme invalid:"},
        {"qev.vimo:///a___b", "URI path contains triple underscores:"},
        {"qev.vimo:///a.b", "URI must not contain a dot (.) character:"},
        {"qev.vimo:///a//b", "URI path contains double slashes:"},
        {"qev.vimo://h/a.b", "VIMO URI must not define authority:"},
        {"qev.vimo:a/b", "URI path is not absolute:"},
    };
    for (const auto& [in, rule] : cases) {
        EXPECT_EQ(WhatOf<QevVimoInvalidUriException>([&] { QevVimoUtil::MakeVimoUri(Uri(in)); }), prefix + rule + in)
            << in;
        // WhatOf returns the text alone, so the call is repeated to reach the function and file
        // name carried by the exception. If nothing is thrown here, the comparison above has
        // already failed.
        try {
            QevVimoUtil::MakeVimoUri(Uri(in));
        } catch (const QevVimoInvalidUriException& e) {
            EXPECT_EQ(e.GetFunctionName(), "MakeVimoUri") << in;
            EXPECT_EQ(e.GetFileName(), "qevVimoUtil.cpp") << in;
        }
    }
}

// A bare path gets the scheme, the lower-casing and the checks. Text that already is a URI comes
// back with its capitals, so callers cannot rely on a lower-case result.
TEST(MakeVimoUriFromPath, PathsAreCheckedButUrisPassUnchanged) {
    EXPECT_EQ(QevVimoUtil::MakeVimoUriFromPath("/Root/DP1").string(), "qev.vimo:///root/dp1");
    EXPECT_EQ(QevVimoUtil::MakeVimoUriFromPath("qev.vimo:///Root/DP1").string(), "qev.vimo:///Root/DP1");
    EXPECT_THROW(QevVimoUtil::MakeVimoUriFromPath("/a.b"), QevVimoInvalidUriException);
    EXPECT_EQ(QevVimoUtil::UriToLowerCasePathAsString(Uri("QEV.VIMO:///Root/DP1")), "/root/dp1");
}

TEST(GeneralMessage, BuildAndSplit) {
    EXPECT_EQ(QevVimoUtil::ConstructGeneralMessage(-5, "x"), "-5 x");
    EXPECT_EQ(QevVimoUtil::GetMessageFromGeneralMessage("12 payload"), "payload");
    EXPECT_EQ(QevVimoUtil::GetMessageFromGeneralMessage("12 "), "");
    // The payload must be a single part: a second blank makes it ambiguous and is refused, whereas
    // an empty payload after the first blank is accepted.
    EXPECT_EQ(WhatOf<QevVimoException>([] { QevVimoUtil::GetMessageFromGeneralMessage("1 a b"); }),
              "General message invalid. Could not extract msg");
    EXPECT_EQ(QevVimoUtil::GetMultipartMessageFromGeneralMessage("1 name qev.vimo:///a"),
              (std::vector<std::string>{"name", "qev.vimo:///a"}));
    EXPECT_EQ(QevVimoUtil::GetMultipartMessageFromGeneralMessage("1 name"), std::vector<std::string>{"name"});
    EXPECT_EQ(WhatOf<QevVimoException>([] { QevVimoUtil::GetMultipartMessageFromGeneralMessage("1"); }),
              "General message invalid. Could not extract msg (invalid number of elements)");
    // A doubled blank is an error; it is not skipped as if it were one separator.
    EXPECT_THROW(QevVimoUtil::GetMultipartMessageFromGeneralMessage("1  a b"), QevVimoException);
}

// A name is announced as the payload of a general message: what would not come back out of one
// whole is refused, with the name shown and control characters escaped.
TEST(MetadataInstanceName, RefusesWhatAnAnnouncementCannotCarry) {
    const std::string invalid = "Invalid metadata instance name ";
    const std::string blank = ": it holds a blank, at which the receivers of its announcements would split it";
    const std::string control = ": it holds a control character";
    // The two reasons have separate texts, and a control character is shown as \x with two
    // lower-case hex digits. The name with a zero byte is built with its length, as a plain
    // literal would end at that byte and leave the valid name "a".
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", invalid + "\"\": it is empty"},
        {" ", invalid + "\" \"" + blank},
        {"Meta blank", invalid + "\"Meta blank\"" + blank},
        {"Meta\tTab", invalid + "\"Meta\\x09Tab\"" + control},
        {"Meta\n", invalid + "\"Meta\\x0a\"" + control},
        {std::string("a\0b", 3), invalid + "\"a\\x00b\"" + control},
        {"a\x7f", invalid + "\"a\\x7f\"" + control},
    };
    for (const auto& [name, text] : refused)
        EXPECT_EQ(WhatOf<QevVimoException>([&] { QevVimoUtil::CheckMetadataInstanceName(name); }), text) << name;
    // The last name holds bytes above 0x7f. A check that compared a signed char with 0x20 would
    // see them as negative and wrongly refuse the name.
    for (const std::string name : {"VimoDoubleStd", "a", "Meta-1_x.y", "Größe"}) {
        EXPECT_NO_THROW(QevVimoUtil::CheckMetadataInstanceName(name)) << name;
        EXPECT_EQ(QevVimoUtil::GetMessageFromGeneralMessage(QevVimoUtil::ConstructGeneralMessage(1, name)), name);
    }
}

TEST(DataLocationKey, BuildAndSplit) {
    EXPECT_EQ(QevVimoUtil::ConstructDataLocationKey("alias", "key"), "alias/key");
    EXPECT_EQ(QevVimoUtil::GetServerAliasFromDataLocationKey("alias/key"), "alias");
    EXPECT_EQ(QevVimoUtil::GetDataKeyFromDataLocationKey("alias/key"), "key");
    EXPECT_EQ(QevVimoUtil::GetDataKeyFromDataLocationKey("alias/"), "");
    // Exactly one slash is expected: "a/b/c" and "ab" both fail, each getter with a text of its
    // own, but an empty key after the slash is allowed.
    EXPECT_EQ(WhatOf<QevVimoException>([] { QevVimoUtil::GetDataKeyFromDataLocationKey("a/b/c"); }),
              "location key invalid. Could not extract data key");
    EXPECT_EQ(WhatOf<QevVimoException>([] { QevVimoUtil::GetServerAliasFromDataLocationKey("ab"); }),
              "location invalid. Could not extract server alias");
}

TEST(ServerInfo, ParsesRegularAndExternalEntries) {
    auto info = QevVimoUtil::ParseVimoDbServerInfo("2:redis-host:6379:single");
    EXPECT_EQ(info.order, 2u);
    EXPECT_EQ(info.host_name, "redis-host");
    EXPECT_EQ(info.port, 6379);
    EXPECT_EQ(info.type, QevVimoDbClientType::SINGLE);
    // 65535 is the highest port accepted, and the type is matched whatever its case.
    EXPECT_EQ(QevVimoUtil::ParseVimoDbServerInfo("0:h:65535:Cluster").type, QevVimoDbClientType::CLUSTER);
    // The first field is an alias here instead of an order number. An empty host still counts as a
    // field, so the entry keeps its four.
    auto ext = QevVimoUtil::ParseExternalDbServerInfo("ext1::7000:CLUSTER");
    EXPECT_EQ(ext.alias, "ext1");
    EXPECT_EQ(ext.host_name, "");
    EXPECT_EQ(ext.port, 7000);
}

TEST(ServerInfo, RejectsBadEntries) {
    const std::string regular_port = "Vimo db server info is invalid. Port should be between 0 and 65535";
    const std::string type = "Vimo db server info is invalid. Type should be 'SINGLE' or 'CLUSTER'";
    // A host containing colons cannot be written: "1:::1:6379:single" splits into six fields, not
    // four, and is refused before port or type matter.
    const std::vector<std::pair<std::string, std::string>> regular = {
        {"1:h:65536:single", regular_port},
        {"1:h:-1:single", regular_port},
        {"1:::1:6379:single", "Vimo server db info is invalid. Needs 4 elements, order:host_name:port:type"},
        {"1:h:6379:double", type},
    };
    for (const auto& [in, text] : regular)
        EXPECT_EQ(WhatOf<QevVimoException>([&] { QevVimoUtil::ParseVimoDbServerInfo(in); }), text) << in;
    EXPECT_EQ(WhatOf<QevVimoException>([] { QevVimoUtil::ParseExternalDbServerInfo("a:h:70000:single"); }),
              "External db server info is invalid. Port should be between 0 and 65535");
    EXPECT_EQ(WhatOf<QevVimoException>([] { QevVimoUtil::ParseExternalDbServerInfo("a:h:1"); }),
              "Vimo db server info is invalid. Needs 4 elements, alias:host_name:port:type");
    EXPECT_EQ(WhatOf<QevVimoException>([] { QevVimoUtil::ParseExternalDbServerInfo("a:h:1:x"); }), type);
    // An order that is no number surfaces as std::invalid_argument, so callers that handle bad
    // entries have to expect that type too.
    EXPECT_THROW(QevVimoUtil::ParseVimoDbServerInfo("x:h:1:single"), std::invalid_argument);
}

TEST(QevVimoUtil, TimeTextsAndSmallHelpers) {
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min(), MAX = std::numeric_limits<int64_t>::max();
    // The second a time stamp falls in, on both sides of 1970.
    const std::pair<int64_t, const char*> times[] = {
        {0, "1970-01-01T00:00:00Z"},           {1999999999, "1970-01-01T00:00:01Z"},
        {-1, "1969-12-31T23:59:59Z"},          {-1000000000, "1969-12-31T23:59:59Z"},
        {-1000000001, "1969-12-31T23:59:58Z"}, {MIN, "1677-09-21T00:12:43Z"},
        {MAX, "2262-04-11T23:47:16Z"},
    };
    // Stamps are nanoseconds and must be rounded down, not towards zero: -1 belongs to the last
    // second of 1969, and -1000000001 to the one before. Plain integer division would give 0 and
    // -1 seconds, each one second late.
    for (const auto& [stamp, text] : times) EXPECT_EQ(QevVimoUtil::ToISO8601TimeUTC(stamp), text) << stamp;
    EXPECT_EQ(QevVimoUtil::AddSecondsToTimestamp(5, 2), 2000000005);
    // The clamp applies to the true sum, not to the seconds converted first. For {MIN, MAX, MAX},
    // clamping the product to MAX and then adding MIN would give -1. The last row shows that a sum
    // that fits is exact even at the edge.
    const std::tuple<int64_t, int64_t, int64_t> saturated[] = {
        {MAX, 1, MAX}, {MIN, -1, MIN}, {0, MAX, MAX}, {0, MIN, MIN}, {MIN, MAX, MAX}, {MAX, MIN, MIN}, {MIN, 1, MIN + 1000000000}};
    for (const auto& [stamp, seconds, sum] : saturated)
        EXPECT_EQ(QevVimoUtil::AddSecondsToTimestamp(stamp, seconds), sum) << stamp << " + " << seconds << " s";
    // The bound also proves the unit: a clock counting in microseconds would give a number about a
    // thousand times too small.
    EXPECT_GT(QevVimoUtil::Now(), 1700000000LL * 1000000000LL);
    // The fixed 4 is the version of a random UUID, and 8, 9, a or b carries its variant bits.
    EXPECT_TRUE(std::regex_match(QevVimoUtil::NewUUID(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(QevVimoUtil::NewUUID(), QevVimoUtil::NewUUID());
    std::string subject = "aXaXa";
    // The replacement contains the searched text, so the search must go on behind what was
    // inserted or it would never end. The subject itself is changed as well as returned.
    EXPECT_EQ(QevVimoUtil::ReplaceString(subject, "a", "aa"), "aaXaaXaa");
    EXPECT_EQ(subject, "aaXaaXaa");
    // An empty search text matches everywhere, so it has to leave the subject alone.
    EXPECT_EQ(QevVimoUtil::ReplaceString(subject, "", "z"), "aaXaaXaa");
    EXPECT_EQ(QevVimoUtil::GetSchemaFromPrefix("qev.vimo://"), "qev.vimo");
    EXPECT_EQ(QevVimoUtil::GetSchemaFromPrefix(""), "");
    EXPECT_EQ(WhatOf<QevVimoException>([] { QevVimoUtil::GetSchemaFromPrefix("qev"); }),
              "Schema prefix is missing prefix");
    EXPECT_EQ(QevVimoUtil::ToQualityStr(QevVimoDpQuality::SUSPECT), "SUSPECT");
    // The cast makes a value without a known name, which must throw instead of yielding some text.
    EXPECT_EQ(WhatOf<QevVimoException>([] { QevVimoUtil::ToQualityStr(static_cast<QevVimoDpQuality>(3)); }),
              "Quality not known");
    EXPECT_EQ(QevVimoUtil::ToUpper("aB1"), "AB1");
    EXPECT_EQ(QevVimoUtil::EraseTargetConfigDataPointsPath("qev.config://remote/vimo/datapoints/a/b"),
              "qev.config://remote/a/b");
    EXPECT_EQ(QevVimoUtil::EraseTargetConfigDataPointsPath("qev.config://remote/x"), "qev.config://remote/x");
}

}  // namespace

namespace {

TEST(CreateChildSpanContextIfActiveSpan, EmptyWithoutActiveSpanChildOtherwise) {
    namespace tracing = zorv::kesh::tracing;
    std::vector<std::string> ended;
    tracing::SetSpanEndObserver([&ended](const tracing::Span& span) { ended.push_back(span.GetName()); });
    // With no active span the result is empty and no span is started just to be ended.
    EXPECT_EQ(QevVimoUtil::CreateChildSpanContextIfActiveSpan("vimoClientCpp", "VIMO::write", "/a/b",
                                                               tracing::SpanKind::kProducer),
              "");
    EXPECT_TRUE(ended.empty());

    auto root = tracing::startRootSpan("request");
    {
        tracing::ScopedActiveSpan scope(root);
        std::string context = QevVimoUtil::CreateChildSpanContextIfActiveSpan("vimoClientCpp", "VIMO::write", "/a/b",
                                                                              tracing::SpanKind::kProducer);
        auto parsed = tracing::parseTraceparent(context);
        ASSERT_TRUE(parsed.has_value()) << context;
        // Same trace but another span id: the context belongs to a new child and is not the root's
        // own passed on.
        EXPECT_EQ(parsed->trace_id(), root->GetContext().trace_id());
        EXPECT_NE(parsed->span_id(), root->GetContext().span_id());
    }
    // The observer refers to the local vector, so it has to go before the vector does.
    tracing::SetSpanEndObserver(nullptr);
    // The root is not listed, only the child, whose name joins the operation and the path in
    // brackets.
    EXPECT_EQ(ended, std::vector<std::string>{"VIMO::write(/a/b)"});
}

}  // namespace
