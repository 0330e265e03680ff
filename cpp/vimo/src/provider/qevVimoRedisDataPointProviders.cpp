// The two concrete Redis providers: they differ only in the transaction they hand out.
#include "provider/qevVimoRedisClusterDataPointProvider.h"
#include "provider/qevVimoRedisDataPointProvider.h"

namespace zorv::vimo::impl {

QevVimoRedisDataPointProvider::QevVimoRedisDataPointProvider(const ConfigurationPtr& configuration,
                                                             const std::string& host, uint16_t port)
    : RedisSingleProviderBase(configuration, host, port) {}

// Takes connection settings supplied by the caller. They are shared and const, so several
// providers can use one settings object and none can change it through this pointer.
QevVimoRedisDataPointProvider::QevVimoRedisDataPointProvider(
    const ConfigurationPtr& configuration, const std::string& host, uint16_t port,
    std::shared_ptr<const VimoDbConfiguration> connection_settings)
    : RedisSingleProviderBase(configuration, host, port, std::move(connection_settings)) {}

// The parameter is left unnamed because it has no effect here: the client gets the same constant
// argument whatever the caller passes.
zorv::redis::Transaction QevVimoRedisDataPointProvider::GetTransaction(const std::string&) {
    return m_redis_client->transaction("");
}

QevVimoRedisClusterDataPointProvider::QevVimoRedisClusterDataPointProvider(const ConfigurationPtr& configuration,
                                                                           const std::string& host, uint16_t port)
    : RedisClusterProviderBase(configuration, host, port) {}

QevVimoRedisClusterDataPointProvider::QevVimoRedisClusterDataPointProvider(
    const ConfigurationPtr& configuration, const std::string& host, uint16_t port,
    std::shared_ptr<const VimoDbConfiguration> connection_settings)
    : RedisClusterProviderBase(configuration, host, port, std::move(connection_settings)) {}

// Unlike in the single-server provider, the caller's string reaches the client unchanged, so code
// written against both providers must pass a value that suits the cluster.
zorv::redis::Transaction QevVimoRedisClusterDataPointProvider::GetTransaction(const std::string& transaction_param) {
    return m_redis_client->transaction(transaction_param);
}

}  // namespace zorv::vimo::impl
