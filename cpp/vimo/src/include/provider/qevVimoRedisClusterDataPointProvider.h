#pragma once
// The Redis provider over a Redis Cluster; `host`:`port` names one of its nodes. Every command
// goes to the master that serves its key; the subscriber connection goes to the given node (a
// cluster delivers publications to subscribers of every node). Behaviour, ownership and
// threading: see qevVimoAgnosticRedisDataPointProvider.h. Construction sends no command.

#include "provider/qevVimoAgnosticRedisDataPointProvider.h"

namespace zorv::vimo::impl {

class QEV_VIMO_VISIBLE QevVimoRedisClusterDataPointProvider : public RedisClusterProviderBase {
public:
    QevVimoRedisClusterDataPointProvider(const ConfigurationPtr& configuration, const std::string& host,
                                         uint16_t port);
    QevVimoRedisClusterDataPointProvider(const ConfigurationPtr& configuration, const std::string& host, uint16_t port,
                                         std::shared_ptr<const VimoDbConfiguration> connection_settings);

    // A transaction on a new connection to the node that serves the hash tag `transaction_param`;
    // every key of the transaction must carry that {tag}.
    zorv::redis::Transaction GetTransaction(const std::string& transaction_param) override;
};

}  // namespace zorv::vimo::impl
