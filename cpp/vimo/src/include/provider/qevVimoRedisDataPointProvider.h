#pragma once
// The Redis provider over one Redis server. Behaviour, ownership and threading: see
// qevVimoAgnosticRedisDataPointProvider.h. Construction sends no command.

#include "provider/qevVimoAgnosticRedisDataPointProvider.h"

namespace zorv::vimo::impl {

class QEV_VIMO_VISIBLE QevVimoRedisDataPointProvider : public RedisSingleProviderBase {
public:
    QevVimoRedisDataPointProvider(const ConfigurationPtr& configuration, const std::string& host, uint16_t port);
    QevVimoRedisDataPointProvider(const ConfigurationPtr& configuration, const std::string& host, uint16_t port,
                                  std::shared_ptr<const VimoDbConfiguration> connection_settings);

    // A transaction of the storage client on a new connection; the argument is not used.
    zorv::redis::Transaction GetTransaction(const std::string& transaction_param) override;
};

}  // namespace zorv::vimo::impl
