// The facade's deletion of one data point (value, record, configuration node, announcements) and of
// every data point below a path.
#include <log4cplus/loggingmacros.h>

#include <string_view>

#include "config/QevConfigExceptions.h"
#include "qevVimo.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoSerializationUtil.h"

namespace zorv::vimo {

void QevVimo::DeleteDataPoint(const Uri& uri) {
    if (!QevVimoGlobal::IsWriteEnabled()) throw QEV_CREATE_EXCEPTION(QevVimoWriteDisabledException, "Write disabled");
    const Uri vimo_uri = QevVimoUtil::MakeVimoUri(uri);
    const std::string uri_text = vimo_uri.string();
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri_text);
    auto provider = RegularProvider(vimo_uri);
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri: " << uri_text << ". Finding data location");
    auto value = provider->ReadValue(vimo_uri, ReadPolicy{});

    switch (value->GetDataLocation()) {
        case QevVimoDataLocation::VALUE:
            LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri_text << " from only default data source.");
            DeleteRecordAndAnnounce(vimo_uri);
            break;
        case QevVimoDataLocation::REMOTEFS:
            DeleteFromRemoteFileSystem(vimo_uri, value->GetDataLocationKey());
            break;
        case QevVimoDataLocation::EXTERNALDB:
            DeleteFromExt(vimo_uri);
            break;
        default:
            throw QEV_CREATE_EXCEPTION(QevVimoException, "data location unknown for uri:" + uri_text);
    }
}

void QevVimo::DeleteRecordAndAnnounce(const Uri& uri) {
    const std::string uri_text = uri.string();
    LOG4CPLUS_TRACE(m_logger, "Publish DELETED_DPS message for data point uri: " << uri_text);
    const int64_t timestamp = QevVimoUtil::Now();
    const std::string deleted = QevVimoUtil::ConstructGeneralMessage(timestamp, uri_text);
    LOG4CPLUS_TRACE(m_logger, "Publish DEL message to the DataPoint uri channel for data point uri: " << uri_text);
    auto message = QevVimoSerializationUtil::SerializeChangeMessage(QevVimoPublishMessageType::DEL, timestamp);
    const QevVimoDataPointProvider::Announcements announcements{
        {QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::DELETED_DPS), deleted},
        {QevVimoUtil::UriToLowerCasePathAsString(uri), std::string_view(message->getBuffer(), message->getSize())}};
    auto provider = RegularProvider(uri);
    if (auto pubsub = QevVimoProviderFactory::GetPubSubDataPointProvider()) {
        provider->DeleteDataPointAndPublish(uri, *pubsub, announcements);
    } else {
        provider->DeleteDataPoint(uri);
        QevVimoUtil::PublishMessages(announcements, m_logger);  // logs the missing provider
    }
}

void QevVimo::DeleteFromRemoteFileSystem(const Uri& uri, const std::string& file_name) {
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri.string() << " from remote file system.");
    auto remote = QevVimoProviderFactory::GetFactory().GetExternalDataPointProviderInternal(
        QevVimoProviderFactory::REMOTE_FS_ALIAS);
    remote->DeleteValueRaw(uri, file_name, 0, 0);
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri.string() << " also from default data source.");
    DeleteRecordAndAnnounce(uri);
}

// Under the data point's lock, taken with the record's read, as writers of external values and the
// reads that settle slices left expiring take it: a reader that finds the slices expiring once they
// are released cannot make them persistent again before the record is gone (they would be named by
// nobody, for good), and a writer's value is either released here or written after the deletion.
// A deleter that dies between the two steps leaves a record naming slices that expire: a read
// settles them, and the deletion can be repeated.
void QevVimo::DeleteFromExt(const Uri& uri) {
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri.string() << " from external data source.");
    int64_t expire_time_ms = 0;
    try {
        expire_time_ms = m_configuration->get_extRedisKeyExpireTime();
    } catch (const zorv::config::QevConfigException& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException, std::string("Unexpected config exception occurred: ") + e.what());
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException, std::string("Unknown error occurred ") + e.what());
    }
    auto provider = RegularProvider(uri);
    std::shared_ptr<QevVimoDpValueBase> value;
    const std::string lock_id = provider->LockAndReadValue(uri, QevVimoGlobal::DATA_POINT_LOCK_VALIDITY,
                                                           QevVimoGlobal::DATA_POINT_LOCK_TIMEOUT, value);
    try {
        // The record read under the lock: a writer may have replaced the value since the first read.
        if (value && value->GetDataLocation() == QevVimoDataLocation::EXTERNALDB) {
            const std::string location_key = value->GetDataLocationKey();
            const std::string alias = QevVimoUtil::GetServerAliasFromDataLocationKey(location_key);
            const std::string data_key = QevVimoUtil::GetDataKeyFromDataLocationKey(location_key);
            const int32_t slices = value->GetNumberOfSlices();
            LOG4CPLUS_TRACE(m_logger, "Deleting data point value for uri: " << uri.string() << " from server: " << alias
                                                                             << " and data key: " << data_key
                                                                             << " with number of slices: " << slices);
            auto external = QevVimoProviderFactory::GetFactory().GetExternalDataPointProviderInternal(alias);
            external->DeleteValueRaw(uri, data_key, slices, expire_time_ms);
        }
        LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri.string() << " also from default data source.");
        DeleteRecordAndAnnounce(uri);
    } catch (...) {
        try {
            provider->Unlock(uri, lock_id);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "Unlocking data point uri: " << uri.string() << " failed. What: " << e.what());
        }
        throw;
    }
    if (!provider->Unlock(uri, lock_id))
        LOG4CPLUS_WARN(m_logger, "Unlocking  for data point uri: " << uri.string() << " failed with lock id:" << lock_id);
}

size_t QevVimo::DeleteDataPointHierarchy(const Uri& uri) {
    const Uri pattern(uri.string() + "/**");
    LOG4CPLUS_TRACE(m_logger, "Deleting data point hierarchy uri:" << uri.string());
    size_t deleted = 0;
    for (const auto& data_point : GetDataPoints({pattern})) {
        LOG4CPLUS_TRACE(m_logger, "Deleting data point " << data_point->GetUri().string()
                                                         << " from hierarchy uri:" << uri.string());
        DeleteDataPoint(data_point->GetUri());
        ++deleted;
    }
    return deleted;
}

}  // namespace zorv::vimo
