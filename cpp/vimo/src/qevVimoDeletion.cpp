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
        if (hold) {
            value = hold->ReadForDeletion();
        } else {
            // One attempt: a missing record is an answer (a node left without one).
            ReadPolicy once;
            once.read_attempt_num = 1;
            value = provider->ReadValue(vimo_uri, once);
        }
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
    const QevVimoDataLocation location = value->GetDataLocation();
    if (location != QevVimoDataLocation::VALUE && location != QevVimoDataLocation::REMOTEFS &&
        location != QevVimoDataLocation::EXTERNALDB)
        throw QEV_CREATE_EXCEPTION(QevVimoException, "data location unknown for uri:" + uri_text);
    // A value in the external database is released under the data point's lock, as its writers and
    // the reads that settle slices left expiring take it: none of them can make the released
    // slices persistent again, or name them in a record, once the record is gone.
    std::unique_ptr<HeldLock> lock;
    if (location == QevVimoDataLocation::EXTERNALDB)
        lock = std::make_unique<HeldLock>(provider, vimo_uri,
                                          provider->Lock(vimo_uri, QevVimoGlobal::DATA_POINT_LOCK_VALIDITY,
                                                         QevVimoGlobal::DATA_POINT_LOCK_TIMEOUT),
                                          m_logger);
    DeleteRecordAndAnnounce(vimo_uri);
    // Only now that the record is gone: the value the removed record names, the one this deletion
    // read or one a writer stored since. A deleter that dies before leaves that value unnamed.
    ReleaseRemovedValue(vimo_uri, hold ? hold->RemovedValue() : value, lock != nullptr);
}

void QevVimo::ReleaseRemovedValue(const Uri& uri, const std::shared_ptr<QevVimoDpValueBase>& removed, bool locked) {
    if (!removed || removed->GetDataLocation() == QevVimoDataLocation::VALUE) return;
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri: " << uri.string()
                                                          << ": releasing the value its removed record names.");
    try {
        const bool external = removed->GetDataLocation() == QevVimoDataLocation::EXTERNALDB;
        std::unique_ptr<HeldLock> lock;
        if (external && !locked) {
            auto provider = RegularProvider(uri);
            lock = std::make_unique<HeldLock>(provider, uri,
                                              provider->Lock(uri, QevVimoGlobal::DATA_POINT_LOCK_VALIDITY,
                                                             QevVimoGlobal::DATA_POINT_LOCK_TIMEOUT),
                                              m_logger);
        }
        ReleaseNamedValue(uri, *removed, external ? ExternalValueExpireTime() : 0, m_logger);
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Deleted data point uri: " << uri.string()
                                                            << ": the value its removed record names ("
                                                            << removed->GetDataLocationKey()
                                                            << ") could not be released and is left. What: "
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

std::string RollBackCreation(const zorv::kesh::Uri& uri, const std::shared_ptr<QevVimoDataPointProvider>& provider,
                             LifeCycleHold* hold, const std::string& owner, bool record_attempted,
                             log4cplus::Logger& logger) {
    if (hold == nullptr) {
        // A provider whose data points live in this process alone: no other operation comes between.
        try {
            if (record_attempted && provider)
                provider->DeleteDataPoint(uri);
            else
                QevVimoUtil::RemoveDataPointConfigurationOwnedBy(uri, owner, logger);
            return "; rolled back";
        } catch (const std::exception& e) {
            return std::string("; not rolled back (") + e.what() + ")";
        }
    }
    if (hold->Lapsed())
        return "; not rolled back, as its lease lapsed or its server stopped answering; left: " + hold->Changed();
    ReachLifeCycleStep(uri, LifeCycleStep::kRollingBack);
    try {
        if (record_attempted) {
            const auto record = hold->RollBackRecord();
            ReachLifeCycleStep(uri, LifeCycleStep::kRecordRolledBack);
            if (record == LifeCycleHold::RecordRollBack::kAnothers)
                return "; not rolled back: another process wrote to the data point since, so it stays; left: " +
                       hold->Changed();
            if (const auto removed = hold->RemovedValue()) {
                // Named by the removed record alone: released at once, since the creation failed.
                try {
                    ReleaseNamedValue(uri, *removed, 0, logger);
                } catch (const std::exception& e) {
                    LOG4CPLUS_WARN(logger, "Failed to remove the value of data point " << uri.string() << ": "
                                                                                       << e.what());
                }
            }
        }
        hold->StoreStep(LifeCycleChange::kNodeRolledBack,
                        [&] { return QevVimoUtil::RemoveDataPointConfigurationOwnedBy(uri, owner, logger); });
        if (!record_attempted) return "; rolled back: nothing of it is left";
        // The first write carries the "CREATED_DPS" announcement, which may have gone out although
        // the write failed: other processes then list the data point until they hear of its removal.
        hold->Confirm();
        try {
            QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::DELETED_DPS,
                                        QevVimoUtil::ConstructGeneralMessage(QevVimoUtil::Now(), uri.string()), logger);
        } catch (const std::exception& e) {
            return std::string("; rolled back: nothing of it is left, its removal not announced (") + e.what() + ")";
        }
        return "; rolled back: nothing of it is left, its removal announced";
    } catch (const std::exception& e) {
        return std::string("; rolled back in part (") + e.what() + "); left: " + hold->Changed();
    }
}

namespace {

// `failure`'s text without what its class puts before it.
std::string OwnText(const std::exception& failure, const std::string& prefix) {
    const std::string text = failure.what();
    return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

}  // namespace

void RaiseAfterRollBack(std::exception_ptr failure, const std::string& outcome, log4cplus::Logger& logger) {
    try {
        std::rethrow_exception(failure);
    } catch (const QevVimoStorageTimeoutError& e) {
        throw QEV_CREATE_EXCEPTION(QevVimoStorageTimeoutError,
                                   OwnText(e, QevVimoStorageError::getMessage()) + outcome, e.Server());
    } catch (const QevVimoStorageError& e) {
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, OwnText(e, QevVimoStorageError::getMessage()) + outcome);
    } catch (const QevVimoTimeoutException& e) {
        throw QEV_CREATE_EXCEPTION(QevVimoTimeoutException, e.what() + outcome);
    } catch (...) {
        if (!outcome.empty()) LOG4CPLUS_WARN(logger, "A creation failed and was" << outcome.substr(1));
        throw;
    }
}

}  // namespace detail

}  // namespace zorv::vimo
