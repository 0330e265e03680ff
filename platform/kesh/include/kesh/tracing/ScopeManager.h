#pragma once
// The active span of each thread: the parent of the spans the thread starts.

#include <memory>

#include "kesh/tracing/Span.h"

namespace zorv::kesh::tracing {

// Stateless front of a thread-local slot; every member acts on the calling thread only.
class ScopeManager {
public:
    // Null when the thread has no active span.
    std::shared_ptr<Span> activeSpan() const;
    // False only when no thread of the process has an active span: a check that costs one
    // atomic load, for callers on a hot path that then ask activeSpan().
    [[gnu::hot]] static bool anyActive() noexcept;
    // Makes `span` (null = none) the thread's active span; returns the one it replaces.
    std::shared_ptr<Span> activate(std::shared_ptr<Span> span);
};

class ScopeManagerFactory {
public:
    // Process-wide instance, never destroyed.
    static ScopeManager& getScopeManager();
};

// Makes a span active on the calling thread for the lifetime of the object, then restores the
// one that was active before. Must be destroyed on the thread that created it.
class ScopedActiveSpan {
public:
    explicit ScopedActiveSpan(std::shared_ptr<Span> span);
    ~ScopedActiveSpan();
    ScopedActiveSpan(const ScopedActiveSpan&) = delete;
    ScopedActiveSpan& operator=(const ScopedActiveSpan&) = delete;

private:
    std::shared_ptr<Span> previous_;
};

}  // namespace zorv::kesh::tracing
