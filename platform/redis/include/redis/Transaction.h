#pragma once
// MULTI ... EXEC on a connection of its own, not pipelined: each queued command is sent at once
// and the server's QUEUED is awaited. The transaction ends with exec() or discard(); after that
// (or after an I/O error) every call raises `Error`. Destroying an open transaction closes its
// connection, which makes the server drop the queued commands.
//
// Threading: one thread at a time. On a cluster every key must belong to the slot of the hash tag
// the transaction was made for; redirections are not followed inside a transaction.

#include <memory>
#include <string_view>
#include <vector>

#include "redis/Command.h"
#include "redis/Reply.h"

namespace zorv::redis {

namespace detail {
class Connection;
}

class Transaction {
public:
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) noexcept;
    ~Transaction();

    // Queues one command given as its arguments (binary-safe), e.g. {"SET", key, value}.
    // An error reply (e.g. an unknown command) raises `ReplyError`; EXEC will then fail.
    Transaction& command(const Command& args);
    // EXEC: one reply per queued command; a command that failed while running yields a reply of
    // type Error, the others still ran. An aborted transaction (EXECABORT) raises `ReplyError`.
    std::vector<Reply> exec();
    // DISCARD: drops the queued commands.
    void discard();

private:
    friend class CommandClient;
    explicit Transaction(std::unique_ptr<detail::Connection> connection);

    std::unique_ptr<detail::Connection> m_connection;
};

}  // namespace zorv::redis
