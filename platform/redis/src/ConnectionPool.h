#pragma once
// A bounded pool of connections to one server. Connections are made when first needed (outside
// the pool's lock); a borrowed connection goes back when its lease ends, unless it broke, in which
// case it is dropped and the next borrow makes a new one. An idle connection that outlived its
// lifetime or idle time, or that the server closed meanwhile, is replaced when next borrowed.
//
// Threading: borrow() may be called from any number of threads; each lease is used by one.
// The pool must outlive its leases.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Connection.h"
#include "redis/ConnectionOptions.h"

namespace zorv::redis::detail {

class ConnectionPool {
public:
    using Clock = std::chrono::steady_clock;

    // Raises `Error` for a pool size of 0.
    ConnectionPool(const ConnectionOptions& options, const ConnectionPoolOptions& pool_options);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    class Lease;
    // Waits at most the pool's wait time-out for a free connection (then raises `Error`); raises
    // what connecting raises when a new connection cannot be made.
    Lease borrow();

    const ConnectionOptions& options() const { return m_options; }

private:
    struct Entry {
        std::unique_ptr<Connection> connection;
        Clock::time_point created;
        Clock::time_point last_used;
    };

    bool reusable(const Entry& entry, Clock::time_point now) const;
    void give_back(Entry entry);

    ConnectionOptions m_options;
    ConnectionPoolOptions m_pool_options;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<Entry> m_idle;  // guarded by m_mutex; the most recently used at the back
    std::size_t m_count = 0;    // guarded by m_mutex; connections lent, idle or being made
};

// A borrowed connection; gives it back (or drops it when broken) when destroyed.
class ConnectionPool::Lease {
public:
    Lease(Lease&& other) noexcept : m_pool(other.m_pool), m_entry(std::move(other.m_entry)) { other.m_pool = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Connection& operator*() const { return *m_entry.connection; }
    Connection* operator->() const { return m_entry.connection.get(); }

private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, Entry entry) : m_pool(pool), m_entry(std::move(entry)) {}

    ConnectionPool* m_pool;
    Entry m_entry;
};

}  // namespace zorv::redis::detail
