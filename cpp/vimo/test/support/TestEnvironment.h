#pragma once
// Addresses of the test services (scripts/services.sh), read from the environment. A missing
// variable fails the test that needs it, naming the variable.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace zorv::vimo::testing {

inline std::string RequireEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        ADD_FAILURE() << name << " is not set: start the services with scripts/services.sh start and "
                      << "eval \"$(scripts/services.sh env)\"";
        return std::string();
    }
    return value;
}

// A prefix no other test process uses, for keys, paths and object names.
inline std::string UniquePrefix(const std::string& test_name) {
    return "/t" + std::to_string(::getpid()) + "/" + test_name;
}

}  // namespace zorv::vimo::testing
