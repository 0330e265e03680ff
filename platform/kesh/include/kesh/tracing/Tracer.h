#pragma once
// Tracers by instrumentation library, from a process-wide provider that can be replaced.

#include <memory>
#include <string>

#include "kesh/tracing/Span.h"

namespace zorv::kesh::tracing {

class Tracer {
public:
    virtual ~Tracer() = default;
    // Starts a span as a child of the calling thread's active span (a root span when there is
    // none); does not make it active. Never null. Thread-safe.
    virtual std::shared_ptr<Span> StartSpan(const std::string& name,
                                            SpanKind kind = SpanKind::kInternal) = 0;
};

class TracerProvider {
public:
    virtual ~TracerProvider() = default;
    // Never null. Thread-safe.
    virtual std::shared_ptr<Tracer> GetTracer(const std::string& library_name,
                                              const std::string& version = "",
                                              const std::string& schema_url = "") = 0;
};

// The default provider: its spans have an invalid context and are never reported.
class NoopTracerProvider : public TracerProvider {
public:
    std::shared_ptr<Tracer> GetTracer(const std::string& library_name,
                                      const std::string& version = "",
                                      const std::string& schema_url = "") override;
};

// Its spans are made as startSpan() makes them: random ids, reported when they end.
class RecordingTracerProvider : public TracerProvider {
public:
    std::shared_ptr<Tracer> GetTracer(const std::string& library_name,
                                      const std::string& version = "",
                                      const std::string& schema_url = "") override;
};

// Thread-safe. Setting null restores the no-op provider.
std::shared_ptr<TracerProvider> GetTracerProvider();
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);

}  // namespace zorv::kesh::tracing
