/*
 * Starts spans and derives their identity from the span active on the calling thread. Under a
 * valid parent the new span takes over trace id and flags and gets a fresh span id; otherwise it
 * becomes a sampled root with new ids.
 */
#include "kesh/Tracing.h"

#include "RandomIds.h"

namespace zorv::kesh::tracing {

namespace {

std::shared_ptr<Span> makeRootSpan(const std::string& library_name, const std::string& span_name,
                                   SpanKind kind) {
    const SpanContext context(detail::randomTraceId(), detail::randomSpanId(), kTraceFlagSampled);
    // The empty SpanId in the parent's place marks the span as a root.
    return std::make_shared<Span>(library_name, span_name, context, SpanId{}, kind);
}

}  // namespace

std::shared_ptr<Span> startSpan(const std::string& library_name, const std::string& span_name,
                                bool make_active, SpanKind kind) {
    ScopeManager& scopes = ScopeManagerFactory::getScopeManager();
    const std::shared_ptr<Span> parent = scopes.activeSpan();
    std::shared_ptr<Span> span;
    if (parent && parent->GetContext().IsValid()) {
        const SpanContext& up = parent->GetContext();
        const SpanContext context(up.trace_id(), detail::randomSpanId(), up.trace_flags());
        span = std::make_shared<Span>(library_name, span_name, context, up.span_id(), kind);
    } else {
        span = makeRootSpan(library_name, span_name, kind);
    }
    if (make_active) {
        // Nothing here puts the previous span back; an enclosing ScopedActiveSpan does that when
        // it ends.
        scopes.activate(span);
    }
    return span;
}

// Does not look at the active span, so it starts a new trace even inside another span.
std::shared_ptr<Span> startRootSpan(const std::string& span_name) {
    return makeRootSpan("", span_name, SpanKind::kInternal);
}

}  // namespace zorv::kesh::tracing
