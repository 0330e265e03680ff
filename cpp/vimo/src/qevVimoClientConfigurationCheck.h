#pragma once
// Start-up's refusal of client configuration values that cannot work, before anything is built
// from them: a value of another type than the class declares (or one that did not read as that
// type), a JSON null where a text belongs, a slice size below kMinimumSliceSize, a negative size
// or time, a server entry that does not parse or names no host or port 0, no regular server at
// all ("redisServers" missing or empty, checked with the providers). Each refusal is a
// QevVimoException "Invalid client configuration: " + the key, its value (never a secret's) and
// why, logged at DEBUG first. Missing keys are not refused: they read as their defaults.

#include <log4cplus/logger.h>

#include <cstddef>

#include "QevVimoConfigClass.h"

namespace zorv::vimo::detail {

// Smaller slices would turn a large value into a great many keys.
inline constexpr size_t kMinimumSliceSize = 1024;

// "valueSizeLimitRedisExt" (0: values unsliced, else at least kMinimumSliceSize),
// "valueSizeLimitHDFS" and "extRedisKeyExpireTime" (not negative).
void CheckClientConfigurationLimits(const zorv::config::classes::QevVimoConfigClass& configuration,
                                    log4cplus::Logger& logger);

// What the providers are built from: the server lists (at least one regular server) and every entry in them, the
// publish/subscribe server, the Redis logins and the object store settings.
void CheckClientConfigurationProviders(const zorv::config::classes::QevVimoConfigClass& configuration,
                                       log4cplus::Logger& logger);

}  // namespace zorv::vimo::detail
