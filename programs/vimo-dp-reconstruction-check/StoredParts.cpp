/*
 * Removes one of the two stored parts of a data point: its Redis key, or one version of its
 * configuration document. Both functions first normalise the URI with MakeVimoUri, and its path
 * then serves as the Redis key or as the tail of the configuration URI. The Redis removal reads
 * the client configuration, picks one regular server from it by hash, and deletes over a client of
 * its own. A failed deletion is reported as a std::runtime_error that names the record or the node
 * and version.
 */
#include "StoredParts.h"

#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

#include "QevVimoConfigClass.h"
#include "config/QevConfigClient.h"
#include "provider/qevVimoProviderFactory.h"
#include "qevVimoConnectionSettings.h"
#include "qevVimoGlobal.h"
#include "qevVimoUtil.h"
#include "redis/Errors.h"
#include "redis/Redis.h"
#include "redis/RedisCluster.h"

namespace zorv::vimo::app {

namespace {

// A server that does not answer must not hang the check.
constexpr std::chrono::seconds REDIS_TIMEOUT{5};

std::shared_ptr<zorv::config::classes::QevVimoConfigClass> ClientConfiguration(const std::string& uri_text) {
    auto configuration = zorv::config::QevConfigClient::GetConfigData<zorv::config::classes::QevVimoConfigClass>(
        zorv::kesh::Uri(uri_text), QevVimoGlobal::CONFIG_LATEST_VERSION);
    if (!configuration) throw std::runtime_error(uri_text + " is not a client configuration");
    return configuration;
}

std::string ClientConfigurationUri() {
    return "qev.config://" + QevVimoGlobal::GetTargetConfigStorage() + "/vimo/configurations/vimoClientConfig";
}

// The regular server of `uri`, chosen as the provider registry chooses among the providers that
// start-up registers for "redisServers" (ordered by order number, then by entry).
QevVimoDbServerInfo RegularServerOf(const zorv::config::classes::QevVimoConfigClass& configuration,
                                    const std::string& config_uri, const zorv::kesh::Uri& uri) {
    // A multimap keeps servers that share an order number, in the order they were inserted.
    // Entries with orders 1, 0, 0 are therefore walked as second, third, first.
    std::multimap<size_t, QevVimoDbServerInfo> servers;
    for (const auto& entry : configuration.get_redisServers()) {
        const auto info = QevVimoUtil::ParseVimoDbServerInfo(entry);
        servers.emplace(info.order, info);
    }
    // Must come before the modulo below, which would divide by zero on an empty list.
    if (servers.empty()) throw std::runtime_error(config_uri + " names no Redis server");
    auto chosen = servers.begin();
    // The hash picks a position in the sorted list: with 3 servers, a hash of 7 gives 7 % 3 = 1,
    // the second one. Changing the number or order of the entries can move a URI to another
    // server.
    std::advance(chosen, static_cast<std::ptrdiff_t>(QevVimoProviderFactory::Hash(uri.string()) % servers.size()));
    return chosen->second;
}

template <class Client>
long long Delete(const zorv::redis::ConnectionOptions& options, const std::string& key) {
    Client client(options, zorv::redis::ConnectionPoolOptions{});
    return client.del(key);
}

}  // namespace

void RemoveRedisRecord(const zorv::kesh::Uri& uri) {
    const zorv::kesh::Uri vimo_uri = QevVimoUtil::MakeVimoUri(uri);
    const std::string config_uri = ClientConfigurationUri();
    const auto configuration = ClientConfiguration(config_uri);
    // The normalised URI has to be hashed here, not the caller's: a different spelling could
    // select another server.
    const QevVimoDbServerInfo server = RegularServerOf(*configuration, config_uri, vimo_uri);
    const std::string where = server.host_name + ":" + std::to_string(server.port);
    // The login start-up gives the providers of the regular servers.
    const auto login = RedisConnectionSettings(*configuration, QevVimoRedisServerKind::REGULAR);
    zorv::redis::ConnectionOptions options;
    options.host = server.host_name;
    options.port = server.port;
    options.user = login->db_user;
    options.password = login->db_password;
    options.connect_timeout = REDIS_TIMEOUT;
    options.socket_timeout = REDIS_TIMEOUT;
    long long removed = 0;
    try {
        // A server of any type other than CLUSTER gets the plain client.
        removed = server.type == QevVimoDbClientType::CLUSTER ? Delete<zorv::redis::RedisCluster>(options, vimo_uri.path())
                                                              : Delete<zorv::redis::Redis>(options, vimo_uri.path());
    } catch (const zorv::redis::Error& e) {
        throw std::runtime_error("cannot remove the Redis record " + vimo_uri.path() + " from " + where + ": " +
                                 e.what());
    }
    // The deletion count is 0 when the key did not exist, so removing the same record twice fails
    // the second time.
    if (removed == 0) throw std::runtime_error("the Redis record " + vimo_uri.path() + " was not found on " + where);
}

void RemoveConfigurationDocument(const zorv::kesh::Uri& uri, int32_t version) {
    const zorv::kesh::Uri config_uri(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix() +
                                     QevVimoUtil::MakeVimoUri(uri).path());
    try {
        zorv::config::QevConfigClient::DeleteConfig(config_uri, version);
    } catch (const std::exception& e) {
        // Rethrown with the version and node added, since the original message may lack them.
        throw std::runtime_error("cannot remove version " + std::to_string(version) + " of the configuration node " +
                                 config_uri.string() + ": " + e.what());
    }
}

}  // namespace zorv::vimo::app
