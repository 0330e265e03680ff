#include "kesh/tracing/ScopeManager.h"

#include <utility>

namespace zorv::kesh::tracing {

namespace {

std::shared_ptr<Span>& activeSlot() {
    thread_local std::shared_ptr<Span> active;
    return active;
}

}  // namespace

std::shared_ptr<Span> ScopeManager::activeSpan() const { return activeSlot(); }

std::shared_ptr<Span> ScopeManager::activate(std::shared_ptr<Span> span) {
    return std::exchange(activeSlot(), std::move(span));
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
