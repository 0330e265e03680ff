#pragma once
// Symbols that must be one per process across the client library, the Python module (built with
// hidden visibility) and the programs: exception types caught across libraries, and the accessors
// of the process-wide objects (settings, registry, call context, timers). Those objects are
// defined in the library's .cpp files, never as statics of inline functions: with link-time
// optimisation (pybind11 adds it in Release builds) GCC gives each module a private copy of those.
#define QEV_VIMO_VISIBLE __attribute__((visibility("default")))
