#pragma once
// The provider of values kept in the object store: one unsliced object per value, under the
// folder "<data point path without its leading />/1/" and the writer's key. It offers only the
// raw-value operations; every other operation raises at once. Objects are never removed or
// expired. The object-store client is made on first use (and again after a failed attempt).
//
// Threading: any thread may call the raw operations at once; they share the one client.

#include <log4cplus/logger.h>

#include <memory>
#include <mutex>
#include <string>

#include "provider/qevVimoDataPointProvider.h"
#include "storage/QevS3Storage.h"
#include "storage/S3Configuration.h"

namespace zorv::vimo::impl {

class QEV_VIMO_VISIBLE QevVimoRemoteFileProvider : public QevVimoDataPointProvider {
public:
    // The settings are kept; the store is not contacted here.
    QevVimoRemoteFileProvider(const std::string& remote_url, const std::string& remote_root_folder,
                              const std::string& access_key, const std::string& secret_key,
                              const std::string& bucket_name);
    ~QevVimoRemoteFileProvider() override;

    std::string ReadValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                             ReadPolicy read_policy) override;
    // The object received straight into the memory `destination` gives (sized once, from the
    // store's answer): a large value is held once. Objects never expire: returns false.
    bool ReadValueRawInto(const Uri& uri, const std::string& key_name, int32_t num_of_slices, ReadPolicy read_policy,
                          const std::function<char*(size_t size)>& destination) override;
    int32_t WriteValueRaw(const Uri& uri, const std::string& key_name, const char* value, size_t value_size,
                          size_t slice_size, const ExpirePolicy& expire_policy) override;
    void DeleteValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                        int64_t expire_time_ms) override;

    std::shared_ptr<QevVimoTypedDataBase> CreateDataPoint(const Uri& uri, MetadataPtr& metadata,
                                                          DataPointInfoPtr& data_point_config_node) override;
    std::shared_ptr<QevVimoDpValueBase> ReadValue(const Uri& uri, ReadPolicy read_policy) override;
    std::unique_ptr<ByteBuffer> WriteValue(const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value,
                                           size_t value_size, int64_t timestamp, QevVimoDataLocation data_location,
                                           const std::string& trace, const ExpirePolicy& expire_policy) override;
    void WriteValueDataLocationKey(const Uri& uri, const std::string& data_location_key, int64_t timestamp,
                                   QevVimoDpQuality quality, QevBasicDataType data_type,
                                   QevVimoDataLocation data_location, const std::string& trace,
                                   int32_t num_of_slices, RecordWrite kind) override;
    std::unique_ptr<ByteBuffer> WriteValue(const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value,
                                           size_t value_size, int64_t timestamp, QevVimoDpQuality quality,
                                           QevVimoDataLocation data_location, const std::string& trace,
                                           const ExpirePolicy& expire_policy, RecordWrite kind) override;
    void DeleteDataPoint(const Uri& uri) override;
    std::shared_ptr<QevVimoTypedDataBase> GetDataPoint(const Uri& uri, ReadPolicy read_policy) override;
    void Subscribe(const Uri& uri, const std::shared_ptr<QevVimoDataPointProviderListener>& listener) override;
    void Unsubscribe(const Uri& uri, const std::shared_ptr<QevVimoDataPointProviderListener>& listener) override;
    void StartSubscription() override;
    void StopSubscription() override;
    void Publish(const std::string& channel, std::string_view message) override;
    void Expire(const Uri& uri, const ExpirePolicy& expire_policy, bool is_key_sliced) override;

    // Folder of a data point's objects: its path without the leading "/", then "/1/" ("1/" when
    // the path already ends in "/").
    static std::string FolderOf(const Uri& uri);

private:
    zorv::storage::QevS3Storage& Storage();
    // Runs read(storage, folder of uri) for an unsliced value (any other count raises
    // QevVimoException); a failure is logged at ERROR and raised as QevVimoStorageError.
    template <class Read>
    void Reading(const Uri& uri, const std::string& key_name, int32_t num_of_slices, const Read& read);

    zorv::storage::S3Configuration m_configuration;
    log4cplus::Logger m_logger;
    std::unique_ptr<zorv::storage::QevS3Storage> m_qev_bigdata_storage;
    std::mutex m_initMutex;
};

}  // namespace zorv::vimo::impl
