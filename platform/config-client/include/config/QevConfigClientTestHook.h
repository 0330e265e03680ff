#pragma once
// Fault injection for tests of code that calls QevConfigClient: the next calls raise a chosen
// failure instead of reaching the store, so every way the service can fail can be provoked.
//
// Operation names are those of QevConfigClient: "RetrieveConfig", "SaveTargetConfig",
// "UpdateConfig", "DeleteConfig", "GetChildren", "RetrieveMetadata", "SaveMetadata",
// "UpdateMetadata", "RetrieveOwner", "DeleteConfigOwnedBy". An armed failure fires before the operation does anything else (the write
// switch included).
//
// Threading: every function may be called from any thread, also while client calls run; each
// armed call is consumed by exactly one client call.

#include <string>

#include "config/ConfigExport.h"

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

}  // namespace zorv::config::testing
