#pragma once
// A data point provider that keeps the current value of every data point in process memory, for
// tests and for programs that run without Redis. Register one instance as the regular and as the
// publish/subscribe provider; data points, the facade and the Python module then run unchanged.
//
// Only values live here: a data point's configuration node and metadata stay in the configuration
// service, which is read to rebuild a data point object and whose node is removed on deletion.
// Entries are keyed by the URI's full text as passed (no normalisation).
//
// A stored value object is never replaced: a write decodes its record and copies it into the same
// object. ReadValue hands out that object itself, so a caller that keeps it sees later writes, and
// a change made to it (the stale check sets quality BAD) stays until the next write. A caller must
// not read such an object while another thread writes the same data point.
//
// Publishing hands messages to the listeners on the publishing thread; nothing crosses process
// boundaries. "CREATED_DPS" and data point channels reach every listener (each picks what concerns
// it); "DELETED_DPS" and "METADATA_UPDATE" reach none: deletions reach the listeners only from
// DeleteDataPoint of this provider.
//
// Ownership: the provider must be owned by std::shared_ptr; CreateDataPoint and GetDataPoint
// raise std::bad_weak_ptr otherwise.
//
// Threading: every operation runs on the caller's thread. m_mutex_storage guards the entries and
// every update of a stored value; it is never held while a listener runs, and listeners are
// called on a copy of the listener map taken under m_mutex_subscriptions, so a listener may read,
// write, create, fetch, delete, subscribe or publish through this provider from its callback.

#include <log4cplus/loggingmacros.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QevVimoConfigClass.h"
#include "QevVimoDataPointInfo.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "config/QevDataPointMetadataBase.h"
#include "kesh/TimeoutException.h"
#include "provider/qevVimoDataPointProviderImplBase.h"
#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoSubscriptionChannel.h"
#include "qevVimoDataPointFactory.h"
#include "qevVimoDataPointValueUtil.h"
#include "qevVimoGlobal.h"
#include "qevVimoListenerCall.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoSerializationUtil.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::test {

class QEV_VIMO_VISIBLE QevVimoInMemoryDataPointProvider
    : public impl::QevVimoDataPointProviderImplBase,
      public std::enable_shared_from_this<QevVimoInMemoryDataPointProvider> {
public:
    using ConfigurationPtr = std::shared_ptr<zorv::config::classes::QevVimoConfigClass>;
    using ProviderPtr = std::shared_ptr<QevVimoDataPointProvider>;

    // Empty storage, no listeners. The configuration is handed to every data point made here.
    explicit QevVimoInMemoryDataPointProvider(const ConfigurationPtr& configuration)
        : QevVimoDataPointProviderImplBase("QevVimoInMemoryDataPointProvider"), m_configuration(configuration) {}

    // A new entry holding the default value of the metadata's type; QevVimoDpExistsException
    // when the URI's text is stored already. Nothing is written or published.
    std::shared_ptr<QevVimoTypedDataBase> CreateDataPoint(const Uri& uri, MetadataPtr& definition,
                                                          DataPointInfoPtr& data_point_info) override {
        std::lock_guard<std::mutex> lock(m_mutex_storage);
        if (m_storage.count(uri.string())) throw QEV_CREATE_EXCEPTION(QevVimoDpExistsException, uri.string());
        ProviderPtr pubsub = QevVimoProviderFactory::GetPubSubDataPointProvider();
        ProviderPtr self = shared_from_this();
        return CreateDataPointAndStorageInternal(uri, definition->getType(), self, pubsub, definition, m_configuration,
                                                 data_point_info, true);
    }

    // The stored value object itself; the read policy is ignored.
    std::shared_ptr<QevVimoDpValueBase> ReadValue(const Uri& uri, ReadPolicy) override {
        std::lock_guard<std::mutex> lock(m_mutex_storage);
        return StoredValue(uri);
    }

    std::string ReadValueRaw(const Uri&, const std::string&, int32_t, ReadPolicy) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }

    // As the variant with quality, quality OK.
    std::unique_ptr<ByteBuffer> WriteValue(const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value,
                                           size_t value_size, int64_t timestamp, QevVimoDataLocation data_location,
                                           const std::string& trace, const ExpirePolicy& expire_policy) override {
        return WriteValue(uri, qev_basic_data_type, value, value_size, timestamp, QevVimoDpQuality::OK, data_location,
                          trace, expire_policy, RecordWrite::kUpdate);
    }

    void WriteValueDataLocationKey(const Uri&, const std::string&, int64_t, QevVimoDpQuality, QevBasicDataType,
                                   QevVimoDataLocation, const std::string&, int32_t, RecordWrite) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }

    int32_t WriteValueRaw(const Uri&, const std::string&, const char*, size_t, size_t, const ExpirePolicy&) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }

    // Encodes the record and copies it into the stored value object; returns the record. A null
    // value changes nothing and returns an empty pointer. As the Redis provider, a write lands only
    // on its own data point: without entry (deleted) it raises QevVimoDpUndefinedException, over a
    // stored value of another type code (made again with another type) QevVimoInvalidTypeException
    // (see QevVimoDataPointValueUtil::OtherTypeHeld), and the value stays as it was. The expire
    // policy is ignored, and so is the kind of write: the entry made by CreateDataPoint is the new
    // data point's own. Nothing is published.
    std::unique_ptr<ByteBuffer> WriteValue(const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value,
                                           size_t value_size, int64_t timestamp, QevVimoDpQuality quality,
                                           QevVimoDataLocation data_location, const std::string& trace,
                                           const ExpirePolicy&, RecordWrite) override {
        std::lock_guard<std::mutex> lock(m_mutex_storage);
        if (!value) return nullptr;
        std::shared_ptr<QevVimoDpValueBase> stored = StoredValue(uri);
        if (stored->GetType() != qev_basic_data_type)
            throw QevVimoDataPointValueUtil::OtherTypeHeld(uri.string(), stored->GetType(), qev_basic_data_type);
        std::unique_ptr<ByteBuffer> record = QevVimoSerializationUtil::SerializeDp(
            qev_basic_data_type, value, value_size, timestamp, quality, data_location, trace);
        DeserializedDpValue decoded =
            QevVimoSerializationUtil::DeserializeDp(record->getBuffer() + record->getPosition(), record->getRemaining());
        QevVimoDataPointValueUtil::WriteDataPointValue(stored, decoded, 0, false);
        return record;
    }

    // Removes the entry and the configuration node, then calls OnDeleted on every listener,
    // whatever URI it subscribed with. A listener that raises is logged; the others are still
    // called, and the deletion stands.
    void DeleteDataPoint(const Uri& uri) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex_storage);
            auto found = m_storage.find(uri.string());
            if (found == m_storage.end()) throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
            m_storage.erase(found);
            QevVimoUtil::RemoveDataPointConfiguration(uri, m_logger);
        }
        for (const auto& entry : GetSubscriptions())
            CallListener(m_logger, "OnDeleted", uri, entry.first, [&] { entry.first->OnDeleted(uri); });
    }

    void DeleteValueRaw(const Uri&, const std::string&, int32_t, int64_t) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }

    // A data point object rebuilt from its configuration node, its metadata and the stored value;
    // the read policy is ignored. A URI without entry or without configuration node raises
    // QevVimoDpUndefinedException; other configuration failures QevVimoException or
    // QevVimoTimeoutException.
    std::shared_ptr<QevVimoTypedDataBase> GetDataPoint(const Uri& uri, ReadPolicy) override {
        try {
            std::lock_guard<std::mutex> lock(m_mutex_storage);
            return GetDataPointInternal(uri);
        } catch (const std::bad_weak_ptr&) {
            throw;  // not owned by a shared pointer: a programming error, not a storage failure
        } catch (const zorv::config::QevPathNotFound&) {
            throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
        } catch (const zorv::config::QevConfigException& e) {
            throw QEV_CREATE_EXCEPTION(QevVimoException, std::string("Unexpected config exception occurred: ") + e.what());
        } catch (const zorv::kesh::TimeoutException&) {
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                                   "Timeout while trying to connect to config server and retrieving meta data. Check "
                                   "the config service settings");
        } catch (const QevVimoException&) {
            throw;
        } catch (const std::exception& e) {
            throw QEV_CREATE_EXCEPTION(QevVimoException, std::string("Unknown error occurred ") + e.what());
        }
    }

    // Delivers the message to the listeners on this thread (see the header comment). A listener's
    // std::exception is written to standard error and the other listeners still run.
    void Publish(const std::string& channel, std::string_view message) override {
        using Channel = QevVimoSubscriptionChannel;
        if (channel == Channel::GetChannelName(Channel::DELETED_DPS) ||
            channel == Channel::GetChannelName(Channel::METADATA_UPDATE))
            return;
        const char* failure = channel == Channel::GetChannelName(Channel::CREATED_DPS)
                                  ? "Informing subscriber OnMessage failed: "
                                  : "Informing subscriber OnMessage dp failed: ";
        for (const auto& entry : GetSubscriptions()) {
            try {
                entry.first->OnMessage(channel, message);
            } catch (const std::exception& e) {
                std::cerr << failure << e.what() << '\n';
            }
        }
    }

    void Expire(const Uri&, const ExpirePolicy&, bool) override {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Not implemented");
    }

    // Stores the default value of `qev_basic_type` under the URI's text (replacing any entry) and
    // makes the data point object over it. When making the object fails with a QevVimoException
    // the entry is removed again. `meta_data` and `data_point_info` are not used. The caller holds
    // m_mutex_storage.
    std::shared_ptr<QevVimoTypedDataBase> CreateDataPointAndStorageInternal(
        const Uri& uri, QevBasicDataType qev_basic_type, const ProviderPtr& data_point_provider,
        const ProviderPtr& data_point_provider_pubsub, const MetadataPtr& /*meta_data*/,
        const ConfigurationPtr& configuration, const DataPointInfoPtr& /*data_point_info*/, bool is_first_created) {
        std::shared_ptr<QevVimoDpValueBase> value = QevVimoDataPointValueUtil::CreateDefaultDataPointValue(qev_basic_type);
        const std::string key = uri.string();
        try {
            m_storage.erase(key);
            m_storage.emplace(key, value);
            return QevVimoDataPointFactory::CreateDataPoint(uri, qev_basic_type, value, data_point_provider,
                                                            data_point_provider_pubsub, configuration,
                                                            is_first_created);
        } catch (const QevVimoException&) {
            m_storage.erase(key);
            throw;
        }
    }

    // The data point object over the value stored under the URI's text (QevVimoDpUndefinedException
    // without one). The caller holds m_mutex_storage.
    std::shared_ptr<QevVimoTypedDataBase> CreateDataPointFromStorageInternal(
        const Uri& uri, QevBasicDataType qev_basic_type, const ProviderPtr& data_point_provider,
        const ProviderPtr& data_point_provider_pubsub, const MetadataPtr& /*meta_data*/,
        const ConfigurationPtr& configuration, const DataPointInfoPtr& /*data_point_info*/, bool is_first_created) {
        std::shared_ptr<QevVimoDpValueBase> value = StoredValue(uri);
        return QevVimoDataPointFactory::CreateDataPoint(uri, qev_basic_type, value, data_point_provider,
                                                        data_point_provider_pubsub, configuration, is_first_created);
    }

    // Reads the configuration node and metadata of the data point and rebuilds its object over the
    // stored value; configuration failures pass through untranslated. The caller holds
    // m_mutex_storage.
    std::shared_ptr<QevVimoTypedDataBase> GetDataPointInternal(const Uri& uri) {
        const Uri config_uri(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix() + uri.path());
        DataPointInfoPtr data_point_info =
            zorv::config::QevConfigClient::GetConfigData<zorv::config::classes::QevVimoDataPointInfo>(
                config_uri, QevVimoGlobal::CONFIG_LATEST_VERSION);
        // A node of another class names no data point.
        if (!data_point_info) throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
        MetadataPtr metadata = zorv::config::QevConfigClient::RetrieveMetadata(
            QevVimoGlobal::GetTargetConfigStorage(), data_point_info->get_metaDataInstanceName(),
            QevVimoGlobal::CONFIG_LATEST_VERSION);
        ProviderPtr pubsub = QevVimoProviderFactory::GetPubSubDataPointProvider();
        ProviderPtr self = shared_from_this();
        return CreateDataPointFromStorageInternal(uri, metadata->getType(), self, pubsub, metadata, m_configuration,
                                                  data_point_info, false);
    }

    // Drops every entry (listeners stay).
    void ClearAll() {
        std::lock_guard<std::mutex> lock(m_mutex_storage);
        m_storage.clear();
    }

private:
    // The caller holds m_mutex_storage.
    std::shared_ptr<QevVimoDpValueBase> StoredValue(const Uri& uri) const {
        auto found = m_storage.find(uri.string());
        if (found == m_storage.end()) throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
        return found->second;
    }

    const ConfigurationPtr m_configuration;
    std::map<std::string, std::shared_ptr<QevVimoDpValueBase>> m_storage;
    std::mutex m_mutex_storage;
};

}  // namespace zorv::vimo::test
