/*
 * Turns commands into RESP bytes and replies back into values. Replies come in two forms:
 * redisReply trees, which the converters check and unpack, and raw bytes, which parse_reply,
 * parse_bulk_header and parse_pubsub_push read without keeping state between calls. A raw parse
 * that runs out of bytes reports Incomplete and has to be started again from the first byte once
 * more have arrived, while Malformed means that more bytes will not help. The converters raise a
 * server's error reply as ReplyError and a reply of the wrong type as Error. The cluster helpers
 * read redirections out of error texts and slot ranges out of CLUSTER SLOTS.
 */
#include "Protocol.h"

#include <charconv>
#include <cstring>

#include "redis/Errors.h"

namespace zorv::redis::detail {
namespace {

const char* type_name(int type) {
    switch (type) {
        case REDIS_REPLY_STRING: return "bulk string";
        case REDIS_REPLY_ARRAY: return "array";
        case REDIS_REPLY_INTEGER: return "integer";
        case REDIS_REPLY_NIL: return "nil";
        case REDIS_REPLY_STATUS: return "status";
        case REDIS_REPLY_ERROR: return "error";
        // Types that exist only in RESP3 end up here.
        default: return "unknown";
    }
}

const char* type_name(Reply::Type type) {
    switch (type) {
        case Reply::Type::String: return "bulk string";
        case Reply::Type::Array: return "array";
        case Reply::Type::Integer: return "integer";
        case Reply::Type::Nil: return "nil";
        case Reply::Type::Status: return "status";
        case Reply::Type::Error: return "error";
    }
    // Reached only by a value outside the enumerators; without a default label the compiler can
    // warn when a new one is not handled above.
    return "unknown";
}

// The length comes from the reply, not from a terminating zero, so text with zero bytes inside
// stays whole.
std::string_view text_of(const redisReply& reply) { return {reply.str, reply.len}; }

void expect_status_text(std::string_view text, std::string_view status) {
    if (text != status)
        throw Error("Unexpected status reply " + std::string(text) + ", expected " + std::string(status));
}

[[noreturn]] void throw_unexpected(const redisReply& reply, const char* expected) {
    // An error reply is raised as ReplyError first, so the converters need no error check of their
    // own: a failed command reports the server's text and not a type mismatch.
    throw_if_error(reply);
    throw Error(std::string("Unexpected reply of type ") + type_name(reply.type) + ", expected " + expected);
}

// "<prefix><value>\r\n": its length, and writing it at `at` (returns the end).
std::size_t number_size(std::size_t value) {
    // The digit count starts at 1 because 0 is written as one digit; 120 goes 120, 12, 1 and gives
    // 3, so the whole line takes 1 + 3 + 2 = 6 bytes.
    std::size_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return 1 + digits + 2;
}

char* write_number(char* at, char prefix, std::size_t value) {
    *at++ = prefix;
    at = std::to_chars(at, at + 20, value).ptr;
    *at++ = '\r';
    *at++ = '\n';
    return at;
}

std::optional<int> parse_int(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12a" and an empty text give nullopt, as does a value
    // too large for int.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// substr cuts at the end of the text, so a text shorter than the prefix compares unequal instead
// of raising.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

using Parsed = ParsedReply::State;

// One reply from bytes[at]; advances `at` past it when Complete.
Parsed parse_at(std::string_view bytes, std::size_t& at, Reply& reply, int depth) {
    // Each nested array costs one level of recursion, so this limit keeps a deeply nested stream
    // from using up the stack.
    if (depth > kMaxReplyDepth) return Parsed::Malformed;
    if (at >= bytes.size()) return Parsed::Incomplete;
    const std::size_t line_end = bytes.find("\r\n", at + 1);
    if (line_end == std::string_view::npos) {
        // A line this long without its end is no reply header (texts of status and error replies
        // are short; numbers have at most 20 digits).
        return bytes.size() - at > 64 * 1024 ? Parsed::Malformed : Parsed::Incomplete;
    }
    const char type = bytes[at];
    const std::string_view line = bytes.substr(at + 1, line_end - at - 1);
    std::size_t next = line_end + 2;
    // A length, count or integer must fill its line exactly; an empty line, trailing characters or
    // overflow make the reply Malformed.
    auto number = [&line](long long& value) {
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        return !line.empty() && ec == std::errc() && end == line.data() + line.size();
    };
    long long value = 0;
    switch (type) {
        case '+':
        case '-':
            reply.type = type == '+' ? Reply::Type::Status : Reply::Type::Error;
            reply.text.assign(line.data(), line.size());
            break;
        case ':':
            if (!number(value)) return Parsed::Malformed;
            reply.type = Reply::Type::Integer;
            reply.integer = value;
            break;
        case '$':
            if (!number(value) || value < -1) return Parsed::Malformed;
            if (value == -1) {
                reply.type = Reply::Type::Nil;
                break;
            }
            // The text and its closing line break must both have arrived. For "$5\r\nhel", next is
            // 4 and 3 bytes are left where 7 are needed, so the reply is Incomplete.
            if (bytes.size() - next < static_cast<std::size_t>(value) + 2) return Parsed::Incomplete;
            // The end is found by the length, not by a search, so the text may contain line breaks
            // itself.
            if (bytes.compare(next + static_cast<std::size_t>(value), 2, "\r\n") != 0) return Parsed::Malformed;
            reply.type = Reply::Type::String;
            reply.text.assign(bytes.data() + next, static_cast<std::size_t>(value));
            next += static_cast<std::size_t>(value) + 2;
            break;
        case '*': {
            if (!number(value) || value < -1) return Parsed::Malformed;
            if (value == -1) {
                reply.type = Reply::Type::Nil;
                break;
            }
            // Every element takes at least three bytes: a count beyond what arrived waits for more
            // instead of reserving memory on the word of the stream.
            if (static_cast<unsigned long long>(value) > (bytes.size() - next) / 3) return Parsed::Incomplete;
            reply.type = Reply::Type::Array;
            reply.elements.resize(static_cast<std::size_t>(value));
            for (Reply& element : reply.elements) {
                // Elements follow one another through `next`. In "*2\r\n:1\r\n:2\r\n" they begin
                // at 4 and 8 and the array ends at 12; an unfinished or malformed element decides
                // the state of the whole array.
                const Parsed state = parse_at(bytes, next, element, depth + 1);
                if (state != Parsed::Complete) return state;
            }
            break;
        }
        default: return Parsed::Malformed;
    }
    // `at` moves only here, so after any other outcome it still points to the start of this reply.
    at = next;
    return Parsed::Complete;
}

}  // namespace

void encode_command(const Args& args, std::string& out) {
    std::vector<ArgumentReference> none;
    // No argument reaches the largest size_t, so all of them are copied into `out` and `none`
    // stays empty.
    encode_command(args, out, static_cast<std::size_t>(-1), none);
}

void encode_command(const Args& args, std::string& out, std::size_t min_referenced,
                    std::vector<ArgumentReference>& referenced) {
    // Sized once, then written in place: a command is a few dozen short pieces, and appending them
    // one by one costs more than the bytes themselves.
    std::size_t size = number_size(args.size());
    // This sum must match what the loop below writes, byte for byte, since that loop does no
    // bounds check. GET with the key "k" takes 4 + (4 + 3 + 2) + (4 + 1 + 2) = 20 bytes. An
    // argument left out for reference still counts its length line and closing line break.
    for (auto arg : args) size += number_size(arg.size()) + (arg.size() < min_referenced ? arg.size() : 0) + 2;
    // Commands already in `out` are kept and this one is appended, so several can be gathered for
    // one send.
    const std::size_t start = out.size();
    out.resize(start + size);
    char* const base = &out[0];
    char* at = write_number(base + start, '*', args.size());
    for (auto arg : args) {
        at = write_number(at, '$', arg.size());
        if (arg.size() < min_referenced) {
            // An empty argument may have a null data(), which memcpy must not be given even for
            // zero bytes.
            if (!arg.empty()) std::memcpy(at, arg.data(), arg.size());
            at += arg.size();
        } else {
            // The offset counts from the start of `out`, which lacks the referenced bytes. With a
            // threshold of 4 and an empty `out`, SET k hello records offset 24: "hello" belongs
            // there, before the line break that is written next.
            referenced.push_back({static_cast<std::size_t>(at - base), arg});
        }
        *at++ = '\r';
        *at++ = '\n';
    }
}

ParsedReply parse_reply(std::string_view bytes, Reply& reply) {
    // Clears what an earlier parse left. Unless the state is Complete, `reply` may be partly
    // filled and must not be used.
    reply = Reply{};
    std::size_t at = 0;
    ParsedReply parsed;
    parsed.state = parse_at(bytes, at, reply, 0);
    if (parsed.state == Parsed::Complete) parsed.size = at;
    return parsed;
}

BulkHeader parse_bulk_header(std::string_view bytes) {
    // "$" and at most 20 digits: a longer line is no length this parser takes.
    constexpr std::size_t kLongestHeader = 1 + 20 + 2;
    BulkHeader header;
    if (bytes.empty()) return header;
    if (bytes[0] != '$') {
        header.state = BulkHeader::State::Other;
        return header;
    }
    // Only the first 23 bytes are searched, so a long line cannot make the search slow. In
    // "$5\r\nhello" the line break is at 2, which makes the header 4 bytes long.
    const std::size_t end = bytes.substr(0, kLongestHeader).find("\r\n");
    if (end == std::string_view::npos) {
        if (bytes.size() >= kLongestHeader) header.state = BulkHeader::State::Other;
        return header;
    }
    std::size_t length = 0;
    auto [last, ec] = std::from_chars(bytes.data() + 1, bytes.data() + end, length);
    // The unsigned length takes no minus sign, so nil fails here, and `end == 1` is a "$" with no
    // digits. Other leaves the value to the general parser.
    if (end == 1 || ec != std::errc() || last != bytes.data() + end) {
        header.state = BulkHeader::State::Other;  // nil ("$-1") or not a length
        return header;
    }
    header.state = BulkHeader::State::Bulk;
    header.length = length;
    header.header_size = end + 2;
    return header;
}

void throw_if_error(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ERROR) throw ReplyError(std::string(text_of(reply)));
}

std::optional<std::string> to_optional_string(const redisReply& reply) {
    // Only nil gives nullopt; an empty bulk string gives an empty string, so a missing value and
    // an empty one stay distinct.
    if (reply.type == REDIS_REPLY_NIL) return std::nullopt;
    if (reply.type != REDIS_REPLY_STRING) throw_unexpected(reply, "bulk string or nil");
    return std::string(reply.str, reply.len);
}

long long to_integer(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_INTEGER) throw_unexpected(reply, "integer");
    return reply.integer;
}

bool to_ok_or_nil(const redisReply& reply) {
    // Nil is an answer here and no failure: a conditional SET replies with it when its condition
    // did not hold.
    if (reply.type == REDIS_REPLY_NIL) return false;
    expect_status(reply, "OK");
    return true;
}

void expect_status(const redisReply& reply, std::string_view status) {
    if (reply.type != REDIS_REPLY_STATUS) throw_unexpected(reply, "status");
    expect_status_text(text_of(reply), status);
}

void expect_status(const Reply& reply, std::string_view status) {
    if (reply.type == Reply::Type::Error) throw ReplyError(reply.text);
    if (reply.type != Reply::Type::Status)
        throw Error(std::string("Unexpected reply of type ") + type_name(reply.type) + ", expected status");
    expect_status_text(reply.text, status);
}

// Copies the whole tree, recursing through arrays, so the result does not depend on the life of
// `reply`. Error replies become values of type Error and are not raised, also inside an array.
Reply to_reply(const redisReply& reply) {
    Reply value;
    switch (reply.type) {
        case REDIS_REPLY_NIL: value.type = Reply::Type::Nil; break;
        case REDIS_REPLY_INTEGER:
            value.type = Reply::Type::Integer;
            value.integer = reply.integer;
            break;
        case REDIS_REPLY_STRING: value.type = Reply::Type::String; break;
        case REDIS_REPLY_STATUS: value.type = Reply::Type::Status; break;
        case REDIS_REPLY_ERROR: value.type = Reply::Type::Error; break;
        case REDIS_REPLY_ARRAY:
            value.type = Reply::Type::Array;
            value.elements.reserve(reply.elements);
            for (std::size_t i = 0; i < reply.elements; ++i) value.elements.push_back(to_reply(*reply.element[i]));
            break;
        default: throw_unexpected(reply, "a RESP2 reply");
    }
    if (reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS || reply.type == REDIS_REPLY_ERROR)
        value.text.assign(reply.str, reply.len);
    return value;
}

std::optional<Redirection> parse_redirection(std::string_view text) {
    Redirection redirection{};
    if (starts_with(text, "MOVED ")) {
        redirection.kind = Redirection::Kind::Moved;
        text.remove_prefix(6);
    } else if (starts_with(text, "ASK ")) {
        redirection.kind = Redirection::Kind::Ask;
        text.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto slot = parse_int(text.substr(0, blank));
    auto address = text.substr(blank + 1);
    auto colon = address.rfind(':');  // the last one: an IPv6 host has colons of its own
    // The checks come before any field is filled. "MOVED 3999 node:6381" passes with slot 3999,
    // host "node" and port 6381; a slot of 16384 or an address without a colon is no redirection.
    // An empty host, as in ":6381", is passed on as it is.
    if (!slot || *slot < 0 || *slot > 16383 || colon == std::string_view::npos) return std::nullopt;
    auto port = parse_int(address.substr(colon + 1));
    if (!port || *port <= 0 || *port > 65535) return std::nullopt;
    redirection.slot = *slot;
    redirection.host = std::string(address.substr(0, colon));
    redirection.port = *port;
    return redirection;
}

// These errors name no other node, unlike a redirection, so all that is left is to try again
// later.
bool is_transient_cluster_error(std::string_view text) {
    return starts_with(text, "TRYAGAIN") || starts_with(text, "CLUSTERDOWN");
}

// A text that starts with "MOVED " but does not parse is not counted as a refusal, since it names
// no node to go to.
bool is_cluster_refusal(std::string_view text) { return parse_redirection(text) || is_transient_cluster_error(text); }

std::vector<SlotRange> parse_cluster_slots(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ARRAY) throw_unexpected(reply, "array");
    std::vector<SlotRange> ranges;
    for (std::size_t i = 0; i < reply.elements; ++i) {
        // The element count is tested before any element is looked at, and each type before its
        // value is read; reordering the condition could read past the row.
        const redisReply& row = *reply.element[i];
        // start, end, master [ip, port, id, ...], replicas...
        if (row.type != REDIS_REPLY_ARRAY || row.elements < 3 || row.element[0]->type != REDIS_REPLY_INTEGER ||
            row.element[1]->type != REDIS_REPLY_INTEGER || row.element[2]->type != REDIS_REPLY_ARRAY ||
            row.element[2]->elements < 2 || row.element[2]->element[0]->type != REDIS_REPLY_STRING ||
            row.element[2]->element[1]->type != REDIS_REPLY_INTEGER)
            throw Error("Malformed CLUSTER SLOTS reply");
        const redisReply& master = *row.element[2];
        SlotRange range{static_cast<int>(row.element[0]->integer), static_cast<int>(row.element[1]->integer),
                        std::string(text_of(*master.element[0])), static_cast<int>(master.element[1]->integer)};
        // Both ends belong to the range, so a single slot has first equal to last.
        if (range.first < 0 || range.last > 16383 || range.first > range.last)
            throw Error("Malformed CLUSTER SLOTS reply");
        // A "?" gives no host to connect to, so the range is left out and its slots have no owner
        // in the result.
        if (range.host != "?") ranges.push_back(std::move(range));
    }
    return ranges;
}

PubSubPush parse_pubsub_push(std::string_view bytes) {
    PubSubPush push;
    if (bytes.empty()) return push;
    if (bytes[0] != '*') {
        // A lone value: an error reply (an ACL refusing SUBSCRIBE) or something only taken.
        Reply reply;
        const ParsedReply parsed = parse_reply(bytes, reply);
        push.state = parsed.state;
        push.size = parsed.size;
        if (parsed.state == Parsed::Complete && reply.type == Reply::Type::Error) {
            push.kind = PubSubPush::Kind::Error;
            // Skips the type byte and takes the text from `bytes`, because `reply` ends with this
            // block.
            push.text = bytes.substr(1, reply.text.size());
        }
        return push;
    }
    // An array: each element in place, the bulk strings of the first three kept as views.
    std::size_t at = 0;
    const std::size_t count_end = bytes.find("\r\n", 1);
    if (count_end == std::string_view::npos) {
        // A count line is short, so more than 64 bytes without a line break cannot be one.
        push.state = bytes.size() > 64 ? Parsed::Malformed : Parsed::Incomplete;
        return push;
    }
    long long count = 0;
    const auto [count_stop, count_error] = std::from_chars(bytes.data() + 1, bytes.data() + count_end, count);
    if (count_error != std::errc() || count_stop != bytes.data() + count_end || count < 0) {
        push.state = Parsed::Malformed;
        return push;
    }
    at = count_end + 2;
    // Indexed by `i`, which stays below 3 here: later elements get a header of state Other and so
    // never reach the branch that stores them.
    std::string_view bulks[3];
    bool is_bulk[3] = {false, false, false};
    for (long long i = 0; i < count; ++i) {
        if (at >= bytes.size()) return push;  // Incomplete
        const BulkHeader header = i < 3 ? parse_bulk_header(bytes.substr(at)) : BulkHeader{BulkHeader::State::Other};
        if (header.state == BulkHeader::State::Incomplete) return push;
        if (header.state == BulkHeader::State::Bulk) {
            const std::size_t start = at + header.header_size;
            const std::size_t left = bytes.size() - start;
            // The first test keeps the subtraction in the second from wrapping round: with 3 bytes
            // left and a length of 5 it stops there.
            if (header.length > left || left - header.length < 2) return push;  // Incomplete
            if (bytes.compare(start + header.length, 2, "\r\n") != 0) {
                push.state = Parsed::Malformed;
                return push;
            }
            bulks[i] = bytes.substr(start, header.length);
            is_bulk[i] = true;
            at = start + header.length + 2;
            continue;
        }
        // Anything else, nil included, as a plain value.
        Reply element;
        // Takes the subscription count in a confirmation, for example. The value is parsed only to
        // find its size, which moves `at` to the next element.
        const ParsedReply parsed = parse_reply(bytes.substr(at), element);
        if (parsed.state != Parsed::Complete) {
            push.state = parsed.state;
            return push;
        }
        at += parsed.size;
    }
    push.state = Parsed::Complete;
    push.size = at;
    if (count >= 1 && is_bulk[0] && bulks[0] == "message") {
        // A message is exactly the word, the channel and the payload, all bulk strings; any other
        // shape under that name is a broken stream.
        if (count != 3 || !is_bulk[1] || !is_bulk[2]) {
            push.state = Parsed::Malformed;
            return push;
        }
        push.kind = PubSubPush::Kind::Message;
        push.channel = bulks[1];
        push.text = bulks[2];
    } else if (count == 3 && is_bulk[0] && bulks[0] == "subscribe" && is_bulk[1]) {
        // The third element, the count of subscriptions, is not examined.
        push.kind = PubSubPush::Kind::Subscribed;
        push.channel = bulks[1];
    }
    // Other complete arrays, such as an unsubscribe confirmation, keep the default kind but carry
    // their size, so a caller can step over them.
    return push;
}

}  // namespace zorv::redis::detail
