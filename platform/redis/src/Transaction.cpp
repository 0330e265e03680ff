/*
 * Runs a MULTI block on one connection owned by the Transaction: construction sends MULTI,
 * command() queues, and exec() or discard() ends it. Ending empties the connection pointer, so
 * later calls throw Error, as on a moved-from object. Results come only from exec(); until then
 * the server just answers QUEUED.
 */
#include "redis/Transaction.h"

#include "Connection.h"
#include "redis/Errors.h"

namespace zorv::redis {
namespace {

detail::Connection& open_connection(const std::unique_ptr<detail::Connection>& connection) {
    if (!connection) throw Error("Redis transaction has ended");
    return *connection;
}

}  // namespace

Transaction::Transaction(std::unique_ptr<detail::Connection> connection) : m_connection(std::move(connection)) {
    detail::expect_status(*m_connection->command({"MULTI"}), "OK");
}

Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&&) noexcept = default;
Transaction::~Transaction() = default;

Transaction& Transaction::command(const Command& args) {
    detail::expect_status(*open_connection(m_connection).command(args), "QUEUED");
    return *this;
}

std::vector<Reply> Transaction::exec() {
    // Taken out before sending, so the transaction is over even when EXEC fails; the local
    // destroys the connection on return or throw.
    auto connection = std::move(m_connection);
    detail::ReplyPtr reply = open_connection(connection).command({"EXEC"});
    detail::throw_if_error(*reply);
    Reply result = detail::to_reply(*reply);
    if (result.type != Reply::Type::Array) throw Error("Redis transaction: EXEC did not return an array");
    return std::move(result.elements);
}

void Transaction::discard() {
    auto connection = std::move(m_connection);
    detail::expect_status(*open_connection(connection).command({"DISCARD"}), "OK");
}

}  // namespace zorv::redis
