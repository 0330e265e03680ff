#pragma once
// The client's side of config/QevConfigClientTestHook.h.

#include "config/QevConfigClientTestHook.h"

namespace zorv::config::detail {

// Raises the failure armed for this call of `operation`, if any; costs one atomic load otherwise.
void raiseInjectedFailure(const char* operation);

// A client's node operation on this thread, for the step hook: calls it with kBegun when made,
// and makes reachLockedStep() call it with kLocked until it goes. One atomic load without a hook.
// `operation` and `node` must outlive the object.
class StepScope {
public:
    StepScope(const char* operation, const zorv::kesh::Uri& node);
    ~StepScope();
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;

private:
    friend void reachLockedStep();
    const char* m_operation;
    const zorv::kesh::Uri& m_node;
    const StepScope* m_outer = nullptr;
    bool m_registered = false;
};

// Called by the store under a document's lock, its condition checked, before it changes anything.
void reachLockedStep();

}  // namespace zorv::config::detail
