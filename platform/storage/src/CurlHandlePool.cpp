#include "CurlHandlePool.h"

namespace zorv::storage::detail {
namespace {

// libcurl's process-wide set-up, once per process. Never undone: other code in the process may
// still use libcurl while static objects are destroyed.
void EnsureCurlGlobal() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)result;  // a failed set-up shows as a failing curl_easy_init
}

}  // namespace

CurlHandlePool::CurlHandlePool(size_t max_idle) : m_max_idle(max_idle) { EnsureCurlGlobal(); }

CurlHandlePool::~CurlHandlePool() {
    for (CURL* handle : m_idle) curl_easy_cleanup(handle);
}

CURL* CurlHandlePool::Borrow() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            CURL* handle = m_idle.back();
            m_idle.pop_back();
            return handle;
        }
    }
    return curl_easy_init();
}

void CurlHandlePool::Return(CURL* handle) {
    if (!handle) return;
    // Drops every option (and so every pointer into the finished call's frame); keeps the open
    // connections.
    curl_easy_reset(handle);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_idle.size() < m_max_idle) {
            m_idle.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

}  // namespace zorv::storage::detail
