#pragma once
// Pool of libcurl easy handles. A handle serves one transfer at a time; keeping idle handles lets
// later transfers reuse their open connections. Thread-safe: any thread may borrow and return.

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace zorv::storage::detail {

class CurlHandlePool {
public:
    // A borrowed handle, returned to the pool (reset to default options) on destruction.
    class Lease {
    public:
        Lease(CurlHandlePool& pool, CURL* handle) : m_pool(&pool), m_handle(handle) {}
        ~Lease() { m_pool->Return(m_handle); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        CURL* get() const { return m_handle; }

    private:
        CurlHandlePool* m_pool;
        CURL* m_handle;
    };

    // Keeps at most `max_idle` idle handles; more may be borrowed at once.
    explicit CurlHandlePool(size_t max_idle);
    ~CurlHandlePool();
    CurlHandlePool(const CurlHandlePool&) = delete;
    CurlHandlePool& operator=(const CurlHandlePool&) = delete;

    // An idle handle or a new one; nullptr when libcurl cannot make one.
    CURL* Borrow();

private:
    void Return(CURL* handle);

    const size_t m_max_idle;
    std::mutex m_mutex;
    std::vector<CURL*> m_idle;
};

}  // namespace zorv::storage::detail
