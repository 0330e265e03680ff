/*
 * Keeps one context per thread, built on that thread's first GetFactory call, while the static
 * thread pool is shared by all of those contexts.
 */
#include "provider/qevVimoCallContext.h"

#include "thread_pool.h"

namespace zorv::vimo {

std::shared_ptr<thread_pool> QevVimoCallContext::m_thread_pool;

QevVimoCallContext& QevVimoCallContext::GetFactory() {
    thread_local QevVimoCallContext context;
    return context;
}

void QevVimoCallContext::SetThreadPoolInternal(std::shared_ptr<thread_pool>& pool) { m_thread_pool = pool; }

std::shared_ptr<thread_pool> QevVimoCallContext::GetThreadPoolInternal() const { return m_thread_pool; }

}  // namespace zorv::vimo
