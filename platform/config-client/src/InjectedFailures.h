#pragma once
// The client's side of config/QevConfigClientTestHook.h.

namespace zorv::config::detail {

// Raises the failure armed for this call of `operation`, if any; costs one atomic load otherwise.
void raiseInjectedFailure(const char* operation);

}  // namespace zorv::config::detail
