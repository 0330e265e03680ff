#pragma once
// Everything a data point needs, over the real test services: a configuration store of its own,
// the regular Redis (also the publish/subscribe provider, subscription started), an external Redis
// under the alias "ext" and, under the remote-file provider's alias, the object store or local
// files. Creation and the other helpers: DataPointWorldBase.h.

#include <memory>
#include <string>

#include "DataPointWorldBase.h"
#include "provider/qevVimoLocalFileProvider.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "provider/qevVimoRemoteFileProvider.h"
#include "provider/qevVimoDirectoryProvider.h"
#include "redis/Redis.h"

namespace zorv::vimo::testing {

inline std::pair<std::string, uint16_t> HostAndPort(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return {address, 0};
    return {address.substr(0, colon), static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))};
}

// Direct access to the Redis server at the address (or at the address named by an environment
// variable), to look at what the library left there.
inline zorv::redis::Redis DirectRedis(const std::pair<std::string, uint16_t>& address) {
    zorv::redis::ConnectionOptions options;
    options.host = address.first;
    options.port = address.second;
    return zorv::redis::Redis(options, zorv::redis::ConnectionPoolOptions{});
}
inline zorv::redis::Redis DirectRedis(const char* variable) { return DirectRedis(HostAndPort(RequireEnv(variable))); }

// Records what a directory tells its listeners, as URI texts.
class DirectoryEvents : public QevVimoDirectoryTreeProviderListener {
public:
    void OnCreated(const Uri& uri) override { created.Put(uri.string()); }
    void OnDeleted(const Uri& uri) override { deleted.Put(uri.string()); }
    Inbox<std::string> created;
    Inbox<std::string> deleted;
};

// Where values above the object-store limit go.
enum class RemoteStore { ObjectStore, LocalFiles };

class DataPointWorld : public DataPointWorldBase {
public:
    static constexpr const char* EXTERNAL_ALIAS = "ext";

    explicit DataPointWorld(RemoteStore remote_store = RemoteStore::ObjectStore) {
        auto regular_address = HostAndPort(RequireEnv("VIMO_TEST_REDIS"));
        auto external_address = HostAndPort(RequireEnv("VIMO_TEST_REDIS_EXT"));
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        // A shorter subscriber time-out: channels subscribed by a listener become live sooner. It
        // also bounds the replies to PUBLISH, which go through the subscriber's client, so it must
        // leave room for a loaded machine.
        auto connection_settings = std::make_shared<VimoDbConfiguration>(*QevVimoGlobal::GetVimoDbConfiguration());
        connection_settings->db_subscriber_socket_timeout_ms = 250;
        QevVimoGlobal::SetVimoDbConfiguration(connection_settings);
        regular = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, regular_address.first,
                                                                        regular_address.second);
        provider = regular;
        external = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, external_address.first,
                                                                         external_address.second);
        if (remote_store == RemoteStore::LocalFiles)
            remote = std::make_shared<test::QevVimoLocalFileProvider>();
        else
            remote = std::make_shared<impl::QevVimoRemoteFileProvider>(
                "us-east-1", RequireEnv("VIMO_TEST_S3_ENDPOINT"), RequireEnv("VIMO_TEST_S3_ACCESS_KEY"),
                RequireEnv("VIMO_TEST_S3_SECRET_KEY"), RequireEnv("VIMO_TEST_S3_BUCKET"));
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, regular);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(regular);
        QevVimoProviderFactory::RegisterExternalDataPointProvider(EXTERNAL_ALIAS, external);
        QevVimoProviderFactory::RegisterExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS, remote);
        regular->StartSubscription();
        ResetSettings();
    }

    std::shared_ptr<impl::QevVimoRedisDataPointProvider> regular;
    std::shared_ptr<impl::QevVimoRedisDataPointProvider> external;
    std::shared_ptr<QevVimoDataPointProvider> remote;
};

}  // namespace zorv::vimo::testing
