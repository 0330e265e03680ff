#pragma once
// A bounded pool of connections to one server. Connections are made when first needed (outside
// the pool's lock); a borrowed connection goes back when its lease ends, unless it broke, in which
// case it is dropped and the next borrow makes a new one. An idle connection that outlived its
// lifetime or idle time, or that the server closed meanwhile, is replaced when next borrowed.
// Whether the server closed it is checked (one poll) only after it sat unused for
// kLivenessCheckIdle or when another connection of the pool broke since it was given back: a busy
// healthy pool pays no system call per borrow. run() makes up for the unchecked reuse of commands
// that are safe to send twice (see "Resend.h"): a connection the server closed is replaced and
// they go again. Every other call is checked instead, and never sent twice.
//
// Threading: borrow() may be called from any number of threads; each lease is used by one.
// The pool must outlive its leases.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Connection.h"
#include "Deadline.h"
#include "Resend.h"
#include "redis/Errors.h"
#include "redis/ConnectionOptions.h"

namespace zorv::redis::detail {

class ConnectionPool {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kLivenessCheckIdle{1000};

    // Raises `Error` for a pool size of 0.
    ConnectionPool(const ConnectionOptions& options, const ConnectionPoolOptions& pool_options);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    class Lease;
    // Waits at most the pool's wait time-out for a free connection, and no longer than `deadline`
    // (then raises `Error`); raises what connecting raises when a new connection cannot be made.
    // `check_liveness`: an idle connection is checked even when it was used a moment ago. The
    // connection's waits end by `deadline` while it is lent (see Connection::set_deadline).
    [[gnu::hot]] Lease borrow(bool check_liveness = false, const Deadline& deadline = {});

    // Runs use(connection) on a borrowed connection; borrowing, connecting and every wait of `use`
    // end by `deadline` (also for the second run of Resend::Safe).
    // Resend::Safe: when a connection reused without a liveness check fails with `ClosedError`
    // (mostly the server closed it while it sat idle), `use` runs once more on another connection;
    // other failures are raised.
    // Resend::Never: once, on a connection checked to be open (one poll), so that a connection
    // closed while it sat idle costs no failure. Every failure is raised; an `IoError` tells by
    // maybe_sent() whether the commands may have reached the server.
    template <class Use>
    auto run(Resend resend, Use&& use, const Deadline& deadline = {}) -> decltype(use(std::declval<Connection&>()));

    const ConnectionOptions& options() const { return m_options; }

private:
    struct Entry {
        std::unique_ptr<Connection> connection;
        Clock::time_point created;
        Clock::time_point last_used;
        std::uint64_t failures_seen = 0;  // m_failures when it was given back
    };

    enum class Reuse { Checked, Unchecked, No };
    [[gnu::hot]] Reuse reusable(const Entry& entry, Clock::time_point now, std::uint64_t failures,
                                bool check_liveness) const;
    [[gnu::hot]] void give_back(Entry entry);

    ConnectionOptions m_options;
    ConnectionPoolOptions m_pool_options;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<Entry> m_idle;  // guarded by m_mutex; the most recently used at the back
    std::size_t m_count = 0;    // guarded by m_mutex; connections lent, idle or being made
    std::uint64_t m_failures = 0;  // guarded by m_mutex; connections dropped broken
};

// A borrowed connection; gives it back (or drops it when broken) when destroyed.
class ConnectionPool::Lease {
public:
    Lease(Lease&& other) noexcept
        : m_pool(other.m_pool), m_entry(std::move(other.m_entry)), m_unchecked(other.m_unchecked) {
        other.m_pool = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Connection& operator*() const { return *m_entry.connection; }
    Connection* operator->() const { return m_entry.connection.get(); }
    // Whether the connection was reused without asking whether the server still holds it.
    bool unchecked() const { return m_unchecked; }

private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, Entry entry, bool unchecked = false)
        : m_pool(pool), m_entry(std::move(entry)), m_unchecked(unchecked) {}

    ConnectionPool* m_pool;
    Entry m_entry;
    bool m_unchecked;
};

template <class Use>
auto ConnectionPool::run(Resend resend, Use&& use, const Deadline& deadline)
    -> decltype(use(std::declval<Connection&>())) {
    {
        Lease lease = borrow(resend == Resend::Never, deadline);
        if (!lease.unchecked()) return use(*lease);
        try {
            return use(*lease);
        } catch (const ClosedError&) {
            // The lease drops the broken connection; every idle one is checked from now on.
        }
    }
    Lease lease = borrow(false, deadline);
    return use(*lease);
}

}  // namespace zorv::redis::detail
