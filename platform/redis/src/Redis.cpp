/*
 * Runs every command against a single server through one connection pool. Redis hands its
 * CommandClient base an executor whose execute methods each give the pool three things: whether
 * the work may be sent again, a callback that runs it on a connection, and the deadline. Key
 * positions and the other unnamed parameters are ignored, as there is no node to choose. Single
 * commands raise an error reply as an exception; pipelines and transactions return what the
 * connection gave.
 */
#include "redis/Redis.h"

#include "ConnectionPool.h"
#include "Executor.h"

namespace zorv::redis {
namespace {

class SingleExecutor : public detail::Executor {
public:
    SingleExecutor(const ConnectionOptions& options, const ConnectionPoolOptions& pool_options)
        : m_pool(options, pool_options) {}

    detail::ReplyPtr execute(const detail::Args& args, detail::KeyPositions,
                             const detail::Deadline& deadline) override {
        detail::ReplyPtr reply = m_pool.run(
            detail::resend_of(args), [&](detail::Connection& connection) { return connection.command(args); },
            deadline);
        // Checked once the pool's run has returned, so an error reply does not leave the callback
        // as an exception.
        detail::throw_if_error(*reply);
        return reply;
    }

    detail::ReplyPtr execute(const detail::Args& args, detail::KeyPositions, detail::BulkTarget& bulk,
                             const detail::Deadline& deadline) override {
        detail::ReplyPtr reply = m_pool.run(
            detail::resend_of(args), [&](detail::Connection& connection) { return connection.command(args, bulk); },
            deadline);
        // Null when the bulk string went to `bulk` instead of into a reply object: there is then
        // no error to look for.
        if (reply) detail::throw_if_error(*reply);
        return reply;
    }

    std::vector<detail::ReplyPtr> execute_pipeline(const std::vector<detail::Args>& commands, const std::vector<int>&,
                                                   detail::BulkTarget* targets,
                                                   const detail::Deadline& deadline) override {
        // One command outside the repeatable reads makes the whole pipeline Never: GET, GET, SET
        // goes once, while GET, MGET may go again.
        return m_pool.run(
            detail::resend_of(commands),
            [&](detail::Connection& connection) { return connection.pipeline(commands, targets); }, deadline);
    }

    std::vector<detail::ReplyPtr> execute_pipeline(const std::vector<detail::Args>& commands, const std::vector<int>&,
                                                   std::size_t first, std::size_t window,
                                                   const detail::Placement& place,
                                                   const detail::Deadline& deadline) override {
        return m_pool.run(
            detail::resend_of(commands),
            [&](detail::Connection& connection) { return connection.pipeline(commands, first, window, place); },
            deadline);
    }

    [[gnu::hot]] std::vector<Reply> execute_transaction(const Commands& commands, int,
                                                        const detail::Deadline& deadline) override {
        // Never, even for a transaction made only of reads: the commands are not looked at.
        return m_pool.run(
            detail::Resend::Never, [&](detail::Connection& connection) { return connection.transaction(commands); },
            deadline);
    }

    const ConnectionOptions& options() const override { return m_pool.options(); }
    // The same options whatever node is named.
    ConnectionOptions node_options(std::string_view) override { return m_pool.options(); }

private:
    detail::ConnectionPool m_pool;
};

}  // namespace

Redis::Redis(const ConnectionOptions& options, const ConnectionPoolOptions& pool_options)
    : CommandClient(std::make_unique<SingleExecutor>(options, pool_options)) {}

}  // namespace zorv::redis
