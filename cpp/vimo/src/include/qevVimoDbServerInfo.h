#pragma once
// Parsed server-info entries of the client configuration ("order:host:port:type" and
// "alias:host:port:type").

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorv::vimo {

enum class QevVimoDbClientType : int { SINGLE = 0, CLUSTER = 1 };

// A regular store, registered under its order number.
struct QevVimoDbServerInfo {
    QevVimoDbServerInfo(size_t order, std::string host_name, uint16_t port, QevVimoDbClientType type)
        : order(order), host_name(std::move(host_name)), port(port), type(type) {}
    const size_t order;
    const std::string host_name;
    const uint16_t port;
    const QevVimoDbClientType type;
};

// An external store, registered under its server alias.
struct QevVimoExternalDbServerInfo {
    QevVimoExternalDbServerInfo(std::string alias, std::string host_name, uint16_t port, QevVimoDbClientType type)
        : alias(std::move(alias)), host_name(std::move(host_name)), port(port), type(type) {}
    const std::string alias;
    const std::string host_name;
    const uint16_t port;
    const QevVimoDbClientType type;
};

}  // namespace zorv::vimo
