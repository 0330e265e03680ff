#pragma once
// Holder of the optional process-wide thread pool for parallel slice transfers. Empty (the
// default) means slices are transferred one after another on the calling thread. The pool is read
// and written without a lock: set it before the reads and writes that use it start.

#include <memory>

#include "qevVimoExport.h"

class thread_pool;

namespace zorv::vimo {

class QEV_VIMO_VISIBLE QevVimoCallContext {
public:
    static void SetThreadPool(std::shared_ptr<thread_pool>& pool) { GetFactory().SetThreadPoolInternal(pool); }
    static std::shared_ptr<thread_pool> GetThreadPool() { return GetFactory().GetThreadPoolInternal(); }

private:
    static QevVimoCallContext& GetFactory() {
        thread_local QevVimoCallContext context;
        return context;
    }
    void SetThreadPoolInternal(std::shared_ptr<thread_pool>& pool) { m_thread_pool = pool; }
    std::shared_ptr<thread_pool> GetThreadPoolInternal() const { return m_thread_pool; }

    static inline std::shared_ptr<thread_pool> m_thread_pool;
};

}  // namespace zorv::vimo
