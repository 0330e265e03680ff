#pragma once
// RESP2 protocol handling that does no I/O: encoding commands, turning hiredis reply objects into
// our values and errors, and reading the cluster's redirections, slot table and publish/subscribe
// pushes. hiredis's reader does the parsing of bytes into reply objects, except for a
// transaction's replies, which parse_reply reads straight into plain values.

#include <hiredis/hiredis.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/Command.h"
#include "redis/Reply.h"

namespace zorv::redis::detail {

using Args = Command;

struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Appends one command as a RESP array of bulk strings (binary-safe).
void encode_command(const Args& args, std::string& out);

// An argument left out of the encoded bytes: its bytes belong at `offset` of them.
struct ArgumentReference {
    std::size_t offset;
    std::string_view bytes;
};
// As encode_command, except that an argument of at least `min_referenced` bytes is not copied:
// it is recorded in `referenced` (in order), to be sent from the caller's memory.
[[gnu::hot]] void encode_command(const Args& args, std::string& out, std::size_t min_referenced,
                                 std::vector<ArgumentReference>& referenced);

// Where a bulk-string reply goes instead of into a reply object: the caller's memory.
struct BulkTarget {
    char* destination = nullptr;
    std::size_t capacity = 0;
    // Set once a bulk string was received for it: its length. Its bytes went to `destination` only
    // when it is at most `capacity`; a longer one was read and dropped.
    std::optional<std::size_t> length;

    // A target that takes a bulk string of any length and keeps none of it: for replies that are
    // no longer wanted, read so the connection stays in step without holding them.
    static BulkTarget dropping() { return {nullptr, kDropped, std::nullopt}; }
    bool drops() const { return destination == nullptr && capacity == kDropped; }

private:
    static constexpr std::size_t kDropped = static_cast<std::size_t>(-1);
};

// The targets of a pipeline's later replies, chosen once its first replies are read: given those
// replies (which it may replace), one target for each later command, or nullptr when their
// replies are not wanted. See Connection::pipeline.
using Placement = std::function<BulkTarget*(std::vector<ReplyPtr>& first)>;

// The start of a reply as far as received: a bulk string's "$<length>\r\n" (length and header
// size), not yet a whole line (Incomplete), or anything else, nil and malformed lines included
// (Other: left to hiredis's reader).
struct BulkHeader {
    enum class State { Incomplete, Bulk, Other };
    State state = State::Incomplete;
    std::size_t length = 0;
    std::size_t header_size = 0;
};
BulkHeader parse_bulk_header(std::string_view bytes);

// The first reply in `bytes` as a plain value. Complete: `reply` holds it and `size` is its length
// in bytes; Incomplete: more bytes are needed; Malformed: not RESP2 (or nested deeper than
// kMaxReplyDepth), the stream cannot be read further.
struct ParsedReply {
    enum class State { Complete, Incomplete, Malformed };
    State state = State::Incomplete;
    std::size_t size = 0;
};
constexpr int kMaxReplyDepth = 32;
[[gnu::hot]] ParsedReply parse_reply(std::string_view bytes, Reply& reply);

// Raises `ReplyError` with the server's text when `reply` is an error reply.
void throw_if_error(const redisReply& reply);

// Conversions of a reply of the expected type; an error reply raises `ReplyError`, any other
// unexpected type raises `Error`.
std::optional<std::string> to_optional_string(const redisReply& reply);  // bulk string or nil
long long to_integer(const redisReply& reply);
bool to_ok_or_nil(const redisReply& reply);  // +OK -> true, nil -> false (SET ... NX)
void expect_status(const redisReply& reply, std::string_view status);
void expect_status(const Reply& reply, std::string_view status);

// The whole reply as a plain value; error replies become values of type Error, not exceptions.
Reply to_reply(const redisReply& reply);

// "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>". An empty host (the server does not
// know its own address) stays empty: the caller substitutes the host of the node that answered.
struct Redirection {
    enum class Kind { Moved, Ask };
    Kind kind;
    int slot;
    std::string host;
    int port;
};
std::optional<Redirection> parse_redirection(std::string_view error_text);

// TRYAGAIN and CLUSTERDOWN: the cluster is busy or changing; the same command may succeed soon.
bool is_transient_cluster_error(std::string_view error_text);
// A redirection or a busy cluster: the command did not run, and may run on the node named or later.
bool is_cluster_refusal(std::string_view error_text);

// One row of CLUSTER SLOTS: a slot range and the address of its master. An empty host stays
// empty (the caller substitutes the host of the node asked); rows whose master announces "?"
// (an unknown endpoint) are left out.
struct SlotRange {
    int first;
    int last;
    std::string host;
    int port;
};
std::vector<SlotRange> parse_cluster_slots(const redisReply& reply);

// The first reply of a subscribed connection at the start of `bytes`, read in place (nothing is
// copied or allocated): a message, with its channel and payload as views of `bytes`; a subscribe
// confirmation, with its channel; an error reply, with its text; or anything else the subscriber
// only takes (other confirmations, pong). Complete: `size` bytes make it; Incomplete: more are needed; Malformed: not RESP2 (or a
// "message" push of another shape), the stream cannot be read further.
struct PubSubPush {
    enum class Kind { Message, Subscribed, Error, Other };
    ParsedReply::State state = ParsedReply::State::Incomplete;
    Kind kind = Kind::Other;
    std::size_t size = 0;
    std::string_view channel;  // Message, Subscribed
    std::string_view text;     // Message: the payload; Error: the server's text
};
[[gnu::hot]] PubSubPush parse_pubsub_push(std::string_view bytes);

}  // namespace zorv::redis::detail
