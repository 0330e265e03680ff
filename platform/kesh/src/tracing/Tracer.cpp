/*
 * Hands out tracers through one process-wide provider that can be swapped at run time. A caller
 * gets the current provider, asks it for a tracer and starts spans on that. The no-op kind makes
 * spans with an empty context, while the recording kind goes through startSpan and so picks up the
 * active span as parent. Tracers already handed out keep their kind when the provider changes.
 */
#include "kesh/tracing/Tracer.h"

#include <mutex>
#include <utility>

#include "kesh/Tracing.h"

namespace zorv::kesh::tracing {

namespace {

class NoopTracer : public Tracer {
public:
    explicit NoopTracer(std::string library_name) : library_name_(std::move(library_name)) {}
    std::shared_ptr<Span> StartSpan(const std::string& name, SpanKind kind) override {
        // The default context is not valid, so the span can be used and ended as usual but is
        // neither reported to the observer nor serialized.
        return std::make_shared<Span>(library_name_, name, SpanContext{}, SpanId{}, kind);
    }

private:
    const std::string library_name_;
};

class RecordingTracer : public Tracer {
public:
    explicit RecordingTracer(std::string library_name) : library_name_(std::move(library_name)) {}
    std::shared_ptr<Span> StartSpan(const std::string& name, SpanKind kind) override {
        // Passing false leaves the thread's active span alone; a caller who wants children under
        // this span must activate it.
        return startSpan(library_name_, name, false, kind);
    }

private:
    const std::string library_name_;
};

std::mutex& providerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Null = the no-op provider.
std::shared_ptr<TracerProvider>& providerSlot() {
    static std::shared_ptr<TracerProvider> slot;
    return slot;
}

}  // namespace

std::shared_ptr<Tracer> NoopTracerProvider::GetTracer(const std::string& library_name,
                                                      const std::string& /*version*/,
                                                      const std::string& /*schema_url*/) {
    return std::make_shared<NoopTracer>(library_name);
}

std::shared_ptr<Tracer> RecordingTracerProvider::GetTracer(const std::string& library_name,
                                                           const std::string& /*version*/,
                                                           const std::string& /*schema_url*/) {
    return std::make_shared<RecordingTracer>(library_name);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
    static const auto noop = std::make_shared<NoopTracerProvider>();
    std::lock_guard<std::mutex> lock(providerMutex());
    // The test and the copy happen under one lock, so the slot cannot become null between them.
    return providerSlot() ? providerSlot() : noop;
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
    std::lock_guard<std::mutex> lock(providerMutex());
    providerSlot() = std::move(provider);
}

}  // namespace zorv::kesh::tracing
