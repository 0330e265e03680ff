#pragma once
// Private to the Redis provider's source files: the template head and class name that every
// member definition repeats, and the two instances each file compiles.

#define QEV_VIMO_REDIS_PROVIDER_TEMPLATE \
    template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
#define QEV_VIMO_REDIS_PROVIDER \
    QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>

// Applies MACRO(provider, client) to each instance compiled into the library.
#define QEV_VIMO_FOR_EACH_REDIS_PROVIDER(MACRO)                \
    MACRO(RedisSingleProviderBase, zorv::redis::Redis)         \
    MACRO(RedisClusterProviderBase, zorv::redis::RedisCluster)
