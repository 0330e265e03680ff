#include "redis/CommandClient.h"

#include <cstring>
#include <exception>

#include "Connection.h"
#include "Executor.h"
#include "KeySlot.h"
#include "redis/Errors.h"

namespace zorv::redis {

using detail::Args;
using detail::KeyPositions;

CommandClient::CommandClient(std::unique_ptr<detail::Executor> executor) : m_executor(std::move(executor)) {}

CommandClient::~CommandClient() = default;

namespace {

// One command as a client call of its own.
detail::ReplyPtr call(detail::Executor& executor, const Args& args, KeyPositions keys) {
    return executor.execute(args, keys, executor.call_deadline());
}

}  // namespace

std::optional<std::string> CommandClient::get(std::string_view key) {
    return detail::to_optional_string(*call(*m_executor, {"GET", key}, KeyPositions{}));
}

namespace {

// The result of a GET read into `bulk`: its length when received there (nullptr), else the reply's
// (a string that fits copied there, as the reader may have begun it before the target applied),
// nothing for nil. Any other reply raises.
std::optional<std::size_t> got_into(const detail::ReplyPtr& reply, const detail::BulkTarget& bulk) {
    if (!reply) return bulk.length;
    if (reply->type == REDIS_REPLY_NIL) return std::nullopt;
    if (reply->type != REDIS_REPLY_STRING) (void)detail::to_optional_string(*reply);  // raises the type error
    if (reply->len <= bulk.capacity && reply->len > 0) std::memcpy(bulk.destination, reply->str, reply->len);
    return reply->len;
}

}  // namespace

std::optional<std::size_t> CommandClient::get_into(std::string_view key, char* destination, std::size_t capacity) {
    detail::BulkTarget bulk{destination, capacity, std::nullopt};
    return got_into(m_executor->execute({"GET", key}, KeyPositions{}, bulk, m_executor->call_deadline()), bulk);
}

bool CommandClient::set(std::string_view key, std::string_view value, std::chrono::milliseconds ttl,
                        bool only_if_absent) {
    const std::string ttl_text = std::to_string(ttl.count());
    Args args{"SET", key, value};
    if (ttl.count() != 0) {
        args.push_back("PX");
        args.push_back(ttl_text);
    }
    if (only_if_absent) args.push_back("NX");
    return detail::to_ok_or_nil(*call(*m_executor, args, KeyPositions{}));
}

void CommandClient::mset(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
    if (pairs.empty()) return;
    Args args;
    args.reserve(1 + 2 * pairs.size());
    args.push_back("MSET");
    for (const auto& [key, value] : pairs) {
        args.push_back(key);
        args.push_back(value);
    }
    detail::expect_status(*call(*m_executor, args, KeyPositions{1, pairs.size(), 2}), "OK");
}

long long CommandClient::strlen(std::string_view key) {
    return detail::to_integer(*call(*m_executor, {"STRLEN", key}, KeyPositions{}));
}

long long CommandClient::del(std::string_view key) {
    return detail::to_integer(*call(*m_executor, {"DEL", key}, KeyPositions{}));
}

long long CommandClient::exists(std::string_view key) {
    return detail::to_integer(*call(*m_executor, {"EXISTS", key}, KeyPositions{}));
}

bool CommandClient::expire(std::string_view key, std::chrono::seconds ttl) {
    return detail::to_integer(*call(*m_executor, {"EXPIRE", key, std::to_string(ttl.count())}, KeyPositions{})) == 1;
}

bool CommandClient::pexpire(std::string_view key, std::chrono::milliseconds ttl) {
    return detail::to_integer(*call(*m_executor, {"PEXPIRE", key, std::to_string(ttl.count())}, KeyPositions{})) ==
           1;
}

namespace {

// A redirection or a busy cluster: the command did not run and may be sent again as a plain command.
bool may_run_again(const redisReply& reply) {
    return reply.type == REDIS_REPLY_ERROR && detail::is_cluster_refusal(std::string_view(reply.str, reply.len));
}

// The key slot of each single-key command (its key the first argument); -1 each on one server.
std::vector<int> slots_of(const detail::Executor& executor, const std::vector<Args>& commands) {
    std::vector<int> slots(commands.size(), -1);
    if (executor.routes_by_slot())
        for (std::size_t i = 0; i < commands.size(); ++i) slots[i] = detail::key_slot(commands[i][1]);
    return slots;
}

// The commands from..to-1 that a redirection or a busy cluster refused, sent again on their own
// within the pipeline's deadline;
// with `targets` (of the commands from `from` on) their replies are read into them.
void run_refused_again(detail::Executor& executor, const std::vector<Args>& commands,
                       std::vector<detail::ReplyPtr>& replies, std::size_t from, std::size_t to,
                       const detail::Deadline& deadline, detail::BulkTarget* targets = nullptr) {
    for (std::size_t i = from; i < to; ++i) {
        if (!replies[i] || !may_run_again(*replies[i])) continue;
        replies[i] = targets ? executor.execute(commands[i], KeyPositions{}, targets[i - from], deadline)
                             : executor.execute(commands[i], KeyPositions{}, deadline);
    }
}

// Single-key commands (the key is the first argument) sent together; a command that a redirection
// or a busy cluster refused is sent again on its own. Error replies are returned. With `targets`
// (one per command), replies are read into them as Executor::execute_pipeline reads them.
std::vector<detail::ReplyPtr> each_command(detail::Executor& executor, const std::vector<Args>& commands,
                                           detail::BulkTarget* targets = nullptr) {
    const detail::Deadline deadline = executor.call_deadline();
    std::vector<detail::ReplyPtr> replies =
        executor.execute_pipeline(commands, slots_of(executor, commands), targets, deadline);
    run_refused_again(executor, commands, replies, 0, commands.size(), deadline, targets);
    return replies;
}

}  // namespace

std::vector<Reply> CommandClient::pipeline(const std::vector<Command>& commands) {
    std::vector<Reply> results;
    results.reserve(commands.size());
    for (const detail::ReplyPtr& reply : each_command(*m_executor, commands)) results.push_back(detail::to_reply(*reply));
    return results;
}

std::vector<std::optional<std::size_t>> CommandClient::get_each_into(const std::vector<std::string_view>& keys,
                                                                     const std::vector<Span>& targets) {
    if (keys.size() != targets.size()) throw Error("get_each_into: one target per key is needed");
    std::vector<Args> commands;
    std::vector<detail::BulkTarget> bulks;
    commands.reserve(keys.size());
    bulks.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        commands.push_back({"GET", keys[i]});
        bulks.push_back({targets[i].first, targets[i].second, std::nullopt});
    }
    const std::vector<detail::ReplyPtr> replies = each_command(*m_executor, commands, bulks.data());
    std::vector<std::optional<std::size_t>> lengths(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) lengths[i] = got_into(replies[i], bulks[i]);
    return lengths;
}

std::optional<std::vector<std::optional<std::size_t>>> CommandClient::read_each_into(
    const std::vector<Command>& commands, const std::vector<Command>& reads, std::size_t window,
    const Placement& place) {
    if (window == 0 && !reads.empty()) throw Error("read_each_into: a window of at least one read is needed");
    std::vector<Args> all;
    all.reserve(commands.size() + reads.size());
    all.insert(all.end(), commands.begin(), commands.end());
    all.insert(all.end(), reads.begin(), reads.end());
    const std::size_t first = commands.size();
    // A cluster places between its exchanges, holding no connection, and sends refused commands
    // again there. One server places while the exchange holds its connection, and a refusal has
    // nowhere else to go: it is raised as the server gave it.
    const bool runs_refused_again = m_executor->routes_by_slot();
    const detail::Deadline deadline = m_executor->call_deadline();
    std::vector<detail::BulkTarget> bulks;  // of the last placement: its attempt's replies go there only
    bool placed = false;
    const detail::Placement placement = [&](std::vector<detail::ReplyPtr>& replies) -> detail::BulkTarget* {
        bulks.clear();
        placed = false;
        if (runs_refused_again) run_refused_again(*m_executor, all, replies, 0, first, deadline);
        std::vector<Reply> values;
        values.reserve(first);
        for (const detail::ReplyPtr& reply : replies) {
            if (!runs_refused_again && may_run_again(*reply)) detail::throw_if_error(*reply);
            values.push_back(detail::to_reply(*reply));
        }
        const std::optional<std::vector<Span>> spans = place(values);
        if (!spans) return nullptr;
        if (spans->size() != reads.size()) throw Error("read_each_into: one target per read is needed");
        bulks.reserve(spans->size());
        for (const Span& span : *spans) bulks.push_back({span.first, span.second, std::nullopt});
        placed = true;
        return bulks.data();
    };
    std::vector<detail::ReplyPtr> replies =
        m_executor->execute_pipeline(all, slots_of(*m_executor, all), first, window, placement, deadline);
    if (!placed) return std::nullopt;
    if (runs_refused_again) run_refused_again(*m_executor, all, replies, first, all.size(), deadline, bulks.data());
    std::vector<std::optional<std::size_t>> lengths(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) lengths[i] = got_into(replies[first + i], bulks[i]);
    return lengths;
}

std::vector<Reply> CommandClient::atomic(std::string_view routing_key, const Commands& commands) {
    return atomic_in_slot(m_executor->routes_by_slot() ? detail::key_slot(routing_key) : -1, commands);
}

std::vector<Reply> CommandClient::atomic_in_slot(int slot, const Commands& commands) {
    // The replies: MULTI's, one per command (replies[1 .. count]), then EXEC's. A refusal left in
    // them (one server, or a cluster that gave up following it) is raised: nothing ran.
    const std::size_t count = commands.size();
    std::vector<Reply> replies = m_executor->execute_transaction(commands, slot, m_executor->call_deadline());
    detail::expect_status(replies.front(), "OK");
    for (std::size_t i = 1; i + 1 < replies.size(); ++i) detail::expect_status(replies[i], "QUEUED");
    Reply& exec = replies.back();
    if (exec.type == Reply::Type::Error) throw ReplyError(exec.text);
    if (exec.type != Reply::Type::Array || exec.elements.size() != count)
        throw Error("Redis transaction: EXEC did not return one reply per command");
    return std::move(exec.elements);
}

long long CommandClient::publish(std::string_view channel, std::string_view message) {
    return detail::to_integer(*call(*m_executor, {"PUBLISH", channel, message}, detail::kNoKeys));
}

std::vector<long long> CommandClient::publish_all(
    const std::vector<std::pair<std::string_view, std::string_view>>& messages) {
    if (messages.empty()) return {};
    Commands commands;
    commands.reserve(messages.size());
    for (const auto& [channel, message] : messages) commands.push_back({"PUBLISH", channel, message});
    std::vector<long long> receivers;
    receivers.reserve(messages.size());
    for (const Reply& reply : atomic_in_slot(-1, commands)) {
        if (reply.type == Reply::Type::Error) throw ReplyError(reply.text);
        if (reply.type != Reply::Type::Integer) throw Error("Redis PUBLISH: the reply is not an integer");
        receivers.push_back(reply.integer);
    }
    return receivers;
}

long long CommandClient::eval_integer(std::string_view script, const std::vector<std::string_view>& keys,
                                      const std::vector<std::string_view>& args) {
    const std::string key_count = std::to_string(keys.size());
    Args command{"EVAL", script, key_count};
    command.insert(command.end(), keys.begin(), keys.end());
    command.insert(command.end(), args.begin(), args.end());
    // Route by the first key only: the server itself rejects keys of other slots (CROSSSLOT).
    return detail::to_integer(*call(*m_executor, command, KeyPositions{3, keys.empty() ? 0u : 1u, 1}));
}

Reply CommandClient::eval(std::string_view script, const std::vector<std::string_view>& keys,
                          const std::vector<std::string_view>& args) {
    const std::string key_count = std::to_string(keys.size());
    Args command{"EVAL", script, key_count};
    command.insert(command.end(), keys.begin(), keys.end());
    command.insert(command.end(), args.begin(), args.end());
    const detail::ReplyPtr reply = call(*m_executor, command, KeyPositions{3, keys.empty() ? 0u : 1u, 1});
    detail::throw_if_error(*reply);
    return detail::to_reply(*reply);
}

long long CommandClient::script_integer(const Script& script, std::string_view key, const Command& args) {
    Args command;
    command.reserve(4 + args.size());
    command.insert(command.end(), {"EVALSHA", script.digest(), "1", key});
    command.insert(command.end(), args.begin(), args.end());
    constexpr KeyPositions kKey{3, 1, 1};
    const detail::Deadline deadline = m_executor->call_deadline();  // for both sends
    try {
        return detail::to_integer(*m_executor->execute(command, kKey, deadline));
    } catch (const ReplyError& e) {
        if (std::string_view(e.what()).rfind("NOSCRIPT", 0) != 0) throw;
    }
    command[0] = "EVAL";
    command[1] = script.text();
    return detail::to_integer(*m_executor->execute(command, kKey, deadline));
}

Subscriber CommandClient::subscriber(std::optional<std::chrono::milliseconds> consume_timeout) {
    std::exception_ptr failure;
    for (ConnectionOptions node : m_executor->subscriber_nodes()) {
        if (consume_timeout) node.socket_timeout = *consume_timeout;
        try {
            return Subscriber(std::make_unique<detail::Connection>(node));
        } catch (const Error&) {
            failure = std::current_exception();  // that node is down: the next one
        }
    }
    std::rethrow_exception(failure);
}

std::string CommandClient::server_of(std::string_view key) const {
    return m_executor->address_of_slot(m_executor->routes_by_slot() ? detail::key_slot(key) : -1);
}

Transaction CommandClient::transaction(std::string_view hash_tag) {
    return Transaction(std::make_unique<detail::Connection>(m_executor->node_options(hash_tag)));
}

}  // namespace zorv::redis
