#pragma once
// Client of one Redis server over a pool of connections. Connections are made when first needed,
// so construction sends nothing and cannot fail on the network. Commands and threading: see
// "redis/CommandClient.h". Owned by one place (e.g. a std::shared_ptr); not copyable.

#include "redis/CommandClient.h"
#include "redis/ConnectionOptions.h"

namespace zorv::redis {

class Redis : public CommandClient {
public:
    Redis(const ConnectionOptions& options, const ConnectionPoolOptions& pool_options);
};

}  // namespace zorv::redis
