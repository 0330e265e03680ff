#pragma once
// Symbols that must be one per process across the client library, the Python module (built with
// hidden visibility) and the programs: exception types caught across libraries, and the
// function-local statics of header code (settings, registry, call context, timers).
#define QEV_VIMO_VISIBLE __attribute__((visibility("default")))
