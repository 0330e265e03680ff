#pragma once
// Random trace and span ids, never all zero. Each thread has its own generator (no locking),
// seeded from std::random_device.

#include "kesh/tracing/SpanContext.h"

namespace zorv::kesh::tracing::detail {

TraceId randomTraceId();
SpanId randomSpanId();

}  // namespace zorv::kesh::tracing::detail
