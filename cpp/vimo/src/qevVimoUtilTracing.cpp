/*
 * Opens a short-lived child of the active tracing span and returns its serialized context, or an
 * empty string when no span is active or no tracer is available.
 */
#include "kesh/Tracing.h"
#include "qevVimoUtil.h"

namespace zorv::vimo {

bool QevVimoUtil::HasActiveSpan() {
    namespace tracing = zorv::kesh::tracing;
    // The scope manager is fetched only once anyActive has said yes.
    return tracing::ScopeManager::anyActive() &&
           tracing::ScopeManagerFactory::getScopeManager().activeSpan() != nullptr;
}

std::string QevVimoUtil::CreateChildSpanContextIfActiveSpan(const std::string& library_name,
                                                           const std::string& operation_name,
                                                           const std::string& data_point_name,
                                                           zorv::kesh::tracing::SpanKind kind) {
    namespace tracing = zorv::kesh::tracing;
    if (!HasActiveSpan()) return std::string();
    auto tracer = tracing::GetTracerProvider()->GetTracer(library_name, "", "");
    if (!tracer) return std::string();
    auto span = tracing::startSpan(library_name, operation_name + "(" + data_point_name + ")", false);
    std::string context = tracing::serializeSpan(span);
    // The caller receives just the string, so the span has to be ended here.
    span->End();
    return context;
}

}  // namespace zorv::vimo
