#pragma once
// The database facade: creates data points from metadata instances (by name, by the default
// instance of a value type, or from a first value), fetches one data point or the data points that
// match glob patterns, tests existence, lists the children of a path and deletes a data point or a
// whole subtree. The start-up factory (qevVimoFactory.h) builds the one facade of a process;
// programs obtain it there and never construct it themselves.
//
// The facade keeps no data point state and holds no lock of its own (deleting a value kept in an
// external database takes the data point's lock in its store): every operation normalises its URI
// (QevVimoUtil::MakeVimoUri), finds the responsible provider in the process-wide registry and works
// through the provider interface, so any number of threads may use one facade at once. Data points
// it returns are new objects that belong to the caller.

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QevVimoConfigClass.h"
#include "config/QevDataPointMetadataBase.h"
#include "kesh/Uri.h"
#include "meta/MdVimo.h"
#include "meta/MdVimoArray.h"
#include "meta/MdVimoMatrix.h"
#include "provider/qevVimoDirectoryProvider.h"
#include "provider/qevVimoProviderFactory.h"
#include "qevVimoDataPoint.h"
#include "qevVimoDataPointCreation.h"
#include "qevVimoDataPointValueUtil.h"
#include "qevVimoDefaultMetadata.h"
#include "qevVimoExport.h"
#include "qevVimoGlobal.h"
#include "qevVimoTypedDataBase.h"
#include "qevVimoValueConstraints.h"

namespace zorv::vimo {

class QEV_VIMO_VISIBLE QevVimo {
public:
    using Uri = zorv::kesh::Uri;
    using ConfigurationPtr = std::shared_ptr<zorv::config::classes::QevVimoConfigClass>;
    using MetadataPtr = std::shared_ptr<zorv::config::QevDataPointMetadataBase>;

    // Expire time of the slices of a deleted external value when the configuration gives none.
    static constexpr int EXTERNALDB_KEY_EXPIRE_TIME_MS = 1000;

    // Keeps the client configuration; an empty pointer raises QevVimoException
    // "Configuration for vimo is invalid: Not set.".
    explicit QevVimo(const ConfigurationPtr& configuration);

    // A data point whose value type and defaults come from the named metadata instance; a name that
    // QevVimoUtil::CheckMetadataInstanceName refuses raises before anything is read or created.
    std::shared_ptr<QevVimoTypedDataBase> CreateDataPoint(const Uri& uri, const std::string& meta_data_instance_name);
    // The data point object of an existing data point, of its stored type.
    std::shared_ptr<QevVimoTypedDataBase> GetBasicDataPoint(const Uri& uri) const;
    // The server ("host:port") a read of the data point's record goes to now (on a Redis Cluster
    // the node that serves it, as far as the client knows); empty for a provider without servers.
    // Asks no server: a caller that met a QevVimoStorageTimeoutError tells by it which data points
    // that server holds.
    std::string GetDataPointServer(const Uri& uri) const;
    // False only for an undefined data point (one read attempt); other failures raise. The record
    // is not decoded: a damaged one still exists.
    bool DataPointExists(const Uri& uri);
    // The data points of the directory that match any of the glob patterns; failing ones are
    // logged and left out.
    std::vector<std::shared_ptr<QevVimoTypedDataBase>> GetDataPoints(const std::vector<Uri>& uris) const;
    // Children of a path: child URI text -> is a data point.
    std::map<std::string, bool> GetChildren(const Uri& uri) const;
    std::shared_ptr<QevVimoDirectoryProvider> GetDirectoryProvider() const;
    // Removes the value wherever it lives, the record and the configuration node, then announces
    // the deletion on "DELETED_DPS" and on the data point's channel. A record that cannot be
    // decoded goes all the same (WARN: a value it names elsewhere cannot be located and stays).
    void DeleteDataPoint(const Uri& uri);
    // Deletes every data point below the path (damaged records too, as DeleteDataPoint does);
    // returns how many. One deleted meanwhile by another process is not counted.
    size_t DeleteDataPointHierarchy(const Uri& uri);

    // --- Typed operations (header code) ---------------------------------------------------------
    // The same as CreateDataPoint(uri, name) for metadata of value type T.
    template <class T>
    std::shared_ptr<QevVimoDataPoint<T>> CreateDataPoint(const Uri& uri, const std::string& meta_data_instance_name);
    template <class T>
    std::shared_ptr<QevVimoDataPoint<T>> CreateDataPoint(const Uri& uri) {
        return CreateDataPoint<T>(uri, GetDefaultMetaDataInstanceName<T>(nullptr));
    }
    // A data point of the type's default metadata instance, then `value` written over its default.
    template <class T>
    std::shared_ptr<QevVimoDataPoint<T>> CreateDataPointByValue(const Uri& uri, const T& value);
    // An array data point, or with is_matrix a matrix data point, holding `values`.
    template <class E>
    std::shared_ptr<QevVimoDataPoint<std::vector<E>>> CreateDataPointByValue(const Uri& uri,
                                                                             const std::vector<E>& values,
                                                                             bool is_matrix);
    template <class E>
    std::shared_ptr<QevVimoDataPoint<std::vector<E>>> CreateDataPointByVectorValue(const Uri& uri,
                                                                                   const std::vector<E>& values);
    template <class T>
    std::shared_ptr<QevVimoDataPoint<T>> GetDataPoint(const Uri& uri) const;
    // The data points matching the patterns whose current value is OK and lies in [min, max] (only
    // numeric codes pass); failing data points are left out silently. `data_type` is not consulted.
    template <class T>
    std::vector<std::shared_ptr<QevVimoDataPoint<T>>> GetDataPoints(const std::vector<Uri>& uris,
                                                                   QevBasicDataType data_type, T min_value,
                                                                   T max_value) const;

    // Process-wide switches (QevVimoGlobal); SetWriteEnabled also switches the configuration
    // client's writing.
    static void SetWriteEnabled(bool enable) { QevVimoGlobal::SetWriteEnabled(enable); }
    static bool IsWriteEnabled() { return QevVimoGlobal::IsWriteEnabled(); }
    static void SetCheckFormulaIfWriteEnabled(bool enable) { QevVimoGlobal::SetCheckFormulaIfWriteEnabled(enable); }

private:
    // The named metadata instance; `uri`, the data point it is fetched for, is named in the errors.
    MetadataPtr GetMetaDataByInstanceName(const std::string& meta_data_instance_name, const Uri& uri) const;
    // After a deletion's record step: the value that the record it removed names outside itself,
    // a value in the external database under the data point's lock (`locked`: held already). What
    // cannot be released is logged, never raised over the deletion that happened.
    void ReleaseRemovedValue(const Uri& uri, const std::shared_ptr<QevVimoDpValueBase>& removed, bool locked);
    // How long released slices of the external database stay (the configuration's setting).
    int64_t ExternalValueExpireTime() const;
    // The last step of every deletion: the record and the configuration node, then "DELETED_DPS"
    // and the DEL message on the data point's channel, with one time stamp, in that order.
    void DeleteRecordAndAnnounce(const Uri& uri);
    // The regular provider of a normalised URI.
    static std::shared_ptr<QevVimoDataPointProvider> RegularProvider(const Uri& uri) {
        return QevVimoProviderFactory::GetFactory().GetRegularDataPointProviderInternal(uri);
    }
    // The by-value creations: the default instance `name` must be a `Kind` that allows `value`
    // (checked before anything is made); then a creation by that name and the write of `value`.
    template <class T, class Kind>
    std::shared_ptr<QevVimoDataPoint<T>> CreateDataPointFromDefaultInstance(const Uri& uri, const T& value,
                                                                          const std::string& name,
                                                                          const std::string& error_text);

    mutable log4cplus::Logger m_logger;
    ConfigurationPtr m_configuration;
};

// Creates a data point of value type T from metadata read at run time (`uri` is already normal).
// Metadata of another value type raises QevVimoException "Invalid meta data data point type for
// uri: " + URI before anything is written.
template <class T>
std::shared_ptr<QevVimoTypedDataBase> CreateDataPointAtRuntime(
    const zorv::kesh::Uri& uri, std::shared_ptr<zorv::config::QevDataPointMetadataBase>& metadata,
    log4cplus::Logger& logger) {
    auto typed = std::dynamic_pointer_cast<zorv::config::classes::meta::MdVimo<T>>(metadata);
    if (!typed)
        QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException, "Invalid meta data data point type for uri: " + uri.string());
    return detail::CreateDataPointWithMetadata<T>(uri, typed, logger, detail::CreationStyle::kAtRuntime);
}

// --- Typed operations ------------------------------------------------------------------------

template <class T>
std::shared_ptr<QevVimoDataPoint<T>> QevVimo::CreateDataPoint(const Uri& uri,
                                                              const std::string& meta_data_instance_name) {
    if (!QevVimoGlobal::IsWriteEnabled()) throw QEV_CREATE_EXCEPTION(QevVimoWriteDisabledException, "");
    const Uri vimo_uri = QevVimoUtil::MakeNewVimoUri(uri);
    QevVimoUtil::CheckMetadataInstanceName(meta_data_instance_name);
    LOG4CPLUS_TRACE(m_logger, "Creating data point uri:" << vimo_uri.string());
    auto metadata = std::dynamic_pointer_cast<zorv::config::classes::meta::MdVimo<T>>(
        GetMetaDataByInstanceName(meta_data_instance_name, vimo_uri));
    if (!metadata) {
        const std::string text = "Invalid meta data type for uri: " + vimo_uri.string();
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoException, text);
    }
    return detail::CreateDataPointWithMetadata<T>(vimo_uri, metadata, m_logger, detail::CreationStyle::kTyped);
}

template <class T, class Kind>
std::shared_ptr<QevVimoDataPoint<T>> QevVimo::CreateDataPointFromDefaultInstance(const Uri& uri, const T& value,
                                                                               const std::string& name,
                                                                               const std::string& error_text) {
    if (!QevVimoGlobal::IsWriteEnabled()) throw QEV_CREATE_EXCEPTION(QevVimoWriteDisabledException, "");
    const Uri vimo_uri = QevVimoUtil::MakeNewVimoUri(uri);
    LOG4CPLUS_TRACE(m_logger, "RetrieveMetadata for data point uri:" << uri.string() << " for instance name: " << name);
    auto metadata = std::dynamic_pointer_cast<Kind>(GetMetaDataByInstanceName(name, vimo_uri));
    if (!metadata) {
        LOG4CPLUS_ERROR(m_logger, error_text);
        throw QEV_CREATE_EXCEPTION(QevVimoUndefinedMetadataException, error_text);
    }
    // What would refuse the value's write refuses it before anything is made: a refused value
    // leaves no data point, and no announcement of one.
    detail::CheckFormulaRule(*metadata, vimo_uri, m_logger);
    detail::CheckConstraints(*metadata, value, vimo_uri, m_logger);
    auto data_point = CreateDataPoint<T>(vimo_uri, metadata->getInstanceName());
    data_point->WriteValue(value, QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr, nullptr);
    return data_point;
}

template <class T>
std::shared_ptr<QevVimoDataPoint<T>> QevVimo::CreateDataPointByValue(const Uri& uri, const T& value) {
    const std::string name = GetDefaultMetaDataInstanceName<T>(nullptr);
    return CreateDataPointFromDefaultInstance<T, zorv::config::classes::meta::MdVimo<T>>(
        uri, value, name,
        "For data point uri:" + uri.string() + " dynamic casting to correct meta data type failed for instance name: " +
            name + ". Please check if the metadata instance stored in the db " +
            "is of the same type you are trying to cast into");
}

template <class E>
std::shared_ptr<QevVimoDataPoint<std::vector<E>>> QevVimo::CreateDataPointByVectorValue(const Uri& uri,
                                                                                       const std::vector<E>& values) {
    const std::string name = GetDefaultMetaDataInstanceNameForVector<E, false>(values);
    return CreateDataPointFromDefaultInstance<std::vector<E>, zorv::config::classes::meta::MdVimoArray<E>>(
        uri, values, name,
        "For data point uri:" + uri.string() +
            " dynamic casting to correct array meta data type failed for instance name: " + name);
}

template <class E>
std::shared_ptr<QevVimoDataPoint<std::vector<E>>> QevVimo::CreateDataPointByValue(const Uri& uri,
                                                                                 const std::vector<E>& values,
                                                                                 bool is_matrix) {
    if (!is_matrix) return CreateDataPointByVectorValue<E>(uri, values);
    const std::string name = GetDefaultMetaDataInstanceNameForVector<E, true>(values);
    if constexpr (std::is_same_v<E, std::string>) {
        return nullptr;  // not reached: there is no matrix of strings
    } else {
        return CreateDataPointFromDefaultInstance<std::vector<E>, zorv::config::classes::meta::MdVimoMatrix<E>>(
            uri, values, name,
            "For data point uri:" + uri.string() +
                " dynamic casting to correct matrix meta data type failed for instance name: " + name);
    }
}

template <class T>
std::shared_ptr<QevVimoDataPoint<T>> QevVimo::GetDataPoint(const Uri& uri) const {
    const Uri vimo_uri = QevVimoUtil::MakeVimoUri(uri);
    auto found = RegularProvider(vimo_uri)->GetDataPoint(vimo_uri, ReadPolicy{});
    if (!found)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoDpUndefinedException, vimo_uri.string());
    auto data_point = std::dynamic_pointer_cast<QevVimoDataPoint<T>>(found);
    if (!data_point)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException,
                               "GetDataPoint: Invalid data point type for uri:" + vimo_uri.string() +
                                   ". Actual type: " + zorv::common::basicDataTypeToString(found->GetType()));
    return data_point;
}

template <class T>
std::vector<std::shared_ptr<QevVimoDataPoint<T>>> QevVimo::GetDataPoints(const std::vector<Uri>& uris,
                                                                        QevBasicDataType data_type, T min_value,
                                                                        T max_value) const {
    if (uris.empty()) {
        const std::string text = "GetDataPoints: No uris set";
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoException, text);
    }
    std::vector<Uri> patterns;
    patterns.reserve(uris.size());
    for (const auto& uri : uris) patterns.push_back(QevVimoUtil::MakeVimoUri(uri));
    std::vector<std::shared_ptr<QevVimoDataPoint<T>>> result;
    auto pub_sub = QevVimoProviderFactory::GetFactory().GetPubSubDataPointProviderInternal();
    for (const auto& uri : GetDirectoryProvider()->GetDatapointsUris(patterns)) {
        try {
            // The record is read once: it gives the type of the data point object and its value.
            auto provider = RegularProvider(uri);
            auto record = provider->ReadValue(uri, ReadPolicy{});
            auto data_point = std::dynamic_pointer_cast<QevVimoDataPoint<T>>(QevVimoDataPointFactory::CreateDataPoint(
                uri, record->GetType(), record, provider, pub_sub, m_configuration, false));
            if (!data_point) continue;
            auto value = data_point->ValueOfRecord(record, true);
            if (QevVimoDataPointValueUtil::MatchesFilter(*value, &min_value, &max_value))
                result.push_back(std::move(data_point));
        } catch (const QevVimoException&) {
            // A data point of another type, deleted meanwhile, or whose value is not OK.
        }
    }
    return result;
}

}  // namespace zorv::vimo
