#include "kesh/Tracing.h"
#include "qevVimoUtil.h"

namespace zorv::vimo {

std::string QevVimoUtil::CreateChildSpanContextIfActiveSpan(const std::string& library_name,
                                                           const std::string& operation_name,
                                                           const std::string& data_point_name,
                                                           zorv::kesh::tracing::SpanKind kind) {
    namespace tracing = zorv::kesh::tracing;
    auto tracer = tracing::GetTracerProvider()->GetTracer(library_name, "", "");
    auto active = tracing::ScopeManagerFactory::getScopeManager().activeSpan();
    if (!tracer || !active) return std::string();
    auto span = tracing::startSpan(library_name, operation_name + "(" + data_point_name + ")", false);
    std::string context = tracing::serializeSpan(span);
    span->End();
    return context;
}

}  // namespace zorv::vimo
