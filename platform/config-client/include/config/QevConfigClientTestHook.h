#pragma once
// Test hooks of QevConfigClient: fault injection, where the next calls raise a chosen failure
// instead of reaching the store, so every way the service can fail can be provoked; and a step
// hook, called inside the store's steps, so a test can pause a step at a chosen point (the store
// itself stays the real one).
//
// Operation names are those of QevConfigClient: "RetrieveConfig", "SaveTargetConfig",
// "UpdateConfig", "DeleteConfig", "GetChildren", "RetrieveMetadata", "SaveMetadata",
// "UpdateMetadata", "RetrieveOwner", "DeleteConfigOwnedBy". An armed failure fires before the operation does anything else (the write
// switch included).
//
// Threading: every function may be called from any thread, also while client calls run; each
// armed call is consumed by exactly one client call.

#include <chrono>
#include <functional>
#include <string>

#include "config/ConfigExport.h"
#include "kesh/Uri.h"

namespace zorv::config::testing {

enum class InjectedFailure {
    Timeout,          // zorv::kesh::TimeoutException
    ConfigException,  // QevConfigException
    PathNotFound,     // QevPathNotFound
    DeleteException,  // QevConfigDeleteException
};

// Makes the next `count` calls (of `operation` only, when it is not empty) raise `failure` with
// `message` as its text. Arming again adds to what is armed; a call takes the first armed entry
// that matches it. An unknown operation name or a count below 1 raises std::invalid_argument.
QEV_CONFIG_VISIBLE void InjectFailure(InjectedFailure failure, const std::string& message, int count = 1,
                                      const std::string& operation = "");

// Disarms everything.
QEV_CONFIG_VISIBLE void ResetInjectedFailures();

// Armed calls not yet consumed.
QEV_CONFIG_VISIBLE int PendingInjectedFailures();

// Where a step is when the step hook is called.
enum class StepPoint {
    kBegun,   // the call began (after an armed failure would have fired), no lock taken yet: a
              // stall here lets other steps run, and the step then lands late
    kLocked,  // the node's lock held and the step's condition checked: the step goes on to change
              // the store as soon as the hook returns (RetrieveOwner, which takes no lock: it
              // reads the owner as soon as the hook returns)
};

using StepHook = std::function<void(const std::string& operation, const zorv::kesh::Uri& node, StepPoint point)>;

// Calls `hook` on the calling thread inside every node operation of QevConfigClient:
// "RetrieveConfig" (kBegun only: reads take no lock), "SaveTargetConfig" (with or without owner),
// "UpdateConfig", "DeleteConfig", "DeleteConfigOwnedBy", "RetrieveOwner". kLocked comes only when
// the step goes on: not for a node found missing, existing on save or owned by another. What the
// hook raises comes out of the client call (at kLocked: with nothing changed). An empty hook
// removes it; without one each call costs one atomic load. May be set while calls run: a call
// that began without a hook calls none.
QEV_CONFIG_VISIBLE void SetStepHook(StepHook hook);

// How long a store step waits for a lock before it raises zorv::kesh::TimeoutException (30 s
// unless set).
QEV_CONFIG_VISIBLE void SetStoreLockWaitLimit(std::chrono::milliseconds limit);

}  // namespace zorv::config::testing
