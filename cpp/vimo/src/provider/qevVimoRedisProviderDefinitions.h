#pragma once
// Private to the Redis provider's source files: the two instances each file compiles, how a Redis
// failure is raised, the script that deletes a key only while it holds given bytes (the lock's
// release, a lease's release), and what the record scripts (qevVimoRedisRecordWrite.cpp,
// qevVimoRedisLifeCycle.cpp) answer.

#include <log4cplus/loggingmacros.h>

#include <string>

#include "qevVimoExceptions.h"
#include "redis/Errors.h"

// Raises what a failed Redis command is to the library's callers, after a DEBUG line of `text`:
// QevVimoStorageTimeoutError naming the server when it did not answer in time (its callers may
// then leave it alone), else QevVimoStorageError. A macro, so that the exception names the
// function that raised it.
#define QEV_VIMO_RAISE_REDIS_FAILURE(logger, failure, text)                                                       \
    do {                                                                                                          \
        const std::string qev_vimo_text_ = (text);                                                                \
        LOG4CPLUS_DEBUG(logger, qev_vimo_text_);                                                                  \
        if (const auto* qev_vimo_timeout_ = dynamic_cast<const zorv::redis::TimeoutError*>(&(failure)))           \
            throw QEV_CREATE_EXCEPTION(QevVimoStorageTimeoutError, qev_vimo_text_, qev_vimo_timeout_->server());  \
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, qev_vimo_text_);                                          \
    } while (false)

// Applies MACRO(provider, client) to each instance compiled into the library.
#define QEV_VIMO_FOR_EACH_REDIS_PROVIDER(MACRO)                \
    MACRO(RedisSingleProviderBase, zorv::redis::Redis)         \
    MACRO(RedisClusterProviderBase, zorv::redis::RedisCluster)

#include <string_view>

namespace zorv::vimo::impl {

// Deletes KEYS[1] only while it holds ARGV[1], in one step on the server.
// 0: no key, 1: other bytes there, 2: deleted, 3: the deletion did not take effect.
constexpr const char* kCompareAndDeleteScript = R"(
local holder = redis.call('GET', KEYS[1])
if not holder then return 0 end
if holder ~= ARGV[1] then return 1 end
if redis.call('DEL', KEYS[1]) == 1 then return 2 end
return 3)";

// What a record script answers besides a type code found (0..255: the record's byte 10, nothing
// done).
constexpr long long kScriptStored = -1;
constexpr long long kScriptNoRecord = -2;     // nothing done
constexpr long long kScriptUndecodable = -3;  // a record too short to hold a type code; nothing done
constexpr long long kScriptLeaseLost = -4;    // the lease is not the caller's (it lapsed); nothing done

// What a record write may take the place of.
constexpr std::string_view kOnlyOverRecord = "typed";
constexpr std::string_view kAlsoWithoutRecord = "typed-or-none";
constexpr std::string_view kOverAnyRecord = "any";

}  // namespace zorv::vimo::impl
