/*
 * Builds a command client that runs on a ClusterExecutor made from the given options.
 */
#include "redis/RedisCluster.h"

#include "ClusterExecutor.h"

namespace zorv::redis {

RedisCluster::RedisCluster(const ConnectionOptions& options, const ConnectionPoolOptions& pool_options)
    : CommandClient(std::make_unique<detail::ClusterExecutor>(options, pool_options)) {}

}  // namespace zorv::redis
