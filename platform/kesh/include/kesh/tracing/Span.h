#pragma once
// One traced operation. Spans are shared (std::shared_ptr) between the code that runs the
// operation and the thread that has it active; End() may be called from any thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kesh/tracing/SpanContext.h"

namespace zorv::kesh::tracing {

enum class SpanKind { kInternal = 0, kServer = 1, kClient = 2, kProducer = 3, kConsumer = 4 };

class Span {
public:
    using Clock = std::chrono::system_clock;

    // Starts now. `parent_span_id` is all zero for a root span.
    Span(std::string library_name, std::string name, SpanContext context, SpanId parent_span_id,
         SpanKind kind);
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    const std::string& GetLibraryName() const noexcept { return library_name_; }
    const std::string& GetName() const noexcept { return name_; }
    const SpanContext& GetContext() const noexcept { return context_; }
    const SpanId& GetParentSpanId() const noexcept { return parent_span_id_; }
    bool HasParent() const noexcept { return parent_span_id_ != SpanId{}; }
    SpanKind GetKind() const noexcept { return kind_; }
    Clock::time_point GetStartTime() const noexcept { return start_time_; }
    // Empty until End().
    std::optional<Clock::time_point> GetEndTime() const;

    // Records the end time; only the first call counts. A span with a valid context is then
    // passed to the end observer, on the calling thread.
    void End();
    bool IsEnded() const;

private:
    const std::string library_name_;
    const std::string name_;
    const SpanContext context_;
    const SpanId parent_span_id_;
    const SpanKind kind_;
    const Clock::time_point start_time_;

    mutable std::mutex mutex_;
    std::optional<Clock::time_point> end_time_;
};

// Test hook: called with every span that ends, from the thread that ends it; null = none.
// The observer may be replaced while spans end on other threads.
void SetSpanEndObserver(std::function<void(const Span&)> observer);

}  // namespace zorv::kesh::tracing
