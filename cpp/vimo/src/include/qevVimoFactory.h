#pragma once
// The entry point of every program: configures the library on first use and hands out the one
// database facade and the one change publisher of the process.
//
// Start-up is lazy and happens once: the first GetInstance() reads the client configuration node
// "qev.config://" + storage + "/vimo/configurations/vimoClientConfig". In the automatic mode (the
// default) it refuses values that cannot work ("Invalid client configuration: ..."), then clears
// the provider registry and registers every provider the configuration names (regular Redis or
// Redis Cluster servers, external databases by alias, the publish/subscribe server with its
// subscription thread, the directory tree, the object store), each Redis provider logging in with
// the configuration's login for its kind of server, and copies the size limits and the external
// key expire time into QevVimoGlobal. In the user mode the program registers providers and sets
// the limits itself; a configuration it hands in has its limits checked the same way. A failed
// start-up caches nothing; the next call starts over.
//
// Threading: one process-wide start-up mutex is held for the whole of a start-up (connections and
// the directory fill included), so concurrent first calls wait and receive the one facade. Nothing
// that start-up calls may ask the factory for the facade again.

#include <atomic>
#include <memory>
#include <mutex>

#include "QevVimoConfigClass.h"
#include "qevVimo.h"
#include "qevVimoExport.h"
#include "qevVimoPublisher.h"

namespace log4cplus {
class Logger;
}

namespace zorv::vimo {

class QEV_VIMO_VISIBLE QevVimoFactory {
public:
    using ConfigurationPtr = std::shared_ptr<zorv::config::classes::QevVimoConfigClass>;

    enum ConfigurableMode : int { AUTOMATIC_CONFIGURABLE_MODE = 0, USER_CONFIGURABLE_MODE = 1 };

    // The facade, starting the library on first use.
    static std::shared_ptr<QevVimo> GetInstance() { return GetInstanceInternal(); }
    // The same with the caller's client configuration instead of the stored one; the cached
    // facade (configuration ignored) when one exists.
    static std::shared_ptr<QevVimo> GetInstanceWithConfig(ConfigurationPtr& configuration) {
        return GetInstanceInternal(configuration);
    }
    // The publisher, after making sure the library is started.
    static std::shared_ptr<QevVimoPublisher> GetPublisherInstance() { return GetPublisherInstanceInternal(); }
    // Drops the cached facade only; providers and settings stay.
    static void ResetCache() { ResetCacheInternal(); }
    // Takes effect at the next start-up.
    static void SetConfigurableMode(ConfigurableMode mode) {
        std::lock_guard<std::mutex> lock(m_mutex_factory);
        m_configurable_mode.store(mode);
    }

    QevVimoFactory() = delete;

private:
    class QevVimoPublisherImpl;

    static std::shared_ptr<QevVimo> GetInstanceInternal();
    static std::shared_ptr<QevVimo> GetInstanceInternal(ConfigurationPtr& configuration);
    static std::shared_ptr<QevVimoPublisher> GetPublisherInstanceInternal();
    static void ResetCacheInternal();
    static ConfigurationPtr ReadConfiguration();
    static void SetupVimoProviderFactory(ConfigurationPtr& configuration);
    static void SetupVimoGlobal(ConfigurationPtr& configuration);
    static size_t GetValueSizeLimitExternalDb(ConfigurationPtr& configuration);
    static size_t GetValueSizeLimitRemoteFs(ConfigurationPtr& configuration);
    static size_t ExternalDbKeyExpireTime(ConfigurationPtr& configuration);
    static log4cplus::Logger& GetLogger();

    static std::mutex m_mutex_factory;
    // Atomic: start-up reads it under its own mutex while a program may set it under this one.
    static std::atomic<ConfigurableMode> m_configurable_mode;
    static std::shared_ptr<QevVimo> m_qev_vimo_impl;
};

}  // namespace zorv::vimo
