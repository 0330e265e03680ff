#pragma once
// Private to the Redis provider's source files: the two instances each file compiles, and the
// script that deletes a key only while it holds given bytes (the lock's release, a hold's release).

// Applies MACRO(provider, client) to each instance compiled into the library.
#define QEV_VIMO_FOR_EACH_REDIS_PROVIDER(MACRO)                \
    MACRO(RedisSingleProviderBase, zorv::redis::Redis)         \
    MACRO(RedisClusterProviderBase, zorv::redis::RedisCluster)

namespace zorv::vimo::impl {

// Deletes KEYS[1] only while it holds ARGV[1], in one step on the server.
// 0: no key, 1: other bytes there, 2: deleted, 3: the deletion did not take effect.
constexpr const char* kCompareAndDeleteScript = R"(
local holder = redis.call('GET', KEYS[1])
if not holder then return 0 end
if holder ~= ARGV[1] then return 1 end
if redis.call('DEL', KEYS[1]) == 1 then return 2 end
return 3)";

}  // namespace zorv::vimo::impl
