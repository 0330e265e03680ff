#pragma once
// Settings of one connection and of a connection pool. Plain values, copied by every client.

#include <chrono>
#include <cstddef>
#include <string>

namespace zorv::redis {

struct ConnectionOptions {
    std::string host = "127.0.0.1";
    int port = 6379;
    // User "default" with an empty password sends no AUTH; anything else sends AUTH user password.
    std::string user = "default";
    std::string password;
    // SELECT is sent only for a non-zero database.
    int db = 0;
    // 0 means no limit.
    std::chrono::milliseconds connect_timeout{0};
    // Longest wait for a reply (or for a send to make progress); 0 means no limit. On a cluster
    // the time of a whole command, redirections and connecting included (see "redis/RedisCluster.h").
    std::chrono::milliseconds socket_timeout{0};
    bool keep_alive = false;

    // "host:port": how errors and the slot map of a cluster name a server.
    std::string address() const { return host + ":" + std::to_string(port); }
};

struct ConnectionPoolOptions {
    // Connections open at most at once (at least 1); they are made when first needed.
    std::size_t size = 1;
    // Longest wait for a free connection before `Error` is raised; 0 means no limit.
    std::chrono::milliseconds wait_timeout{0};
    // A connection older than this is replaced when next borrowed; 0 means no limit.
    std::chrono::milliseconds connection_lifetime{0};
    // A connection unused for longer than this is replaced when next borrowed; 0 means no limit.
    std::chrono::milliseconds connection_idle_time{0};
};

}  // namespace zorv::redis
