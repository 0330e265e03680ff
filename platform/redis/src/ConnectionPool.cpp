/*
 * Lends connections from a stack of idle ones, opens a new one while the count leaves room, and
 * otherwise waits on the condition variable. borrow takes an entry under the mutex, has reusable
 * judge it with the mutex released, and wraps it in a Lease, whose destructor passes it to
 * give_back to be stacked again or dropped. Whatever loses a connection must lower m_count under
 * the mutex, or its place stays taken for good.
 */
#include "ConnectionPool.h"

#include "redis/Errors.h"

namespace zorv::redis::detail {

ConnectionPool::ConnectionPool(const ConnectionOptions& options, const ConnectionPoolOptions& pool_options)
    : m_options(options), m_pool_options(pool_options) {
    if (pool_options.size == 0) throw Error("Redis connection pool size must be at least 1");
    // m_idle never holds more than `size` entries, so push_back in give_back never reallocates; it
    // runs from a destructor, where a throw would end the program.
    m_idle.reserve(pool_options.size);
}

ConnectionPool::Reuse ConnectionPool::reusable(const Entry& entry, Clock::time_point now, std::uint64_t failures,
                                               bool check_liveness) const {
    if (m_pool_options.connection_lifetime.count() > 0 && now - entry.created > m_pool_options.connection_lifetime)
        return Reuse::No;
    if (m_pool_options.connection_idle_time.count() > 0 && now - entry.last_used > m_pool_options.connection_idle_time)
        return Reuse::No;
    // An entry last used 999 ms ago may go out unchecked; at 1000 ms, or once failures_seen
    // differs from the pool's count, it is polled.
    if (!check_liveness && entry.failures_seen == failures && now - entry.last_used < kLivenessCheckIdle)
        return Reuse::Unchecked;
    return entry.connection->stale() ? Reuse::No : Reuse::Checked;
}

ConnectionPool::Lease ConnectionPool::borrow(bool check_liveness, const Deadline& call_deadline) {
    const bool pool_bounded = m_pool_options.wait_timeout.count() > 0;
    const auto pool_deadline = Clock::now() + m_pool_options.wait_timeout;
    // The call's deadline cuts the wait when it comes first.
    const bool by_call = call_deadline.limited() && (!pool_bounded || call_deadline.at() < pool_deadline);
    // With a wait time-out of 500 ms and 200 ms left of the call, the wait ends after 200; with
    // neither limit, pool_deadline goes unused.
    const bool bounded = pool_bounded || by_call;
    const auto deadline = by_call ? call_deadline.at() : pool_deadline;
    auto lend = [&](Entry entry, bool unchecked) {
        entry.connection->set_deadline(call_deadline);
        return Lease(this, std::move(entry), unchecked);
    };
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_idle.empty()) {
            Entry entry = std::move(m_idle.back());
            m_idle.pop_back();
            const std::uint64_t failures = m_failures;
            lock.unlock();
            const Reuse reuse = reusable(entry, Clock::now(), failures, check_liveness);
            if (reuse != Reuse::No) return lend(std::move(entry), reuse == Reuse::Unchecked);
            entry.connection.reset();  // closed outside the lock; its place is taken by a new one below
            lock.lock();
            --m_count;
            continue;
        }
        if (m_count < m_pool_options.size) {
            // The place is taken before the mutex is released, so that other borrowers cannot
            // exceed the size while this one connects.
            ++m_count;
            lock.unlock();
            try {
                auto now = Clock::now();
                return Lease(this, Entry{std::make_unique<Connection>(m_options, call_deadline), now, now});
            } catch (...) {
                lock.lock();
                --m_count;
                m_freed.notify_one();
                throw;
            }
        }
        // A wake-up promises nothing: the loop looks again for an idle entry or a free place, even
        // when the time ran out.
        if (!bounded) {
            m_freed.wait(lock);
        } else if (m_freed.wait_until(lock, deadline) == std::cv_status::timeout && m_idle.empty() &&
                   m_count >= m_pool_options.size) {
            throw Error("Redis connection pool of " + m_options.address() +
                        ": no free connection within " +
                        (by_call ? "the time-out of " + std::to_string(call_deadline.budget().count())
                                 : std::to_string(m_pool_options.wait_timeout.count())) +
                        " ms");
        }
    }
}

void ConnectionPool::give_back(Entry entry) {
    entry.connection->set_deadline({});
    if (entry.connection->broken()) {
        entry.connection.reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_count;
        // Idle entries still carry the older count, so none of them goes out unchecked any more.
        ++m_failures;
    } else {
        entry.last_used = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        entry.failures_seen = m_failures;
        m_idle.push_back(std::move(entry));
    }
    m_freed.notify_one();
}

ConnectionPool::Lease::~Lease() {
    if (m_pool != nullptr) m_pool->give_back(std::move(m_entry));
}

}  // namespace zorv::redis::detail
