#include "redis/CommandClient.h"

#include "Connection.h"
#include "Executor.h"

namespace zorv::redis {

using detail::Args;
using detail::KeyPositions;

CommandClient::CommandClient(std::unique_ptr<detail::Executor> executor) : m_executor(std::move(executor)) {}

CommandClient::~CommandClient() = default;

std::optional<std::string> CommandClient::get(std::string_view key) {
    return detail::to_optional_string(*m_executor->execute({"GET", key}, KeyPositions{}));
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
    return detail::to_ok_or_nil(*m_executor->execute(args, KeyPositions{}));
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
    detail::expect_status(*m_executor->execute(args, KeyPositions{1, pairs.size(), 2}), "OK");
}

long long CommandClient::del(std::string_view key) {
    return detail::to_integer(*m_executor->execute({"DEL", key}, KeyPositions{}));
}

long long CommandClient::exists(std::string_view key) {
    return detail::to_integer(*m_executor->execute({"EXISTS", key}, KeyPositions{}));
}

bool CommandClient::expire(std::string_view key, std::chrono::seconds ttl) {
    return detail::to_integer(*m_executor->execute({"EXPIRE", key, std::to_string(ttl.count())}, KeyPositions{})) == 1;
}

bool CommandClient::pexpire(std::string_view key, std::chrono::milliseconds ttl) {
    return detail::to_integer(*m_executor->execute({"PEXPIRE", key, std::to_string(ttl.count())}, KeyPositions{})) ==
           1;
}

long long CommandClient::publish(std::string_view channel, std::string_view message) {
    // A cluster delivers a publication to the subscribers of every node; the channel's slot only
    // spreads the publishing over the nodes.
    return detail::to_integer(*m_executor->execute({"PUBLISH", channel, message}, KeyPositions{}));
}

long long CommandClient::eval_integer(std::string_view script, const std::vector<std::string_view>& keys,
                                      const std::vector<std::string_view>& args) {
    const std::string key_count = std::to_string(keys.size());
    Args command{"EVAL", script, key_count};
    command.insert(command.end(), keys.begin(), keys.end());
    command.insert(command.end(), args.begin(), args.end());
    // Route by the first key only: the server itself rejects keys of other slots (CROSSSLOT).
    return detail::to_integer(*m_executor->execute(command, KeyPositions{3, keys.empty() ? 0u : 1u, 1}));
}

Subscriber CommandClient::subscriber() {
    return Subscriber(std::make_unique<detail::Connection>(m_executor->options()));
}

Transaction CommandClient::transaction(std::string_view hash_tag) {
    return Transaction(std::make_unique<detail::Connection>(m_executor->node_options(hash_tag)));
}

}  // namespace zorv::redis
