#include "kesh/tracing/ScopeManager.h"

#include <atomic>
#include <utility>

namespace zorv::kesh::tracing {

namespace {

std::shared_ptr<Span>& activeSlot() {
    thread_local std::shared_ptr<Span> active;
    return active;
}

// Threads whose slot holds a span. A thread that ends with one active leaves it counted: the
// count may be too high (anyActive() then only sends callers to activeSpan()), never too low.
std::atomic<long> g_threads_with_span{0};

}  // namespace

std::shared_ptr<Span> ScopeManager::activeSpan() const { return activeSlot(); }

bool ScopeManager::anyActive() noexcept { return g_threads_with_span.load(std::memory_order_relaxed) != 0; }

std::shared_ptr<Span> ScopeManager::activate(std::shared_ptr<Span> span) {
    const bool now_active = span != nullptr;
    std::shared_ptr<Span> previous = std::exchange(activeSlot(), std::move(span));
    const bool was_active = previous != nullptr;
    if (now_active && !was_active) g_threads_with_span.fetch_add(1, std::memory_order_relaxed);
    if (was_active && !now_active) g_threads_with_span.fetch_sub(1, std::memory_order_relaxed);
    return previous;
}

ScopeManager& ScopeManagerFactory::getScopeManager() {
    static ScopeManager* const manager = new ScopeManager();
    return *manager;
}

ScopedActiveSpan::ScopedActiveSpan(std::shared_ptr<Span> span)
    : previous_(ScopeManagerFactory::getScopeManager().activate(std::move(span))) {}

ScopedActiveSpan::~ScopedActiveSpan() {
    ScopeManagerFactory::getScopeManager().activate(std::move(previous_));
}

}  // namespace zorv::kesh::tracing
