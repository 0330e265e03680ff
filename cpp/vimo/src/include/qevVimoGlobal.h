#pragma once
// Process-wide settings of the client library: write and formula switches, the configuration
// storage and data points path, value size limits, the external key expiry time and the Redis
// connection settings.
//
// One object per process: GetGlobalFactory() is defined in the client library (not inline), so the
// library, the Python module, other extensions and the programs share it whatever their build
// flags (with link-time optimisation, a function-local static of an inline function becomes a
// private copy of each module). Switches and size settings are atomics; everything else is
// guarded by m_mutex_target_config, which is held only for a copy or an assignment and is always
// the last lock taken.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/QevConfigClient.h"
#include "kesh/Tracing.h"
#include "qevVimoExceptions.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

// Redis connection settings; the providers read them when they create their clients. The login
// (db_user, db_password) is sent on every connection; user "default" without a password sends no
// login, as for a server without access control. db_password is a secret: never log it.
struct QEV_VIMO_VISIBLE VimoDbConfiguration {
    size_t db_connection_pool_size = 15;
    size_t db_subscriber_connection_pool_size = 3;
    int64_t db_connection_pool_conn_lifetime_ms = 30000;
    int64_t db_subscriber_connection_pool_conn_lifetime_ms = 30000;
    int64_t db_connection_pool_wait_timeout_ms = 10000;
    int64_t db_subscriber_connection_pool_wait_timeout_ms = 10000;
    int64_t db_subscriber_socket_timeout_ms = 500;
    int64_t db_socket_timeout_ms = 15000;
    int32_t db_num_of_read_attempts = 12;
    std::chrono::milliseconds db_read_again_after_timeout_ms{60};
    std::string db_user = "default";
    std::string db_password;
    // Messages received while the listeners are busy wait in memory up to this many bytes; more
    // are dropped (and logged).
    size_t db_subscriber_queue_limit_bytes = size_t{64} << 20;
};

class QEV_VIMO_VISIBLE QevVimoGlobal {
public:
    static const std::string CONFIG_SERVICE_ENDPOINT;
    static constexpr int32_t CONFIG_VERSION = 1;
    static constexpr int32_t CONFIG_FIRST_VERSION = 1;
    static constexpr int32_t CONFIG_LATEST_VERSION = -1;
    static constexpr int32_t PRIORITY_VERSION = 1;
    static constexpr int32_t DEFAULT_NEW_KEYS_EXPIRE_TIME_MS = 600000;
    static constexpr int32_t EXTERNALDB_KEY_EXPIRE_TIME_MS = 1000;
    // The data point's lock in its store (QevVimoDataPointProvider::Lock), taken around every change
    // of the external slices a record names: held at most, and waited for at most.
    static constexpr std::chrono::seconds DATA_POINT_LOCK_VALIDITY{30};
    static constexpr std::chrono::seconds DATA_POINT_LOCK_TIMEOUT{30};
    static constexpr zorv::kesh::tracing::SpanKind SPAN_KIND_PUBLISHER = zorv::kesh::tracing::SpanKind::kProducer;

    ~QevVimoGlobal() = default;
    QevVimoGlobal(const QevVimoGlobal&) = delete;
    QevVimoGlobal& operator=(const QevVimoGlobal&) = delete;

    static bool IsWriteEnabled() { return GetGlobalFactory().IsWriteEnabledInternal(); }
    static void SetWriteEnabled(bool enable) { GetGlobalFactory().SetWriteEnabledInternal(enable); }
    static bool IsCheckFormulaIfWriteEnabled() { return GetGlobalFactory().IsCheckFormulaIfWriteEnabledInternal(); }
    static void SetCheckFormulaIfWriteEnabled(bool enable) {
        GetGlobalFactory().SetCheckFormulaIfWriteEnabledInternal(enable);
    }
    static bool IsCalcEnabled() { return GetGlobalFactory().IsCalcEnabledInternal(); }
    static void SetCalcEnabled(bool enable) { GetGlobalFactory().SetCalcEnabledInternal(enable); }
    static std::string GetTargetConfigStorage() { return GetGlobalFactory().GetTargetConfigStorageInternal(); }
    static void SetTargetConfigStorage(const std::string& storage) {
        GetGlobalFactory().SetTargetConfigStorageInternal(storage);
    }
    static std::string GetTargetConfigDataPointsPath() {
        return GetGlobalFactory().GetTargetConfigDataPointsPathInternal();
    }
    static void SetTargetConfigDataPointsPath(const std::string& path) {
        GetGlobalFactory().SetTargetConfigDataPointsPathInternal(path);
    }
    static std::string GetTargetConfigDataPointsUriPrefix() {
        return GetGlobalFactory().GetTargetConfigDataPointsUriPrefixInternal();
    }
    static size_t GetValueSizeLimitExternalDb() { return GetGlobalFactory().GetValueSizeLimitExternalDbInternal(); }
    static void SetValueSizeLimitExternalDb(size_t limit) {
        GetGlobalFactory().SetValueSizeLimitExternalDbInternal(limit);
    }
    static size_t GetValueSizeLimitRemoteFs() { return GetGlobalFactory().GetValueSizeLimitRemoteFsInternal(); }
    static void SetValueSizeLimitRemoteFs(size_t limit) { GetGlobalFactory().SetValueSizeLimitRemoteFsInternal(limit); }
    static size_t GetExternalDbKeyExpireTime() { return GetGlobalFactory().GetExternalDbKeyExpireTimeInternal(); }
    static void SetExternalDbKeyExpireTime(size_t ms) { GetGlobalFactory().SetExternalDbKeyExpireTimeInternal(ms); }
    static std::shared_ptr<VimoDbConfiguration> GetVimoDbConfiguration() {
        return GetGlobalFactory().GetVimoDbConfigurationInternal();
    }
    static void SetVimoDbConfiguration(std::shared_ptr<VimoDbConfiguration> configuration) {
        GetGlobalFactory().SetVimoDbConfigurationInternal(std::move(configuration));
    }

    // The one settings object of the process (library code only).
    [[gnu::hot]] static QevVimoGlobal& GetGlobalFactory();

    bool IsWriteEnabledInternal() const { return m_is_write_enabled.load(); }
    void SetWriteEnabledInternal(bool enable) {
        m_is_write_enabled.store(enable);
        zorv::config::QevConfigClient::SetWriteEnabled(enable);
    }
    bool IsCheckFormulaIfWriteEnabledInternal() const { return m_is_formula_check_enabled.load(); }
    void SetCheckFormulaIfWriteEnabledInternal(bool enable) { m_is_formula_check_enabled.store(enable); }
    bool IsCalcEnabledInternal() const { return m_is_calc_enabled.load(); }
    void SetCalcEnabledInternal(bool enable) { m_is_calc_enabled.store(enable); }

    std::string GetTargetConfigStorageInternal() const {
        std::lock_guard<std::mutex> lock(m_mutex_target_config);
        return m_target_config_storage;
    }
    void SetTargetConfigStorageInternal(const std::string& storage) {
        static const std::vector<std::string> allowed = {"cache", "local", "remote"};
        std::lock_guard<std::mutex> lock(m_mutex_target_config);
        for (const auto& candidate : allowed) {
            if (candidate == storage) {
                m_target_config_storage = storage;
                return;
            }
        }
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Invalid config storage");
    }
    std::string GetTargetConfigDataPointsPathInternal() const {
        std::lock_guard<std::mutex> lock(m_mutex_target_config);
        return m_target_config_data_points_path;
    }
    void SetTargetConfigDataPointsPathInternal(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex_target_config);
        m_target_config_data_points_path = path;
    }
    std::string GetTargetConfigDataPointsUriPrefixInternal() const {
        return "qev.config://" + GetTargetConfigStorageInternal() + GetTargetConfigDataPointsPathInternal();
    }
    size_t GetValueSizeLimitExternalDbInternal() const { return m_value_size_limit_externaldb.load(); }
    void SetValueSizeLimitExternalDbInternal(size_t limit) { m_value_size_limit_externaldb.store(limit); }
    size_t GetValueSizeLimitRemoteFsInternal() const { return m_value_size_limit_remotefs.load(); }
    void SetValueSizeLimitRemoteFsInternal(size_t limit) { m_value_size_limit_remotefs.store(limit); }
    size_t GetExternalDbKeyExpireTimeInternal() const { return m_externaldb_key_expire_time.load(); }
    void SetExternalDbKeyExpireTimeInternal(size_t ms) { m_externaldb_key_expire_time.store(ms); }
    std::shared_ptr<VimoDbConfiguration> GetVimoDbConfigurationInternal() const {
        std::lock_guard<std::mutex> lock(m_mutex_target_config);
        return m_vimo_db_configuration;
    }
    void SetVimoDbConfigurationInternal(std::shared_ptr<VimoDbConfiguration> configuration) {
        std::lock_guard<std::mutex> lock(m_mutex_target_config);
        m_vimo_db_configuration = std::move(configuration);
    }

private:
    QevVimoGlobal() = default;

    std::atomic<bool> m_is_write_enabled{true};
    std::atomic<bool> m_is_formula_check_enabled{false};
    std::atomic<bool> m_is_calc_enabled{false};
    // Read on every write: atomics, like the switches.
    std::atomic<size_t> m_value_size_limit_externaldb{0};
    std::atomic<size_t> m_value_size_limit_remotefs{0};
    std::atomic<size_t> m_externaldb_key_expire_time{0};
    mutable std::mutex m_mutex_target_config;
    std::string m_target_config_data_points_path = "/vimo/datapoints";
    std::string m_target_config_storage = "remote";
    std::shared_ptr<VimoDbConfiguration> m_vimo_db_configuration = std::make_shared<VimoDbConfiguration>();
};

}  // namespace zorv::vimo
