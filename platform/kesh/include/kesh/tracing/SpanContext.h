#pragma once
// Identity of a span as carried between processes: trace id, span id and trace flags.

#include <array>
#include <cstdint>

namespace zorv::kesh::tracing {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

constexpr std::uint8_t kTraceFlagSampled = 0x01;

// Immutable value. Valid when neither id is all zero; the default one is invalid.
class SpanContext {
public:
    SpanContext() = default;
    SpanContext(const TraceId& trace_id, const SpanId& span_id, std::uint8_t trace_flags) noexcept
        : trace_id_(trace_id), span_id_(span_id), trace_flags_(trace_flags) {}

    const TraceId& trace_id() const noexcept { return trace_id_; }
    const SpanId& span_id() const noexcept { return span_id_; }
    std::uint8_t trace_flags() const noexcept { return trace_flags_; }

    bool IsSampled() const noexcept { return (trace_flags_ & kTraceFlagSampled) != 0; }
    bool IsValid() const noexcept { return trace_id_ != TraceId{} && span_id_ != SpanId{}; }

    friend bool operator==(const SpanContext& a, const SpanContext& b) noexcept {
        return a.trace_id_ == b.trace_id_ && a.span_id_ == b.span_id_ &&
               a.trace_flags_ == b.trace_flags_;
    }
    friend bool operator!=(const SpanContext& a, const SpanContext& b) noexcept {
        return !(a == b);
    }

private:
    TraceId trace_id_{};
    SpanId span_id_{};
    std::uint8_t trace_flags_ = 0;
};

}  // namespace zorv::kesh::tracing
