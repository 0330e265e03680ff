// Start-up of the library from the client configuration, and the cache of the one facade.
#include "qevVimoFactory.h"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <functional>

#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "config/Serialization.h"
#include "kesh/TimeoutException.h"
#include "log/QevLogManager.h"
#include "provider/qevVimoDirectoryTreeProvider.h"
#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoRedisClusterDataPointProvider.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "provider/qevVimoRemoteFileProvider.h"
#include "qevVimoClientConfigurationCheck.h"
#include "qevVimoConnectionSettings.h"
#include "qevVimoGlobal.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoUtil.h"

namespace zorv::vimo {

using zorv::config::MdBase;
using zorv::config::QevConfigException;
using zorv::config::classes::QevVimoConfigClass;

std::mutex QevVimoFactory::m_mutex_factory;
// Read by both GetInstanceInternal overloads. In automatic mode they build and register the
// providers themselves; in another mode they leave the registry as they find it.
std::atomic<QevVimoFactory::ConfigurableMode> QevVimoFactory::m_configurable_mode{
    QevVimoFactory::AUTOMATIC_CONFIGURABLE_MODE};
// Empty until a start-up has run to its end. The functions below read, set and reset it while
// holding g_lazy_init_mutex.
std::shared_ptr<QevVimo> QevVimoFactory::m_qev_vimo_impl;

namespace {

// Guards start-up and reset of the cached facade.
std::mutex g_lazy_init_mutex;

// The parameter trace shows that a secret is set, never its text.
std::string Masked(const std::string& value) { return value.empty() ? std::string() : std::string("********"); }

// "redis data point provider", with the role ("", "external ", "PUB/SUB ") in front and "cluster"
// for a cluster: the words of the start-up trace.
std::string ProviderWords(const std::string& role, QevVimoDbClientType type) {
    // The role brings its own trailing space: "external " with CLUSTER gives "external redis
    // cluster data point provider", and an empty role with another type gives "redis data point
    // provider".
    return role + "redis " + (type == QevVimoDbClientType::CLUSTER ? "cluster " : "") + "data point provider";
}

// One Redis provider of the entry's kind, with the trace of its creation.
std::shared_ptr<QevVimoDataPointProvider> MakeRedisProvider(
    const QevVimoFactory::ConfigurationPtr& configuration, const std::string& role, QevVimoDbClientType type,
    const std::string& host, uint16_t port, const std::shared_ptr<const VimoDbConfiguration>& connection_settings,
    log4cplus::Logger& logger) {
    LOG4CPLUS_TRACE(logger, "Creating " << ProviderWords(role, type) << " for server:" << host << ":" << port);
    // Each type other than CLUSTER gets the single-server provider.
    if (type == QevVimoDbClientType::CLUSTER)
        return std::make_shared<impl::QevVimoRedisClusterDataPointProvider>(configuration, host, port,
                                                                            connection_settings);
    return std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, host, port, connection_settings);
}

}  // namespace

log4cplus::Logger& QevVimoFactory::GetLogger() {
    static log4cplus::Logger logger = zorv::log::QevLogManager::GetLogger("QevVimoFactory");
    return logger;
}

// Start-up runs entirely under the lock, so threads that arrive meanwhile wait and then get the
// same facade. When a step raises, the cache stays empty and the next call starts again by reading
// the configuration.
std::shared_ptr<QevVimo> QevVimoFactory::GetInstanceInternal() {
    std::lock_guard<std::mutex> lock(g_lazy_init_mutex);
    LOG4CPLUS_TRACE(GetLogger(), "QevVimoFactory GetInstanceInternal called");
    if (m_qev_vimo_impl) return m_qev_vimo_impl;
    LOG4CPLUS_TRACE(GetLogger(), "QevVimoFactory neeeds to initialize FIRST");
    ConfigurationPtr configuration = ReadConfiguration();
    // In another mode this overload hands the configuration to the facade alone: it checks no
    // limits, registers no providers and leaves the global settings as they are.
    if (m_configurable_mode.load() == AUTOMATIC_CONFIGURABLE_MODE) {
        // Refused before anything is built from them.
        detail::CheckClientConfigurationLimits(*configuration, GetLogger());
        detail::CheckClientConfigurationProviders(*configuration, GetLogger());
        SetupVimoProviderFactory(configuration);
        SetupVimoGlobal(configuration);
    }
    m_qev_vimo_impl = std::make_shared<QevVimo>(configuration);
    return m_qev_vimo_impl;
}

// A facade that already exists wins: the configuration passed in is then ignored, even when it is
// null. To start with a different configuration, call ResetCacheInternal first.
std::shared_ptr<QevVimo> QevVimoFactory::GetInstanceInternal(ConfigurationPtr& configuration) {
    std::lock_guard<std::mutex> lock(g_lazy_init_mutex);
    if (m_qev_vimo_impl) return m_qev_vimo_impl;
    if (!configuration) {
        const std::string text = "Configuration for vimo is invalid: Not set.";
        LOG4CPLUS_ERROR(GetLogger(), text);
        throw QEV_CREATE_EXCEPTION(QevVimoException, text);
    }
    // Unlike in the overload without arguments, the limits are checked in each mode, because
    // SetupVimoGlobal below copies the settings in each mode too. Only the provider entries depend
    // on the mode, as only automatic mode builds providers from them.
    detail::CheckClientConfigurationLimits(*configuration, GetLogger());
    if (m_configurable_mode.load() == AUTOMATIC_CONFIGURABLE_MODE) {
        detail::CheckClientConfigurationProviders(*configuration, GetLogger());
        SetupVimoProviderFactory(configuration);
    }
    SetupVimoGlobal(configuration);
    m_qev_vimo_impl = std::make_shared<QevVimo>(configuration);
    return m_qev_vimo_impl;
}

// Drops the cache's reference only. Callers that still hold the facade keep it alive, and the
// registered providers and global settings stay in place. The next GetInstanceInternal builds a
// new facade, so an old and a new one can exist side by side.
void QevVimoFactory::ResetCacheInternal() {
    std::lock_guard<std::mutex> lock(g_lazy_init_mutex);
    m_qev_vimo_impl.reset();
}

QevVimoFactory::ConfigurationPtr QevVimoFactory::ReadConfiguration() {
    const std::string uri_text =
        "qev.config://" + QevVimoGlobal::GetTargetConfigStorage() + "/vimo/configurations/vimoClientConfig";
    std::shared_ptr<zorv::config::QevNodeContainer> node;
    try {
        node = zorv::config::QevConfigClient::RetrieveConfig(zorv::kesh::Uri(uri_text),
                                                             QevVimoGlobal::CONFIG_LATEST_VERSION);
    } catch (const QevConfigException& e) {
        // The handlers are tried from top to bottom, so the general std::exception one has to stay
        // last. A timeout is raised as its own type, which lets callers tell an unanswered request
        // from a configuration that could not be read.
        QEV_VIMO_LOG_AND_RAISE(GetLogger(), QevVimoException,
                               "Unexpected config exception occurred while retrieving configuration for " + uri_text +
                                   " What:" + e.what());
    } catch (const zorv::kesh::TimeoutException&) {
        QEV_VIMO_LOG_AND_RAISE(GetLogger(), QevVimoTimeoutException,
                               "Timeout while trying to connect to config server and retrieving configuration for " +
                                   uri_text + ".Check the config service settings");
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(GetLogger(), QevVimoException,
                               "Unexpected exception occurred while retrieving configuration for " + uri_text +
                                   " What:" + e.what());
    }
    // The cast gives null both for a null node and for a node of another class, so the one check
    // below covers the two cases.
    auto configuration = std::dynamic_pointer_cast<QevVimoConfigClass>(node);
    if (!configuration)
        QEV_VIMO_LOG_AND_RAISE(GetLogger(), QevVimoException, "Invalid configuration type for uri: " + uri_text);
    return configuration;
}

// Fills the registry in a fixed order: regular servers, external servers, PUB/SUB, directory,
// object store. There is no undo: if a step raises, what was registered before it stays, and the
// next run of this function clears it.
void QevVimoFactory::SetupVimoProviderFactory(ConfigurationPtr& configuration) {
    auto& registry = QevVimoProviderFactory::GetFactory();
    // Start-up can run again after a reset or a failed attempt. Without this, providers of the
    // earlier configuration could remain next to the new ones, for instance under an alias that is
    // no longer configured.
    registry.ClearAllDataPointProvidersInternal();
    QevVimoGlobal::GetGlobalFactory().SetTargetConfigStorageInternal("remote");
    log4cplus::Logger& logger = GetLogger();

    // The level is tested first so that the settings are read one by one only when the trace will
    // be written.
    if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
        // The table holds functions, not values, so each setting is read inside the try of the
        // loop below. One that cannot be read costs a warning, and the remaining ones are still
        // traced.
        const std::pair<const char*, std::function<std::string()>> parameters[] = {
            {"extRedisKeyExpireTime", [&] { return std::to_string(configuration->get_extRedisKeyExpireTime()); }},
            {"largeStorageLocation", [&] { return configuration->get_largeStorageLocation(); }},
            {"largeStorageEndpoint", [&] { return configuration->get_largeStorageEndpoint(); }},
            {"largeStorageAccessKey", [&] { return configuration->get_largeStorageAccessKey(); }},
            {"largeStorageSecretKey", [&] { return configuration->get_largeStorageSecretKey(); }},
            {"largeStorageBucketName", [&] { return configuration->get_largeStorageBucketName(); }},
            {"valueSizeLimitHDFS", [&] { return std::to_string(configuration->get_valueSizeLimitHDFS()); }},
            {"valueSizeLimitRedisExt", [&] { return std::to_string(configuration->get_valueSizeLimitRedisExt()); }},
            {"redisUser", [&] { return configuration->get_redisUser(); }},
            {"redisPassword", [&] { return configuration->get_redisPassword(); }},
            {"redisUserExternal", [&] { return configuration->get_redisUserExternal(); }},
            {"redisPasswordExternal", [&] { return configuration->get_redisPasswordExternal(); }},
        };
        for (const auto& [key, read] : parameters) {
            try {
                // The name of the key decides whether the text is masked. An empty secret stays
                // empty in the trace, which shows that it is not set.
                const std::string value = zorv::config::serialization::isSecretKey(key) ? Masked(read()) : read();
                LOG4CPLUS_TRACE(logger, "Configuration parameter " << key << ":" << value);
            } catch (const std::exception& e) {
                LOG4CPLUS_WARN(logger, "Configuration parameter " << key << " could not be obtained:" << e.what());
            }
        }
    }

    try {
        // One settings object is shared by all regular servers and the PUB/SUB provider, the other
        // by all external servers. Both are built before the first provider, so bad settings end
        // start-up with nothing registered.
        const std::shared_ptr<const VimoDbConfiguration> regular_settings =
            RedisConnectionSettings(*configuration, QevVimoRedisServerKind::REGULAR);
        const std::shared_ptr<const VimoDbConfiguration> external_settings =
            RedisConnectionSettings(*configuration, QevVimoRedisServerKind::EXTERNAL);
        const auto servers = configuration->get_redisServers();
        // A loop of its own, so the trace shows the whole list even when an entry cannot be parsed
        // and ends start-up in the next loop.
        for (const auto& entry : servers) LOG4CPLUS_TRACE(logger, "Configuration(redis server):" << entry);
        for (const auto& entry : servers) {
            const auto info = QevVimoUtil::ParseVimoDbServerInfo(entry);
            auto provider =
                MakeRedisProvider(configuration, "", info.type, info.host_name, info.port, regular_settings, logger);
            LOG4CPLUS_TRACE(logger, "Registering " << ProviderWords("", info.type) << " for order:" << info.order);
            // Registered under the order parsed from the entry, not under its position in the
            // list.
            registry.RegisterRegularDataPointProviderInternal(info.order, provider);
        }

        const auto externals = configuration->get_redisServersExternal();
        for (const auto& entry : externals) LOG4CPLUS_TRACE(logger, "Configuration(external redis server):" << entry);
        for (const auto& entry : externals) {
            const auto info = QevVimoUtil::ParseExternalDbServerInfo(entry);
            auto provider = MakeRedisProvider(configuration, "external ", info.type, info.host_name, info.port,
                                              external_settings, logger);
            LOG4CPLUS_TRACE(logger, "Registering " << ProviderWords("external ", info.type)
                                                   << " for alias:" << info.alias);
            // The alias is the key by which the provider is found again: a deletion takes it from
            // the record's location key and asks the registry for that provider. Renaming an alias
            // in the configuration therefore cuts off the values whose records name the old one.
            registry.RegisterExternalDataPointProviderInternal(info.alias, provider);
        }

        const std::string pub_sub_entry = configuration->getValue<std::string>("pubSubServerInfo", MdBase<std::string>());
        LOG4CPLUS_TRACE(logger, "Configuration(pub sub redis server):" << pub_sub_entry);
        const auto pub_sub_info = QevVimoUtil::ParseVimoDbServerInfo(pub_sub_entry);
        // PUB/SUB has a server entry of its own but connects with the regular settings, not the
        // external ones.
        auto pub_sub = MakeRedisProvider(configuration, "PUB/SUB ", pub_sub_info.type, pub_sub_info.host_name,
                                         pub_sub_info.port, regular_settings, logger);
        LOG4CPLUS_TRACE(logger, "Registering " << ProviderWords("PUB/SUB ", pub_sub_info.type));
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(pub_sub);
        LOG4CPLUS_TRACE(logger, "Starting subscription on " << ProviderWords("PUB/SUB ", pub_sub_info.type));
        // Started after the registration, so code that runs on an incoming message can already get
        // the provider from the registry.
        pub_sub->StartSubscription();

        LOG4CPLUS_TRACE(logger, "Creating QevVimoDirectoryTreeProvider");
        auto directory = std::make_shared<impl::QevVimoDirectoryTreeProvider>();
        LOG4CPLUS_TRACE(logger, "Registering QevVimoDirectoryTreeProvider");
        registry.RegisterDirectoryProviderInternal(directory);

        const std::string location_for_trace = configuration->get_largeStorageLocation();
        LOG4CPLUS_TRACE(logger, "Creating QevVimoRemoteFileProvider for service endpoint:" << location_for_trace);
        const std::string bucket = configuration->getValue<std::string>("largeStorageBucketName", MdBase<std::string>());
        const std::string secret = configuration->getValue<std::string>("largeStorageSecretKey", MdBase<std::string>());
        const std::string access = configuration->getValue<std::string>("largeStorageAccessKey", MdBase<std::string>());
        const std::string endpoint = configuration->getValue<std::string>("largeStorageEndpoint", MdBase<std::string>());
        const std::string location = configuration->get_largeStorageLocation();
        // All five arguments are strings, so the compiler does not notice a swap. The order is
        // location, endpoint, access key, secret key, bucket.
        auto remote = std::make_shared<impl::QevVimoRemoteFileProvider>(location, endpoint, access, secret, bucket);
        LOG4CPLUS_TRACE(logger, "Created QevVimoRemoteFileProvider for service endpoint:" << location);
        LOG4CPLUS_TRACE(logger, "Registering external remote fs data point provider for alias:"
                                    << QevVimoProviderFactory::REMOTE_FS_ALIAS);
        // The object store is registered among the external providers under a fixed alias.
        // Deletion looks it up by the same constant when a record's location is REMOTEFS.
        QevVimoProviderFactory::RegisterExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS, remote);
    } catch (const QevConfigException& e) {
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException, std::string("Unexpected config exception occurred. What:") + e.what());
    } catch (const std::exception& e) {
        // A standard exception raised by any step above, a timeout too, reaches the caller as a
        // QevVimoException. Its original type is lost and only its text is kept.
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException, std::string("Unexpected exception occurred. What:") + e.what());
    }
}

namespace {

// One of the three integer settings, converted as a signed 32-bit value is. A failure is logged at
// `level` and raised in the name of `operation`, the reader that asked.
size_t ReadSizeSetting(const std::function<int32_t()>& read, log4cplus::Logger& logger, log4cplus::LogLevel level,
                       const char* operation) {
    // Declared outside the try so that both handlers only fill it in, and the logging and raising
    // below are written once.
    std::string text;
    try {
        // A negative setting wraps around: -1 becomes the largest size_t, 18446744073709551615
        // where size_t has 64 bits.
        return static_cast<size_t>(read());
    } catch (const QevConfigException& e) {
        text = std::string("Unexpected config exception occurred: ") + e.what();
    } catch (const std::exception& e) {
        text = std::string("Unknown error occurred ") + e.what();
    }
    // Called directly, not through the logging macros, so that the entry carries the name of the
    // asking reader and not that of this helper. The exception below is built by hand for the same
    // reason.
    logger.log(level, text, __FILE__, __LINE__, operation);
    throw zorv::error::details::CreateExceptionObject<QevVimoException>(0, __FILE__, __LINE__, operation, text);
}

}  // namespace

size_t QevVimoFactory::GetValueSizeLimitExternalDb(ConfigurationPtr& configuration) {
    // __func__ is evaluated here, outside the lambda, and so names this method; inside the lambda
    // it would name the lambda's call operator. The getter itself runs only within the helper's
    // try.
    return ReadSizeSetting([&] { return configuration->get_valueSizeLimitRedisExt(); }, GetLogger(), log4cplus::DEBUG_LOG_LEVEL,
                           __func__);
}

size_t QevVimoFactory::GetValueSizeLimitRemoteFs(ConfigurationPtr& configuration) {
    // A failure is logged as an error here, whereas the other two readers log theirs at debug
    // level. The exception raised is of the same type in all three.
    return ReadSizeSetting([&] { return configuration->get_valueSizeLimitHDFS(); }, GetLogger(), log4cplus::ERROR_LOG_LEVEL,
                           __func__);
}

// This value feeds the global setting. Deletion does not go through here: ExternalValueExpireTime
// reads the same setting from the facade's configuration each time it is called.
size_t QevVimoFactory::ExternalDbKeyExpireTime(ConfigurationPtr& configuration) {
    return ReadSizeSetting([&] { return configuration->get_extRedisKeyExpireTime(); }, GetLogger(), log4cplus::DEBUG_LOG_LEVEL,
                           __func__);
}

// Copies the three settings once per start-up, so a later change to the configuration object does
// not reach the global values by itself. Each setting is read just before it is stored: if the
// second read fails, the first value is already replaced, but no facade is created.
void QevVimoFactory::SetupVimoGlobal(ConfigurationPtr& configuration) {
    QevVimoGlobal::SetValueSizeLimitExternalDb(GetValueSizeLimitExternalDb(configuration));
    QevVimoGlobal::SetValueSizeLimitRemoteFs(GetValueSizeLimitRemoteFs(configuration));
    QevVimoGlobal::SetExternalDbKeyExpireTime(ExternalDbKeyExpireTime(configuration));
}

}  // namespace zorv::vimo
