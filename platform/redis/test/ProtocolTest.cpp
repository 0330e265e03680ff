// Reply conversion, command encoding and the cluster/pub-sub reply readers, fed with bytes
// through hiredis's reader: no server involved.

#include <gtest/gtest.h>

#include <functional>

#include "Protocol.h"
#include "redis/Errors.h"

namespace zorv::redis::detail {
namespace {

using namespace std::string_literals;

// Parses exactly one reply from RESP2 bytes.
ReplyPtr parse(const std::string& bytes) {
    // The reader is freed on leaving the function, but a reply fetched from it belongs to the
    // caller, so the result outlives the reader.
    std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
    // The explicit size lets zero bytes through; a C string would end at the first of them.
    EXPECT_EQ(redisReaderFeed(reader.get(), bytes.data(), bytes.size()), REDIS_OK);
    void* reply = nullptr;
    // hiredis also answers REDIS_OK when it needs more bytes and then leaves the pointer null, so
    // the status alone does not tell a whole reply from a cut one.
    EXPECT_EQ(redisReaderGetReply(reader.get(), &reply), REDIS_OK);
    EXPECT_NE(reply, nullptr) << "incomplete reply: " << bytes;
    return ReplyPtr(static_cast<redisReply*>(reply));
}

// Serves both as the bytes sent and as the text expected back: the leading "-" and the closing
// CRLF belong to the framing and must not show up in the exception.
const std::string kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";

TEST(ReplyConversion, ValuesOfTheExpectedType) {
    // Length -1 is a nil and becomes nullopt, while length 0 in the next check is a present, empty
    // string. Callers tell a missing key from an empty value by this difference.
    EXPECT_EQ(to_optional_string(*parse("$-1\r\n")), std::nullopt);
    EXPECT_EQ(to_optional_string(*parse("$0\r\n\r\n")), std::optional<std::string>(""));
    // The seven bytes are a, zero, b, CR, LF, zero, c. The announced length ends the string, not
    // the CRLF or the zero inside it.
    EXPECT_EQ(to_optional_string(*parse("$7\r\na\0b\r\n\0c\r\n"s)), std::optional<std::string>("a\0b\r\n\0c"s));
    EXPECT_EQ(to_integer(*parse(":42\r\n")), 42);
    // The value lies outside the 32-bit range, so a conversion that narrows to int on the way
    // fails here.
    EXPECT_EQ(to_integer(*parse(":-9000000000\r\n")), -9000000000LL);
    EXPECT_TRUE(to_ok_or_nil(*parse("+OK\r\n")));
    EXPECT_FALSE(to_ok_or_nil(*parse("$-1\r\n")));
    EXPECT_NO_THROW(expect_status(*parse("+QUEUED\r\n"), "QUEUED"));
}

TEST(ReplyConversion, ErrorRepliesRaiseReplyErrorWithTheServersText) {
    // Kept in a variable for the whole test because the lambdas below hold it by reference and run
    // later, in the loop.
    auto error = parse("-" + kWrongType + "\r\n");
    const std::vector<std::pair<const char*, std::function<void()>>> conversions{
        {"to_optional_string", [&] { to_optional_string(*error); }},
        {"to_integer", [&] { to_integer(*error); }},
        {"to_ok_or_nil", [&] { to_ok_or_nil(*error); }},
        {"expect_status", [&] { expect_status(*error, "OK"); }},
        {"throw_if_error", [&] { throw_if_error(*error); }},
    };
    for (const auto& [name, convert] : conversions) {
        try {
            convert();
            // Reached when nothing was thrown. The failure is recorded and the loop goes on, so
            // one run names all conversions that let the error pass.
            ADD_FAILURE() << name << " did not raise";
        } catch (const ReplyError& e) {
            EXPECT_EQ(e.what(), kWrongType) << name;
        }
    }
    EXPECT_NO_THROW(throw_if_error(*parse("+OK\r\n")));
}

TEST(ReplyConversion, UnexpectedTypesRaiseErrorButNotReplyError) {
    // Each lambda parses its own reply, and the temporary lives until the conversion returns or
    // throws. The status case shows that "OK or nil" does not mean any status: QUEUED must raise
    // instead of counting as false.
    const std::vector<std::pair<const char*, std::function<void()>>> conversions{
        {"integer as string", [] { to_optional_string(*parse(":1\r\n")); }},
        {"string as integer", [] { to_integer(*parse("$1\r\n1\r\n")); }},
        {"nil as integer", [] { to_integer(*parse("$-1\r\n")); }},
        {"other status as OK", [] { to_ok_or_nil(*parse("+QUEUED\r\n")); }},
        {"integer as status", [] { expect_status(*parse(":1\r\n"), "OK"); }},
    };
    for (const auto& [name, convert] : conversions) {
        try {
            convert();
            ADD_FAILURE() << name << " did not raise";
        } catch (const ReplyError& e) {
            // Handlers are tried in order, so the narrower type stands first; behind the Error
            // handler a ReplyError could be taken for the expected outcome. ReplyError is kept for
            // errors that the server itself reported.
            ADD_FAILURE() << name << " raised ReplyError: " << e.what();
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("Unexpected"), std::string::npos) << name << ": " << e.what();
        }
    }
}

TEST(ReplyConversion, WholeRepliesKeepNestingAndErrorsAsValues) {
    // Four elements: an integer, a nil, an inner array of a status and an error, and a string of
    // three bytes with a zero in the middle. The inner error must not throw, since its siblings
    // are still valid results, as in the reply to an EXEC.
    Reply reply = to_reply(*parse("*4\r\n:1\r\n$-1\r\n*2\r\n+OK\r\n-ERR no\r\n$3\r\na\0b\r\n"s));
    ASSERT_EQ(reply.type, Reply::Type::Array);
    ASSERT_EQ(reply.elements.size(), 4u);
    EXPECT_EQ(reply.elements[0].type, Reply::Type::Integer);
    EXPECT_EQ(reply.elements[0].integer, 1);
    EXPECT_EQ(reply.elements[1].type, Reply::Type::Nil);
    // Stops the test on a wrong count, because the checks that follow index into the inner array.
    ASSERT_EQ(reply.elements[2].elements.size(), 2u);
    EXPECT_EQ(reply.elements[2].elements[0].type, Reply::Type::Status);
    EXPECT_EQ(reply.elements[2].elements[0].text, "OK");
    EXPECT_EQ(reply.elements[2].elements[1].type, Reply::Type::Error);
    EXPECT_EQ(reply.elements[2].elements[1].text, "ERR no");
    EXPECT_EQ(reply.elements[3].type, Reply::Type::String);
    EXPECT_EQ(reply.elements[3].text, "a\0b"s);
}

TEST(CommandEncoding, BulkStringsWithLengthsReadBackUnchanged) {
    std::string out;
    encode_command({"GET", "k"}, out);
    // "*2" counts the arguments, and each "$n" gives the bytes of the argument after it: 3 for
    // GET, 1 for k.
    EXPECT_EQ(out, "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");

    // A command is a RESP array of bulk strings, so the reply reader parses it back.
    const std::vector<std::string> texts{"SET", "k\0ey"s, "", "v\r\n$3\r\n\0"s, std::string(70000, 'x')};
    // Encoding adds to the buffer. With the first command still in it, the reader would hand back
    // GET k instead of the command under test.
    out.clear();
    encode_command(Args(texts.begin(), texts.end()), out);
    Reply back = to_reply(*parse(out));
    ASSERT_EQ(back.elements.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(back.elements[i].type, Reply::Type::String);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 bytes.
        EXPECT_TRUE(back.elements[i].text == texts[i]) << "argument " << i;
    }

    // Large arguments left out and put back at their offsets give the same bytes; the offsets
    // count from the start of the buffer, after commands queued before.
    std::string gathered;
    // A command queued first makes the offsets start above zero, which shows whether they count
    // from the start of the buffer or from the start of their own command.
    encode_command({"MULTI"}, gathered);
    const std::string queued_before = gathered;
    std::vector<ArgumentReference> referenced;
    // The 4 is the size from which an argument is left out, itself included: "k\0ey" has exactly 4
    // bytes and is referenced, while "SET" with 3 and the empty text stay inline.
    encode_command(Args(texts.begin(), texts.end()), gathered, 4, referenced);
    ASSERT_EQ(referenced.size(), 3u);  // "k\0ey", the framing-like text and the 70000 bytes
    std::string joined;
    std::size_t position = 0;
    for (const auto& reference : referenced) {
        // Offsets refer to the buffer without the left-out bytes, so the position moves on to the
        // offset and not past the argument. MULTI takes 15 bytes, "*5\r\n" 4, SET 9 and "$4\r\n"
        // 4, so the first argument belongs at 32 and the second at 44. The offsets have to ascend,
        // or the unsigned subtraction would wrap.
        joined.append(gathered, position, reference.offset - position).append(reference.bytes);
        position = reference.offset;
    }
    // What remains after the last reference is the CRLF that closes the 70000 bytes.
    joined.append(gathered, position, std::string::npos);
    EXPECT_TRUE(joined == queued_before + out);
}

TEST(BulkHeaders, LengthsAreTakenOnlyFromWholeBulkStringLines) {
    using State = BulkHeader::State;
    struct Case {
        std::string bytes;
        State state;
        std::size_t length;
        std::size_t header_size;
    };
    // The header size covers "$", the digits and the CRLF: 1 + 7 + 2 = 10 for 1048576. Bulk is
    // reported as soon as that line is whole, even with 3 of the payload bytes there. A line
    // without its LF is Incomplete, unless it already has more digits than a length can have; then
    // waiting cannot help and it is Other. Length and header size stay 0 in both of these states.
    const std::vector<Case> cases{
        {"", State::Incomplete, 0, 0},
        {"$104", State::Incomplete, 0, 0},
        {"$1048576\r", State::Incomplete, 0, 0},
        {"$1048576\r\nabc", State::Bulk, 1048576, 10},
        {"$0\r\n\r\n", State::Bulk, 0, 4},
        {"$3\r\n\r\n\r\r\n", State::Bulk, 3, 4},
        {"$-1\r\n", State::Other, 0, 0},  // nil
        {"$\r\n", State::Other, 0, 0},
        {"$12x\r\n", State::Other, 0, 0},
        {"$99999999999999999999999\r\n", State::Other, 0, 0},  // no length fits
        {"$" + std::string(30, '1'), State::Other, 0, 0},         // a line too long for a length
        {"-ERR wrong\r\n", State::Other, 0, 0},
        {"+OK\r\n", State::Other, 0, 0},
        {":1\r\n", State::Other, 0, 0},
    };
    for (const Case& c : cases) {
        const BulkHeader header = parse_bulk_header(c.bytes);
        EXPECT_EQ(header.state, c.state) << c.bytes;
        EXPECT_EQ(header.length, c.length) << c.bytes;
        EXPECT_EQ(header.header_size, c.header_size) << c.bytes;
    }
}

bool same(const Reply& a, const Reply& b) {
    // The element counts are compared before the loop, which indexes both sides by the size of the
    // first. All fields count whatever the type, so the two readers must also agree on the fields
    // that a type leaves unused.
    if (a.type != b.type || a.integer != b.integer || a.text != b.text || a.elements.size() != b.elements.size())
        return false;
    for (std::size_t i = 0; i < a.elements.size(); ++i)
        if (!same(a.elements[i], b.elements[i])) return false;
    return true;
}

TEST(ReplyParser, ReadsWhatHiredisReadsAndWaitsForTheRest) {
    const std::vector<std::string> replies{
        "+OK\r\n",
        "+\r\n",
        "-ERR unknown command 'NOSUCHCOMMAND'\r\n",
        ":0\r\n",
        ":-9223372036854775808\r\n",
        "$0\r\n\r\n",
        "$4\r\na\r\nb\r\n",  // CRLF inside a bulk string
        "$-1\r\n",
        "*-1\r\n",
        "*0\r\n",
        "*3\r\n$7\r\nmessage\r\n*2\r\n:1\r\n$-1\r\n-EXECABORT x\r\n",
        "*2\r\n+OK\r\n:1\r\n",  // a transaction's EXEC
    };
    for (const std::string& bytes : replies) {
        Reply reply;
        // The bytes appended after the reply must neither change the result nor be counted in its
        // size; the caller continues reading from there.
        const ParsedReply parsed = parse_reply(bytes + "+QUEUED\r\n", reply);  // the next reply stays
        ASSERT_EQ(parsed.state, ParsedReply::State::Complete) << bytes;
        EXPECT_EQ(parsed.size, bytes.size()) << bytes;
        // hiredis gives the expected value. This check comes before the cuts below, which pass the
        // same object to the parser again.
        EXPECT_TRUE(same(reply, to_reply(*parse(bytes)))) << bytes;
        // Covers every proper prefix, the empty one included: a stream may be split at any byte,
        // even between CR and LF, and must then wait instead of being called malformed.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut)
            EXPECT_EQ(parse_reply(bytes.substr(0, cut), reply).state, ParsedReply::State::Incomplete)
                << bytes << " cut at " << cut;
    }
}

TEST(ReplyParser, MalformedStreamsAreReported) {
    std::string deep;
    // The loop runs once more than the limit, so the arrays nest one level too deep. The integer
    // added afterwards completes the reply, leaving the depth as the sole reason to refuse it.
    for (int i = 0; i <= kMaxReplyDepth; ++i) deep += "*1\r\n";
    deep += ":1\r\n";
    // Waiting for more bytes would not repair these streams. Among negative lengths just -1 has a
    // meaning, nil, so -2 is refused for strings and arrays alike. The last entry has no CRLF in
    // over 70 KiB; reporting Incomplete there would keep a caller buffering without end.
    const std::vector<std::string> streams{
        "?what\r\n",
        ":\r\n",
        ":12a\r\n",
        "$-2\r\n",
        "$x\r\n",
        "$3\r\nabcXY",  // no CRLF after the string
        "*-2\r\n",
        "*2\r\n:1\r\n!\r\n",
        deep,
        "+" + std::string(70 * 1024, 'a'),  // a header line that never ends
    };
    for (const std::string& bytes : streams) {
        Reply reply;
        // Cut to 40 bytes so that the very long header line does not flood the failure message.
        EXPECT_EQ(parse_reply(bytes, reply).state, ParsedReply::State::Malformed) << bytes.substr(0, 40);
    }
}

TEST(Redirections, MovedAndAskAreRead) {
    struct Case {
        std::string text;
        Redirection::Kind kind;
        int slot;
        std::string host;
        int port;
    };
    // Slots run from 0 to 16383, and both ends appear here. The port follows the last colon, so
    // "::1:7001" gives host "::1" and port 7001. An empty host is accepted and passed on as empty.
    const std::vector<Case> cases{
        {"MOVED 3999 127.0.0.1:6381", Redirection::Kind::Moved, 3999, "127.0.0.1", 6381},
        {"ASK 12182 10.0.0.2:7002", Redirection::Kind::Ask, 12182, "10.0.0.2", 7002},
        {"MOVED 0 :7000", Redirection::Kind::Moved, 0, "", 7000},
        {"ASK 16383 ::1:7001", Redirection::Kind::Ask, 16383, "::1", 7001},
    };
    for (const auto& c : cases) {
        auto redirection = parse_redirection(c.text);
        // Ends the test on an empty result, which the checks below would otherwise dereference.
        ASSERT_TRUE(redirection) << c.text;
        EXPECT_EQ(redirection->kind, c.kind) << c.text;
        EXPECT_EQ(redirection->slot, c.slot) << c.text;
        EXPECT_EQ(redirection->host, c.host) << c.text;
        EXPECT_EQ(redirection->port, c.port) << c.text;
    }
    // Near misses: 16384 is one past the last slot, port 0 is refused, "host" lacks a port, and
    // MOVEDX shows that the whole first word has to match, not just its beginning.
    for (const char* text : {"ERR unknown command", "MOVED", "MOVED 12", "MOVED x 1.2.3.4:5", "MOVED 16384 h:1",
                             "MOVED -1 h:1", "MOVED 1 host", "MOVED 1 h:0", "MOVED 1 h:x", "MOVEDX 1 h:1",
                             "TRYAGAIN Multiple keys request during rehashing of slot"})
        EXPECT_FALSE(parse_redirection(text)) << text;
}

TEST(Redirections, TransientClusterErrors) {
    EXPECT_TRUE(is_transient_cluster_error("TRYAGAIN Multiple keys request during rehashing of slot"));
    EXPECT_TRUE(is_transient_cluster_error("CLUSTERDOWN The cluster is down"));
    // A redirection names another node to ask, so it does not count as a passing state of the
    // cluster. Keys of different slots, checked next, would fail again on a repeat.
    EXPECT_FALSE(is_transient_cluster_error("MOVED 1 h:1"));
    EXPECT_FALSE(is_transient_cluster_error("CROSSSLOT Keys in request don't hash to the same slot"));
}

TEST(ClusterSlots, MastersOfEachRange) {
    // Redis 7 rows: start, end, master [ip, port, id, {metadata}], replica...
    auto reply = parse(
        "*3\r\n"
        "*4\r\n:0\r\n:5460\r\n*4\r\n$9\r\n127.0.0.1\r\n:7000\r\n$2\r\nid\r\n*0\r\n*3\r\n$9\r\n127.0.0.9\r\n:7009\r\n$1\r\nr\r\n"
        "*3\r\n:5461\r\n:10922\r\n*3\r\n$0\r\n\r\n:7001\r\n$2\r\nid\r\n"
        "*3\r\n:10923\r\n:16383\r\n*3\r\n$1\r\n?\r\n:7002\r\n$2\r\nid\r\n");
    auto ranges = parse_cluster_slots(*reply);
    // The replica at port 7009 in the first row yields no range of its own, and the metadata array
    // after the master's id is passed over.
    ASSERT_EQ(ranges.size(), 2u);  // the unknown endpoint "?" is left out
    EXPECT_EQ(ranges[0].first, 0);
    // The end slot belongs to the range: the next one starts at 5461.
    EXPECT_EQ(ranges[0].last, 5460);
    EXPECT_EQ(ranges[0].host, "127.0.0.1");
    EXPECT_EQ(ranges[0].port, 7000);
    EXPECT_EQ(ranges[1].first, 5461);
    EXPECT_EQ(ranges[1].last, 10922);
    // An empty host is kept, unlike "?", so a caller has to be ready for a range without a host
    // name.
    EXPECT_EQ(ranges[1].host, "");
    EXPECT_EQ(ranges[1].port, 7001);

    // A row with its two slots but no master is refused as a whole reply instead of being skipped.
    // The same goes for the next one, whose range runs backwards from 9 to 1.
    EXPECT_THROW(parse_cluster_slots(*parse("*1\r\n*2\r\n:0\r\n:1\r\n")), Error);
    EXPECT_THROW(parse_cluster_slots(*parse("*1\r\n*3\r\n:9\r\n:1\r\n*2\r\n$1\r\nh\r\n:1\r\n")), Error);
    EXPECT_THROW(parse_cluster_slots(*parse("-ERR This instance has cluster support disabled\r\n")), ReplyError);
}

TEST(PubSubPushes, ReadInPlaceFromTheReceivedBytes) {
    using Kind = PubSubPush::Kind;
    using State = ParsedReply::State;
    const std::string message = "*3\r\n$7\r\nmessage\r\n$4\r\nch\0x\r\n$5\r\n\0a\0b\0\r\n"s;
    const std::string after = message + "*3\r\n$9\r\nsubscribe\r\n";  // the start of the next reply
    // Channel and text point into the buffer passed in, so that buffer has to stay alive and
    // unchanged while the push is in use.
    const PubSubPush push = parse_pubsub_push(after);
    EXPECT_EQ(push.state, State::Complete);
    EXPECT_EQ(push.kind, Kind::Message);
    EXPECT_EQ(push.size, message.size());
    EXPECT_EQ(push.channel, "ch\0x"s);
    EXPECT_EQ(push.text, "\0a\0b\0"s);
    // The message ends with the 5 bytes of text and a CRLF, so the text starts 7 bytes before its
    // end.
    EXPECT_EQ(push.text.data(), after.data() + message.size() - 7);  // a view, not a copy
    for (size_t length = 0; length < message.size(); ++length)
        EXPECT_EQ(parse_pubsub_push(std::string_view(message).substr(0, length)).state, State::Incomplete) << length;

    struct Case {
        std::string bytes;
        State state;
        Kind kind;
        std::string text;
        std::string channel = "";
    };
    // Confirmations and pongs that need no action are Complete with kind Other, so they can be
    // stepped over by their size. A "message" needs exactly three elements, with strings for
    // channel and text. The huge length is 2^64 - 1: adding the 2 bytes of a CRLF would wrap to 1
    // in 64 bits and make the string look as if it had arrived.
    const std::vector<Case> cases{
        {"*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n", State::Complete, Kind::Subscribed, "", "ch"},
        {"*3\r\n$11\r\nunsubscribe\r\n$2\r\nch\r\n:0\r\n", State::Complete, Kind::Other, ""},
        {"*2\r\n$4\r\npong\r\n$0\r\n\r\n", State::Complete, Kind::Other, ""},
        {"-NOPERM no permissions\r\n", State::Complete, Kind::Error, "NOPERM no permissions"},
        {"*2\r\n$7\r\nmessage\r\n$2\r\nch\r\n", State::Malformed, Kind::Other, ""},
        {"*3\r\n$7\r\nmessage\r\n:1\r\n$1\r\nm\r\n", State::Malformed, Kind::Other, ""},
        {"*3\r\n$7\r\nmessage\r\n$2\r\nchXY$1\r\nm\r\n", State::Malformed, Kind::Other, ""},
        {"*3\r\n$7\r\nmessage\r\n$-1\r\n$1\r\nm\r\n", State::Malformed, Kind::Other, ""},  // nil channel
        // The largest length that parses waits for its bytes, and reads none beyond those there.
        {"*3\r\n$7\r\nmessage\r\n$18446744073709551615\r\nch\r\n", State::Incomplete, Kind::Other, ""},
        {"*x\r\n", State::Malformed, Kind::Other, ""},
        {"?\r\n", State::Malformed, Kind::Other, ""},
    };
    for (const Case& c : cases) {
        const PubSubPush parsed = parse_pubsub_push(c.bytes);
        EXPECT_EQ(parsed.state, c.state) << c.bytes;
        EXPECT_EQ(parsed.kind, c.kind) << c.bytes;
        // The size is checked for whole replies alone; the other states leave nothing to step
        // over.
        if (c.state == State::Complete) {
            EXPECT_EQ(parsed.size, c.bytes.size()) << c.bytes;
        }
        // Text and channel stay empty unless the push is whole, even where the channel was
        // readable before the fault, as in "chXY". A caller never sees half a message.
        EXPECT_EQ(parsed.text, c.text) << c.bytes;
        EXPECT_EQ(parsed.channel, c.channel) << c.bytes;
    }
}

}  // namespace
}  // namespace zorv::redis::detail
