/*
 * Times a span from construction to its first End() and then hands it to one process-wide
 * observer. The end time is guarded by a mutex in the span and the observer slot by a separate
 * one, and End() holds neither while the observer runs. A span whose context is invalid still
 * records its end time but is not reported.
 */
#include "kesh/tracing/Span.h"

#include <memory>
#include <utility>

namespace zorv::kesh::tracing {

namespace {

using Observer = std::function<void(const Span&)>;

std::mutex& observerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Held by shared_ptr so an observer being called stays alive if another thread replaces it.
std::shared_ptr<const Observer>& observerSlot() {
    static std::shared_ptr<const Observer> slot;
    return slot;
}

// The copy outlives the lock, so an observer can itself call SetSpanEndObserver without deadlock.
std::shared_ptr<const Observer> currentObserver() {
    std::lock_guard<std::mutex> lock(observerMutex());
    return observerSlot();
}

}  // namespace

void SetSpanEndObserver(std::function<void(const Span&)> observer) {
    // An empty function becomes a null slot, which End() can test; calling an empty std::function
    // would throw.
    auto replacement = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    std::lock_guard<std::mutex> lock(observerMutex());
    observerSlot() = std::move(replacement);
}

Span::Span(std::string library_name, std::string name, SpanContext context, SpanId parent_span_id,
           SpanKind kind)
    : library_name_(std::move(library_name)),
      name_(std::move(name)),
      context_(context),
      parent_span_id_(parent_span_id),
      kind_(kind),
      start_time_(Clock::now()) {}

std::optional<Span::Clock::time_point> Span::GetEndTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_time_;
}

bool Span::IsEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_time_.has_value();
}

void Span::End() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Of several concurrent calls just the first gets past this, so the end time is set once
        // and the observer is told once.
        if (end_time_) {
            return;
        }
        end_time_ = Clock::now();
    }
    // Outside the lock: the observer may read this span.
    if (context_.IsValid()) {
        if (auto observer = currentObserver()) {
            (*observer)(*this);
        }
    }
}

}  // namespace zorv::kesh::tracing
