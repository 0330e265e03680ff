#pragma once
// The commands that both `Redis` (one server) and `RedisCluster` offer, written once: a class
// template can use either client through the same member functions.
//
// Threading: every member function may be called from many threads at once. Each command borrows
// a connection from a pool (waiting at most the pool's wait time-out) and returns it afterwards;
// a connection is never used by two threads at the same time. Time: one server gives each wait (a
// reply, a send's progress) the socket time-out; a cluster gives each call as a whole the socket
// time-out (see "redis/RedisCluster.h").
// Errors: every failure is raised as `Error` or a subclass (see "redis/Errors.h").
// Sending twice: a pooled connection is reused without asking whether the server still holds it.
// Reads (GET, GETRANGE, MGET, STRLEN, EXISTS, PTTL, TTL: safe to run twice) go again on a new
// connection when the one they went on turns out closed. Every other command (every write, since
// one run again could overwrite a newer write of another client), a pipeline holding one, and
// every transaction (atomic, publish_all) goes once, on a connection checked to be open just
// before (one poll): a connection closed while it sat idle costs no failure, and an `IoError`
// whose maybe_sent() is true leaves it unknown whether the server ran it.
// Keys and values are binary-safe (they may contain zero bytes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redis/Command.h"
#include "redis/Reply.h"
#include "redis/Script.h"
#include "redis/Subscriber.h"
#include "redis/Transaction.h"

namespace zorv::redis {

namespace detail {
class Executor;
}

// How often this thread sent commands to a server and then waited for their replies: once per
// command, pipeline or transaction, on a cluster once per node a pipeline reached. For benchmarks
// and tests that count what an operation costs.
std::uint64_t round_trips_on_this_thread();

class CommandClient {
public:
    CommandClient(const CommandClient&) = delete;
    CommandClient& operator=(const CommandClient&) = delete;

    // GET: the value, or nothing when the key does not exist.
    std::optional<std::string> get(std::string_view key);
    // GET into the caller's memory: the value's length, or nothing when the key does not exist.
    // The value is written to `destination` only when it fits in `capacity` bytes; then it is
    // received there straight from the socket, with no copy held by the client. A longer value is
    // received in small pieces and dropped: whatever the server holds, a read costs no memory
    // beyond its target.
    std::optional<std::size_t> get_into(std::string_view key, char* destination, std::size_t capacity);
    // SET key value [PX ttl] [NX]: PX only for a non-zero ttl, NX when only_if_absent.
    // Returns whether the value was set (false only when NX found the key).
    bool set(std::string_view key, std::string_view value, std::chrono::milliseconds ttl, bool only_if_absent);
    // MSET of every pair; nothing is sent for no pairs. On a cluster all keys must hash to one
    // slot, otherwise `Error` is raised before anything is sent.
    void mset(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);
    // STRLEN: the length of the key's value, 0 when the key does not exist.
    long long strlen(std::string_view key);
    // DEL / EXISTS of one key: the number of keys removed / found.
    long long del(std::string_view key);
    long long exists(std::string_view key);
    // EXPIRE / PEXPIRE: whether the key existed and got the time to live.
    bool expire(std::string_view key, std::chrono::seconds ttl);
    bool pexpire(std::string_view key, std::chrono::milliseconds ttl);
    // Commands whose key is their first argument, sent together (one round trip; on a cluster one
    // per node). Their replies in order, error replies as values (not raised); a command that a
    // cluster redirected is sent again on its own, and an error it then meets is raised.
    std::vector<Reply> pipeline(const std::vector<Command>& commands);
    // Memory a value is received into: where, and how many bytes fit.
    using Span = std::pair<char*, std::size_t>;
    // Bytes of values received into place that are awaited at once at most (beyond the first two
    // values): the server never holds many large values in its output buffer.
    static constexpr std::size_t kAwaitedBytes = 4 * 1024 * 1024;
    // GET of every key on one connection per node, each value received straight into its target
    // when it fits, dropped when longer (as get_into): for each key the value's length, or nothing
    // when the key does not exist. The GETs go out as replies come in, kAwaitedBytes of them
    // awaited at once: one round trip per node, without the server holding every value in its
    // output buffer at once.
    std::vector<std::optional<std::size_t>> get_each_into(const std::vector<std::string_view>& keys,
                                                          const std::vector<Span>& targets);
    // Where the values of read_each_into go, chosen from the replies of the commands before them:
    // one target per read, or nothing when the values are not wanted. It may raise. On one server
    // it runs while the exchange holds a pooled connection: it must not use this client (with
    // every connection held it would wait for itself), nor block on anything that does.
    using Placement = std::function<std::optional<std::vector<Span>>(const std::vector<Reply>& replies)>;
    // `commands` (their key first), then `reads` (each a GET or GETRANGE of one key) whose values
    // are received straight into the targets that place(replies of `commands`) gives, as
    // get_each_into receives them (a value longer than its target is dropped, its length given):
    // for each read the value's length, or nothing for no key. When place gives nothing, no value
    // is kept (the replies of reads already sent are received and dropped) and nothing is
    // returned; an exception it raises passes on after the same.
    // place is called once per attempt of the exchange, once the replies of `commands` are in (also
    // when there are no reads). A pooled connection that the server closed makes an exchange of
    // reads only (see above) run again on a new one, and place is called again
    // with that attempt's replies:
    // from then on only the targets of the last call are written, and the lengths returned are
    // theirs; the targets of an earlier call are never written again.
    // One server: one round trip, the first `window` reads (at least one, else `Error` is raised
    // before anything is sent) going out with the commands (the caller bounds the bytes they
    // bring), the others as replies come in, as get_each_into sends them; a command or read that a
    // redirection or a busy cluster refused raises `ReplyError` with the server's text. A cluster:
    // the commands, then the reads (one round trip per node each), since place needs the replies
    // of every node; refused ones are sent again on their own, the commands' before place is
    // called. So a call holds at most its targets and kAwaitedBytes in flight, whatever the
    // server holds.
    std::optional<std::vector<std::optional<std::size_t>>> read_each_into(const std::vector<Command>& commands,
                                                                         const std::vector<Command>& reads,
                                                                         std::size_t window,
                                                                         const Placement& place);
    // MULTI, `commands` (each given as its arguments; its key, if any, is the first argument after
    // the name), EXEC, written together on one connection: one round trip, and every command runs
    // or none does. On a cluster the connection goes to the node that serves `routing_key`, and
    // every key must be of its slot; when that node redirects or is busy, the whole transaction
    // goes to the node named (ASKING first for ASK), or again after a short back-off, as a single
    // command would: its commands always run together on the node that holds the slot. A command
    // refused while queueing (out of memory, read-only, a redirection or a busy cluster beyond the
    // limits of following them, ...) raises `ReplyError` with the server's text and none ran.
    // Returns EXEC's replies, one per command.
    [[gnu::hot]] std::vector<Reply> atomic(std::string_view routing_key, const Commands& commands);
    // PUBLISH: the number of subscribers that received the message. On a cluster the channel is
    // no key: the publication goes to any live node (see "redis/RedisCluster.h"), and the cluster
    // delivers it to the subscribers of every node.
    long long publish(std::string_view channel, std::string_view message);
    // PUBLISH of every (channel, message) between MULTI and EXEC, written together: one round trip,
    // every message published or none. Nothing is sent for no messages. Goes where publish() goes.
    // Returns for each message the number of subscribers that received it.
    std::vector<long long> publish_all(const std::vector<std::pair<std::string_view, std::string_view>>& messages);
    // EVAL script with its keys and arguments; the script must return an integer. On a cluster
    // the command goes to the node of the first key (any node when there are no keys).
    long long eval_integer(std::string_view script, const std::vector<std::string_view>& keys,
                           const std::vector<std::string_view>& args);
    // As eval_integer, for a script that returns anything: its reply as a plain value (an error
    // reply raises `ReplyError`).
    Reply eval(std::string_view script, const std::vector<std::string_view>& keys,
               const std::vector<std::string_view>& args);
    // EVALSHA of `script` with the one key `key` and `args`; the script must return an integer. A
    // server that does not hold the script yet answers NOSCRIPT, having run nothing: then EVAL
    // with the script's text goes instead (which leaves the script held there), once. Like every
    // write it is never sent twice otherwise (see "Sending twice"). On a cluster it goes to the
    // node of `key`, redirections followed as for a single command.
    long long script_integer(const Script& script, std::string_view key, const Command& args);

    // A subscriber on a new connection of its own, with this client's connection options: to the
    // configured node, or, on a cluster when that node cannot be reached, to the first other node
    // of the slot map that can. Raises the last connection failure when none can. Every consume
    // waits at most `consume_timeout` when given, else the options' socket time-out: how long a
    // consume waits for a message need not be how long a command waits for its reply.
    Subscriber subscriber(std::optional<std::chrono::milliseconds> consume_timeout = std::nullopt);
    // The server ("host:port") that a command of `key` goes to now, as far as the client knows
    // without asking one: one server its own; a cluster the node that serves the key's slot in
    // the slot map it holds (the configured node before it has loaded one). Sends nothing.
    std::string server_of(std::string_view key) const;
    // A transaction (MULTI already sent) on a new connection of its own. One server: hash_tag is
    // not used. Cluster: the connection goes to the node that serves the slot of hash_tag, so
    // every key of the transaction must carry it as its {tag}.
    Transaction transaction(std::string_view hash_tag);

protected:
    explicit CommandClient(std::unique_ptr<detail::Executor> executor);
    ~CommandClient();

private:
    // atomic() of commands whose keys are all of `slot`; -1: commands without keys.
    [[gnu::hot]] std::vector<Reply> atomic_in_slot(int slot, const Commands& commands);

    std::unique_ptr<detail::Executor> m_executor;
};

}  // namespace zorv::redis
