#pragma once
// Holder of the optional process-wide thread pool for parallel slice transfers. Empty (the
// default) means slices are transferred one after another on the calling thread. The pool is read
// and written without a lock: set it before the reads and writes that use it start.
//
// The pool holder is defined and accessed in the client library only (nothing inline touches it),
// so it is one per process across the library, the Python module and the programs, whatever their
// build flags.

#include <memory>

#include "qevVimoExport.h"

class thread_pool;

namespace zorv::vimo {

class QEV_VIMO_VISIBLE QevVimoCallContext {
public:
    static void SetThreadPool(std::shared_ptr<thread_pool>& pool) { GetFactory().SetThreadPoolInternal(pool); }
    static std::shared_ptr<thread_pool> GetThreadPool() { return GetFactory().GetThreadPoolInternal(); }

private:
    // This thread's context object.
    static QevVimoCallContext& GetFactory();
    void SetThreadPoolInternal(std::shared_ptr<thread_pool>& pool);
    std::shared_ptr<thread_pool> GetThreadPoolInternal() const;

    static std::shared_ptr<thread_pool> m_thread_pool;
};

}  // namespace zorv::vimo
