// The facade's deletion of one data point (value, record, configuration node, announcements) and of
// every data point below a path, and the removal of what a failed creation made.
#include <log4cplus/loggingmacros.h>

#include <string>
#include <string_view>

#include "config/QevConfigExceptions.h"
#include "qevVimo.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoSerializationUtil.h"

namespace zorv::vimo {
namespace {

using zorv::kesh::Uri;

// Releases the value that a record names outside itself (its location, location key and slice
// count): the slices in the external database of the key's alias expire after `expire_time_ms`
// (0: deleted at once), an object in the object store is removed (that store knows no expiry). An
// inline value goes with its record. Raises what the registry and the providers raise.
void ReleaseNamedValue(const Uri& uri, QevVimoDataLocation location, const std::string& location_key,
                       int32_t slices, int64_t expire_time_ms, log4cplus::Logger& logger) {
    auto& factory = QevVimoProviderFactory::GetFactory();
    if (location == QevVimoDataLocation::REMOTEFS) {
        LOG4CPLUS_TRACE(logger, "Deleting data point uri:" << uri.string() << " from remote file system.");
        factory.GetExternalDataPointProviderInternal(QevVimoProviderFactory::REMOTE_FS_ALIAS)
            ->DeleteValueRaw(uri, location_key, 0, 0);
    } else if (location == QevVimoDataLocation::EXTERNALDB) {
        const std::string alias = QevVimoUtil::GetServerAliasFromDataLocationKey(location_key);
        const std::string data_key = QevVimoUtil::GetDataKeyFromDataLocationKey(location_key);
        LOG4CPLUS_TRACE(logger, "Deleting data point value for uri: " << uri.string() << " from server: " << alias
                                                                     << " and data key: " << data_key
                                                                     << " with number of slices: " << slices);
        factory.GetExternalDataPointProviderInternal(alias)->DeleteValueRaw(uri, data_key, slices, expire_time_ms);
    }
}

void ReleaseNamedValue(const Uri& uri, const QevVimoDpValueBase& record, int64_t expire_time_ms,
                       log4cplus::Logger& logger) {
    ReleaseNamedValue(uri, record.GetDataLocation(), record.GetDataLocationKey(), record.GetNumberOfSlices(),
                      expire_time_ms, logger);
}

// The data point's lock in its store, released when the scope ends however it ends. A lock that
// cannot be released runs out by itself: that is only logged, never raised over the outcome.
class HeldLock {
public:
    HeldLock(std::shared_ptr<QevVimoDataPointProvider> provider, const Uri& uri, std::string id,
             log4cplus::Logger& logger)
        : m_provider(std::move(provider)), m_uri(uri), m_id(std::move(id)), m_logger(logger) {}
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() {
        try {
            if (!m_provider->Unlock(m_uri, m_id))
                LOG4CPLUS_WARN(m_logger, "Unlocking data point uri: " << m_uri.string()
                                                                       << " failed with lock id:" << m_id);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "Unlocking data point uri: " << m_uri.string() << " failed. What: " << e.what());
        }
    }

private:
    const std::shared_ptr<QevVimoDataPointProvider> m_provider;
    const Uri& m_uri;
    const std::string m_id;
    log4cplus::Logger& m_logger;
};

}  // namespace

void QevVimo::DeleteDataPoint(const Uri& uri) {
    if (!QevVimoGlobal::IsWriteEnabled()) throw QEV_CREATE_EXCEPTION(QevVimoWriteDisabledException, "Write disabled");
    const Uri vimo_uri = QevVimoUtil::MakeVimoUri(uri);
    const std::string uri_text = vimo_uri.string();
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri_text);
    auto provider = RegularProvider(vimo_uri);
    // No creation or other deletion of the URI comes between the steps below (qevVimoLifeCycle.h).
    const std::unique_ptr<LifeCycleHold> hold = provider->HoldLifeCycle(vimo_uri);
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri: " << uri_text << ". Finding data location");
    std::shared_ptr<QevVimoDpValueBase> value;
    try {
        // One attempt: under the lease a missing record is an answer (a node left without one).
        ReadPolicy once;
        once.read_attempt_num = 1;
        value = provider->ReadValue(vimo_uri, once);
    } catch (const QevVimoUndecodableRecordException& e) {
        // Deletion is the way out of a damaged record: it goes with the node. A value it may name
        // outside itself cannot be located, so it stays where it is.
        LOG4CPLUS_WARN(m_logger, "Deleting data point uri: " << uri_text
                                                             << " whose record cannot be decoded: a value kept outside"
                                                                " the record (external database or object store), if"
                                                                " any, could not be located and is not removed. What: "
                                                             << e.what());
        DeleteRecordAndAnnounce(vimo_uri);
        return;
    }
    ReachLifeCycleStep(vimo_uri, LifeCycleStep::kRecordRead);

    std::string released;
    switch (value->GetDataLocation()) {
        case QevVimoDataLocation::VALUE:
            LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri_text << " from only default data source.");
            DeleteRecordAndAnnounce(vimo_uri);
            break;
        case QevVimoDataLocation::REMOTEFS:
            released = DeleteFromRemoteFileSystem(vimo_uri, value->GetDataLocationKey());
            break;
        case QevVimoDataLocation::EXTERNALDB:
            released = DeleteFromExt(vimo_uri);
            break;
        default:
            throw QEV_CREATE_EXCEPTION(QevVimoException, "data location unknown for uri:" + uri_text);
    }
    if (hold) ReleaseValueRemovedSince(vimo_uri, *hold, released);
}

void QevVimo::ReleaseValueRemovedSince(const Uri& uri, const LifeCycleHold& lease, const std::string& released) {
    const std::shared_ptr<QevVimoDpValueBase> removed = lease.RemovedValue();
    if (!removed || removed->GetDataLocation() == QevVimoDataLocation::VALUE ||
        removed->GetDataLocationKey() == released)
        return;
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri: " << uri.string()
                                                          << ": releasing the value its removed record names, stored"
                                                             " since the deletion read it.");
    try {
        const int64_t expire_time_ms =
            removed->GetDataLocation() == QevVimoDataLocation::EXTERNALDB ? ExternalValueExpireTime() : 0;
        ReleaseNamedValue(uri, *removed, expire_time_ms, m_logger);
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Deleting data point uri: " << uri.string()
                                                             << ": the value its removed record names could not be"
                                                                " released. What: "
                                                             << e.what());
    }
}

int64_t QevVimo::ExternalValueExpireTime() const {
    try {
        return m_configuration->get_extRedisKeyExpireTime();
    } catch (const zorv::config::QevConfigException& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException, std::string("Unexpected config exception occurred: ") + e.what());
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException, std::string("Unknown error occurred ") + e.what());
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

std::string QevVimo::DeleteFromRemoteFileSystem(const Uri& uri, const std::string& file_name) {
    ReleaseNamedValue(uri, QevVimoDataLocation::REMOTEFS, file_name, 0, 0, m_logger);
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri.string() << " also from default data source.");
    DeleteRecordAndAnnounce(uri);
    return file_name;
}

// Under the data point's lock, taken with the record's read, as writers of external values and the
// reads that settle slices left expiring take it: a reader that finds the slices expiring once they
// are released cannot make them persistent again before the record is gone (they would be named by
// nobody, for good), and a writer's value is either released here or written after the deletion.
// A deleter that dies between the two steps leaves a record naming slices that expire: a read
// settles them, and the deletion can be repeated.
std::string QevVimo::DeleteFromExt(const Uri& uri) {
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri.string() << " from external data source.");
    const int64_t expire_time_ms = ExternalValueExpireTime();
    auto provider = RegularProvider(uri);
    std::shared_ptr<QevVimoDpValueBase> value;
    const HeldLock lock(provider, uri,
                        provider->LockAndReadValue(uri, QevVimoGlobal::DATA_POINT_LOCK_VALIDITY,
                                                   QevVimoGlobal::DATA_POINT_LOCK_TIMEOUT, value),
                        m_logger);
    // The record read under the lock: a writer may have replaced the value since the first read.
    if (value) ReleaseNamedValue(uri, *value, expire_time_ms, m_logger);
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri:" << uri.string() << " also from default data source.");
    DeleteRecordAndAnnounce(uri);
    return value ? value->GetDataLocationKey() : std::string();
}

// Every data point the directory lists below the path, those whose record cannot be decoded too
// (no data point object can be made of them, and deleting is the way out); one deleted meanwhile by
// another process is not counted.
size_t QevVimo::DeleteDataPointHierarchy(const Uri& uri) {
    const Uri pattern = QevVimoUtil::MakeVimoUri(Uri(uri.string() + "/**"));
    LOG4CPLUS_TRACE(m_logger, "Deleting data point hierarchy uri:" << uri.string());
    size_t deleted = 0;
    for (const auto& data_point : GetDirectoryProvider()->GetDatapointsUris({pattern})) {
        LOG4CPLUS_TRACE(m_logger, "Deleting data point " << data_point.string() << " from hierarchy uri:" << uri.string());
        try {
            DeleteDataPoint(data_point);
        } catch (const QevVimoDpUndefinedException& e) {
            LOG4CPLUS_DEBUG(m_logger, "Data point " << data_point.string() << " is gone already. What: " << e.what());
            continue;
        }
        ++deleted;
    }
    return deleted;
}

namespace detail {

void RollBackCreation(const zorv::kesh::Uri& uri, const std::shared_ptr<QevVimoDataPointProvider>& provider,
                      bool record_may_exist, log4cplus::Logger& logger) {
    bool removed = false;
    if (record_may_exist && provider) {
        // The first write may have stored its value outside the record, with the record naming it:
        // that value goes first, at once since the creation failed, or nothing would name it any more.
        try {
            if (const auto record = provider->ReadValue(uri, ReadPolicy{}))
                ReleaseNamedValue(uri, *record, 0, logger);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(logger, "Failed to remove the value of data point " << uri.string() << ": " << e.what());
        }
        // The provider's deletion takes the record and the node together.
        try {
            provider->DeleteDataPoint(uri);
            removed = true;
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(logger, "Failed to remove data point record for " << uri.string() << ": " << e.what());
        }
    }
    if (!removed) {
        try {
            QevVimoUtil::RemoveDataPointConfiguration(uri, logger);
            removed = true;
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(logger, "Failed to remove data point configuration for " << uri.string() << ": " << e.what());
        }
    }
    // The first write carries the "CREATED_DPS" announcement, which may have reached the server
    // although the write failed (a lost reply): other processes then list the data point until
    // they hear of its removal. A process that never heard of the creation ignores the removal.
    if (!record_may_exist || !removed) return;
    try {
        QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::DELETED_DPS,
                                    QevVimoUtil::ConstructGeneralMessage(QevVimoUtil::Now(), uri.string()), logger);
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(logger, "Failed to announce the removal of data point " << uri.string() << ": " << e.what());
    }
}

}  // namespace detail

}  // namespace zorv::vimo
