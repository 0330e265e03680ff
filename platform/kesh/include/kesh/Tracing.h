#pragma once
// Small tracing layer: spans with W3C trace context ids, an active span per thread, and a
// replaceable tracer provider. Spans are not exported anywhere; tests watch them through
// SetSpanEndObserver.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kesh/tracing/ScopeManager.h"
#include "kesh/tracing/Span.h"
#include "kesh/tracing/SpanContext.h"
#include "kesh/tracing/Tracer.h"

namespace zorv::kesh::tracing {

// Starts a span as a child of the calling thread's active span: same trace id and flags, a new
// random span id, the active span as parent. With no active span (or one with an invalid
// context) it starts a sampled root span with a new random trace id. With `make_active` the new
// span becomes the thread's active span (until replaced). Never null.
std::shared_ptr<Span> startSpan(const std::string& library_name, const std::string& span_name,
                                bool make_active, SpanKind kind = SpanKind::kInternal);

// A sampled root span with random ids, whatever span is active. Not made active.
std::shared_ptr<Span> startRootSpan(const std::string& span_name);

// W3C traceparent: "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>", lower case.
// Empty for a null span or one with an invalid context.
std::string serializeSpan(const std::shared_ptr<Span>& span);

// Reads a version "00" traceparent; empty when the text is malformed or the ids are all zero.
std::optional<SpanContext> parseTraceparent(std::string_view text);

}  // namespace zorv::kesh::tracing
