#pragma once
// Write path of QevVimoDataPoint<T> (included by qevVimoDataPoint.h): the write switches, the
// formula rule and the metadata's constraints, then placement — in the external database named by
// the server alias (sliced, under the data point's lock), in the object store when the value is
// larger than the object-store limit, else inline in the record — and the announcement on the
// data point's channel.

#include <chrono>
#include <climits>
#include <cstdint>
#include <iterator>
#include <limits>
#include <sstream>

#include "provider/qevVimoProviderFactory.h"
#include "qevVimoSerializationUtil.h"
#include "qevVimoValueConstraints.h"

namespace zorv::vimo {

namespace detail {
// An object made by the create path writes its data point's first record until a write of it
// succeeded: the node is this process's own, so the store may take over what it finds there.
inline RecordWrite RecordWriteOf(bool is_first_created) {
    return is_first_created ? RecordWrite::kCreation : RecordWrite::kUpdate;
}
}  // namespace detail

// The stored form of a value (see QevVimoSerializationUtil): scalars, texts and numeric vectors
// are taken in place; a string vector is assembled into a block owned here.
template <class T>
struct QevVimoDataPoint<T>::ValueBlock {
    const void* data = nullptr;
    size_t size = 0;
    std::unique_ptr<ByteBuffer> owned;

    explicit ValueBlock(const T& value) {
        if constexpr (!IsOwnedValue<T>::value) {
            data = &value;
            size = sizeof(T);
        } else {
            if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                // The block's count and lengths are signed 32-bit fields.
                const auto limit = static_cast<size_t>(std::numeric_limits<int32_t>::max());
                bool fits = value.size() <= limit;
                for (const auto& element : value) fits = fits && element.size() <= limit;
                if (!fits)
                    throw QEV_CREATE_EXCEPTION(QevVimoException,
                                               "Serialization error:string vector holds more than 2147483647 "
                                               "strings or a string longer than 2147483647 bytes");
            }
            owned = QevVimoDataPointValueUtil::GetByteBuffer(value);
            data = owned->getBuffer();
            size = owned->getSize();
        }
    }
};

template <class T>
void QevVimoDataPoint<T>::WriteValue(const T& value, int64_t timestamp, QevVimoDpQuality quality,
                                     bool is_disable_publishing, const std::string* overridden_server_alias,
                                     const size_t* overriden_value_size_limit_remotefs) {
    std::lock_guard<std::mutex> lock(m_mutex_write);
    WriteValueLocked(value, timestamp, quality, is_disable_publishing, overridden_server_alias,
                     overriden_value_size_limit_remotefs, nullptr);
}

template <class T>
void QevVimoDataPoint<T>::WriteFirstValue(const T& value, int64_t timestamp, std::string_view created) {
    const std::string channel = QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::CREATED_DPS);
    const QevVimoDataPointProvider::Announcements followers{{channel, created}};
    std::lock_guard<std::mutex> lock(m_mutex_write);
    if (!WriteValueLocked(value, timestamp, QevVimoDpQuality::OK, false, nullptr, nullptr, &followers))
        QevVimoUtil::PublishMessage(channel, created, m_logger);
}

template <class T>
bool QevVimoDataPoint<T>::WriteValueLocked(const T& value, int64_t timestamp, QevVimoDpQuality quality,
                                           bool is_disable_publishing, const std::string* overridden_server_alias,
                                           const size_t* overriden_value_size_limit_remotefs,
                                           const QevVimoDataPointProvider::Announcements* followers) {
    const std::string& uri_text = m_uri.string();
    // The logger is asked once per write: when it is quiet the progress lines below cost nothing.
    const bool logging = m_logger.isEnabledFor(log4cplus::DEBUG_LOG_LEVEL);
    if (logging) LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: " << uri_text);
    if (!QevVimoGlobal::IsWriteEnabled()) throw QEV_CREATE_EXCEPTION(QevVimoWriteDisabledException, "");
    const bool is_first = m_is_first_created.load();
    if (!is_first) CheckWritePermission();
    // The settings of the current metadata carry it: then the metadata costs no lock of its own.
    std::shared_ptr<const WriteSettings> settings = CurrentWriteSettings();
    std::shared_ptr<Metadata> fetched = settings ? nullptr : GetMetadata();
    if (!is_first) CheckConstraints(settings ? *settings->metadata : *fetched, value);
    const ValueBlock block(value);
    if (!settings) settings = GetWriteSettings(std::move(fetched));
    const std::string& quality_expression = settings->quality_expression;
    if (logging && quality_expression.empty())
        LOG4CPLUS_DEBUG(m_logger, "Could not obtain quality expression from meta data for data point uri: "
                                      << uri_text << ". Will be empty");
    const std::string& server_alias = overridden_server_alias ? *overridden_server_alias : settings->server_alias;
    if (logging)
        LOG4CPLUS_TRACE(m_logger, "Server alias is " << server_alias << " and was overridden: "
                                                 << (overridden_server_alias ? "1" : "0")
                                                 << " for data point uri: " << uri_text);

    ExpirePolicy expire_policy;
    QevVimoPublishMessageType message_type;
    if (!quality_expression.empty() && !is_first) {
        if (logging)
            LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: " << uri_text
                                                                       << " WITH calc node quality evaluation");
        expire_policy = ExpirePolicy{false, true, 0, static_cast<size_t>(QevVimoGlobal::DEFAULT_NEW_KEYS_EXPIRE_TIME_MS)};
        message_type = QevVimoPublishMessageType::CALC;
    } else {
        if (logging)
            LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: " << uri_text
                                                                       << " with NO calc node quality evaluation");
        expire_policy = ExpirePolicy{true, false, QevVimoGlobal::GetExternalDbKeyExpireTime(), 0};
        message_type = QevVimoPublishMessageType::VALUE;
    }

    const size_t remote_limit = overriden_value_size_limit_remotefs ? *overriden_value_size_limit_remotefs
                                                                    : QevVimoGlobal::GetValueSizeLimitRemoteFs();
    bool followers_sent = false;
    if (!server_alias.empty()) {
        WriteValueToExt(server_alias, QevVimoUtil::NewUUID(), block.data, block.size, timestamp, quality,
                        is_disable_publishing, expire_policy);
    } else if (remote_limit == 0 || block.size <= remote_limit) {
        followers_sent = WriteValueToDefaultStore(block, timestamp, quality, is_disable_publishing, expire_policy,
                                                  message_type, *settings, logging, followers);
    } else {
        WriteValueToRemoteFileSystem(QevVimoUtil::NewUUID(), block.data, block.size, timestamp, quality,
                                     is_disable_publishing);
    }
    m_is_first_created.exchange(false);
    return followers_sent;
}

template <class T>
void QevVimoDataPoint<T>::WriteValue(std::istream& stream, uint64_t size, int64_t timestamp, QevVimoDpQuality quality) {
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size != 0 && !stream.read(&bytes[0], static_cast<std::streamsize>(size)))
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Reading the value from the stream failed for data point uri: " +
                                                         m_uri.string());
    auto decoded = QevVimoSerializationUtil::DeserializeValue(bytes.data(), bytes.size(), GetMetadata()->getType());
    WriteValue(boost::get<T>(decoded.deserialized_value), timestamp, quality, false, nullptr, nullptr);
}

template <class T>
void QevVimoDataPoint<T>::CheckWritePermission() const {
    if (!QevVimoGlobal::IsWriteEnabled()) throw QEV_CREATE_EXCEPTION(QevVimoWriteDisabledException, "");
    if (!QevVimoGlobal::IsCheckFormulaIfWriteEnabled()) return;
    std::shared_ptr<Metadata> metadata;
    try {
        metadata = GetMetadata();
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException, std::string("Unknown error occurred ") + e.what());
    }
    detail::CheckFormulaRule(*metadata, m_uri, m_logger);
}

template <class T>
void QevVimoDataPoint<T>::CheckConstraints(const Metadata& metadata, const T& value) const {
    detail::CheckConstraints(metadata, value, m_uri, m_logger);
}

template <class T>
std::string QevVimoDataPoint<T>::WriteTrace(bool logging) const {
    std::string trace;
    if (QevVimoUtil::HasActiveSpan())
        trace = QevVimoUtil::CreateChildSpanContextIfActiveSpan("vimoClientCpp", "VIMO::write", m_uri.path(),
                                                               QevVimoGlobal::SPAN_KIND_PUBLISHER);
    if (logging && trace.empty())
        LOG4CPLUS_TRACE(m_logger, "No tracing context was created for data point uri: " << m_uri.string());
    return trace;
}

template <class T>
bool QevVimoDataPoint<T>::WriteValueToDefaultStore(const ValueBlock& block, int64_t timestamp,
                                                   QevVimoDpQuality quality, bool is_disable_publishing,
                                                   const ExpirePolicy& expire_policy,
                                                   QevVimoPublishMessageType message_type,
                                                   const WriteSettings& settings, bool logging,
                                                   const QevVimoDataPointProvider::Announcements* followers) {
    const std::string& uri_text = m_uri.string();
    if (logging) LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: " << uri_text << " to default data source");
    const std::string trace = WriteTrace(logging);
    const QevBasicDataType type = settings.metadata->getType();
    const bool notification_only = settings.notification_only;
    const RecordWrite kind = detail::RecordWriteOf(m_is_first_created.load());
    if (is_disable_publishing) {
        m_data_point_provider->WriteValue(m_uri, type, block.data, block.size, timestamp, quality,
                                          QevVimoDataLocation::VALUE, trace, expire_policy, kind);
        return false;
    }
    if (logging)
        LOG4CPLUS_TRACE(m_logger, "Publishing data point value " << (notification_only ? "NOTIFICATION " : "")
                                                             << "for data point uri: " << uri_text
                                                             << " to announcement channel: " << uri_text);
    // A NOTIFICATION carries no value; the VALUE (or CALC) message is the record's own block with
    // its type byte set: no copy. The callable holds two references, so std::function keeps it
    // without a heap allocation.
    const std::unique_ptr<ByteBuffer> notification =
        notification_only ? NotificationMessage(type, timestamp, quality, QevVimoDataLocation::VALUE, trace) : nullptr;
    auto announcement = [&notification, &message_type](ByteBuffer& record) {
        if (notification) return std::string_view(notification->getBuffer(), notification->getSize());
        QevVimoSerializationUtil::SerializePublishMessage(message_type, record);
        return std::string_view(record.getBuffer(), record.getSize());
    };
    const ProviderPtr pubsub = QevVimoProviderFactory::GetPubSubDataPointProvider();
    if (!pubsub) {
        auto record = m_data_point_provider->WriteValue(m_uri, type, block.data, block.size, timestamp, quality,
                                                        QevVimoDataLocation::VALUE, trace, expire_policy, kind);
        QevVimoUtil::PublishMessage(m_uri_lower_path_str, announcement(*record), m_logger);  // logs the gap
        return false;
    }
    m_data_point_provider->WriteValueAndPublish(m_uri, type, block.data, block.size, timestamp, quality,
                                                QevVimoDataLocation::VALUE, trace, expire_policy, *pubsub,
                                                m_uri_lower_path_str, announcement,
                                                followers ? *followers : QevVimoDataPointProvider::Announcements{}, kind);
    return followers != nullptr;
}

// A NOTIFICATION message: no value, a single placeholder byte.
template <class T>
std::unique_ptr<ByteBuffer> QevVimoDataPoint<T>::NotificationMessage(QevBasicDataType type, int64_t timestamp,
                                                                     QevVimoDpQuality quality,
                                                                     QevVimoDataLocation location,
                                                                     const std::string& trace) {
    const char placeholder = 0;
    auto message = QevVimoSerializationUtil::SerializeDp(type, &placeholder, 1, timestamp, quality, location, trace);
    QevVimoSerializationUtil::SerializePublishMessage(QevVimoPublishMessageType::NOTIFICATION, *message);
    return message;
}

// The announcement of a record that does not carry its value: a NOTIFICATION (no value, a single
// placeholder byte) for notification-only data points, else a VALUE message whose value field
// holds the location key.
template <class T>
std::unique_ptr<ByteBuffer> QevVimoDataPoint<T>::LocationMessage(QevBasicDataType type,
                                                                 const std::string& location_key, int64_t timestamp,
                                                                 QevVimoDpQuality quality,
                                                                 QevVimoDataLocation location,
                                                                 const std::string& trace, int32_t num_of_slices) {
    if (GetWriteSettings()->notification_only)
        return NotificationMessage(type, timestamp, quality, location, trace);
    return QevVimoSerializationUtil::SerializePublishMessageWithNumOfSlices(
        QevVimoPublishMessageType::VALUE, QevBasicDataType::STRING, location_key.data(), location_key.size(),
        timestamp, quality, location, trace, num_of_slices);
}

template <class T>
void QevVimoDataPoint<T>::PublishLocationMessage(QevBasicDataType type, const std::string& location_key,
                                                 int64_t timestamp, QevVimoDpQuality quality,
                                                 QevVimoDataLocation location, const std::string& trace,
                                                 int32_t num_of_slices) {
    auto message = LocationMessage(type, location_key, timestamp, quality, location, trace, num_of_slices);
    QevVimoUtil::PublishMessage(m_uri_lower_path_str, std::string_view(message->getBuffer(), message->getSize()),
                                m_logger);
}

// The steps of a write into an external database, one round trip each, and what a writer that
// dies right after a step leaves behind ("named": the data point's record names them):
//   1. the data point's lock taken, its record (the previous value) read with it;
//   2. the new slices written, expiring after PENDING_SLICES_TTL_MS, and the previous value's
//      slices set to expire after that time too — died here: the new slices expire, named by
//      nobody; the previous ones are named and expire;
//   3. the record naming the new slices stored (and announced with it) — died here: the new slices
//      are named and expire, the previous ones expire;
//   4. the new slices made persistent, the previous ones set to expire after the grace time;
//   5. the lock released.
// So no step leaves slices without expiry that no record names. The record and the slices may
// lie on different servers, so steps 3 and 4 cannot be one transaction: instead a record names
// slices that expire only from step 2 to step 4, milliseconds in a live writer, well within
// PENDING_SLICES_TTL_MS. After a dead writer the next write replaces them, and the next read that
// finds them expiring makes them persistent under the lock while the record still names them
// (RepairExternalValue). Slices of a write with calculation (expire_new) expire by design: they
// are written with their own time to live and never made persistent. A writer that lives through
// a failed step settles at once (RecoverExternalWrite): slices no record names then go like
// replaced ones, so the pending time to live is left only where a writer died or its store is
// still unreachable.
template <class T>
void QevVimoDataPoint<T>::WriteValueToExt(const std::string& server_alias, const std::string& data_key,
                                          const void* value_ptr, size_t value_size_bytes, int64_t timestamp,
                                          QevVimoDpQuality quality, bool is_disable_publishing,
                                          const ExpirePolicy& expire_policy) {
    const std::string uri_text = m_uri.string();
    LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: " << uri_text << " under key " << data_key
                                                                   << " to external server alias: " << server_alias);
    const ExternalValue written{QevVimoProviderFactory::GetExternalDataPointProvider(server_alias), data_key, -1};
    const bool pending = !expire_policy.expire_new;
    ExpirePolicy slice_policy = expire_policy;
    if (pending) {
        slice_policy.expire_new = true;
        slice_policy.expire_new_time_ms = PENDING_SLICES_TTL_MS;
    }

    LOG4CPLUS_TRACE(m_logger, "Obtaining lock for data point uri: " << uri_text);
    std::shared_ptr<QevVimoDpValueBase> previous;
    const std::string lock_id = m_data_point_provider->LockAndReadValue(
        m_uri, QevVimoGlobal::DATA_POINT_LOCK_VALIDITY, QevVimoGlobal::DATA_POINT_LOCK_TIMEOUT, previous);
    LOG4CPLUS_TRACE(m_logger, "Lock for data point uri: " << uri_text << " Obtained. Lock id: " << lock_id);
    std::optional<ExternalValue> old;
    if (expire_policy.expire_old)
        old = ExternalValueOf(previous.get());
    else
        LOG4CPLUS_TRACE(m_logger, "Not expiring old keys for data point uri: " << uri_text);
    // The previous value's slices go with the new ones' steps when they lie in the same store.
    const bool same_store = old && old->provider == written.provider;
    auto release_old = [&](int64_t expire_ms) { return same_store ? old->Release(expire_ms) : RawValueRelease{}; };
    const auto pending_ms = static_cast<int64_t>(PENDING_SLICES_TTL_MS);
    const auto grace_ms = static_cast<int64_t>(expire_policy.expire_old_time_ms);
    const size_t slice_size = QevVimoGlobal::GetValueSizeLimitExternalDb();
    int32_t num_of_slices = -1;
    try {
        // The slices are written straight from the caller's value: it stays alive for the whole call.
        num_of_slices = written.provider->WriteValueRawReleasing(
            m_uri, data_key, static_cast<const char*>(value_ptr), value_size_bytes, slice_size, slice_policy,
            release_old(pending_ms));
        if (old && !same_store) ReleaseExternalValue(*old, pending_ms);
        LOG4CPLUS_TRACE(m_logger, "Written raw value for data point uri: " << uri_text << " under key " << data_key
                                                                           << " with num of slices " << num_of_slices
                                                                           << " to server alias:" << server_alias);
        StoreExternalRecord(server_alias, data_key, num_of_slices, timestamp, quality, is_disable_publishing);
        if (old) LOG4CPLUS_TRACE(m_logger, "Expiring old raw values for data point uri: " << uri_text);
        // Only a write without calculation expires the previous value (`old`): it goes with the
        // persisting step in the same store, else on its own (as it would, were both flags set).
        if (pending) written.provider->PersistValueRaw(m_uri, data_key, num_of_slices, release_old(grace_ms));
        if (old && (!pending || !same_store)) ReleaseExternalValue(*old, grace_ms);
    } catch (...) {
        if (num_of_slices >= 0) {
            RecoverExternalWrite(ExternalValue{written.provider, data_key, num_of_slices}, old, grace_ms, pending);
        } else {
            // The slice step failed, having written some of its slices or all: no record can name
            // them (the record step never ran), so they go now, whether or not the record can be
            // read. Only when this fails too do they keep the pending time to live.
            RecoverExternalWrite(std::nullopt, old, grace_ms, pending);
            const int32_t left = written.provider->RawSliceCount(value_size_bytes, slice_size);
            ReleaseExternalValue(ExternalValue{written.provider, data_key, left}, UnnamedSlicesExpireMs());
        }
        UnlockAfterFailure(lock_id);
        throw;
    }
    Unlock(lock_id);
}

// Releases the data point's lock; one no longer held under `lock_id` is only logged.
template <class T>
void QevVimoDataPoint<T>::Unlock(const std::string& lock_id) {
    if (!m_data_point_provider->Unlock(m_uri, lock_id))
        LOG4CPLUS_WARN(m_logger, "Unlocking " << " for data point uri: " << m_uri.string()
                                              << " failed with lock id:" << lock_id);
}

// The same while a failure is being raised: a failure to unlock is logged, never raised over it.
template <class T>
void QevVimoDataPoint<T>::UnlockAfterFailure(const std::string& lock_id) {
    try {
        m_data_point_provider->Unlock(m_uri, lock_id);
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Unlocking data point uri: " << m_uri.string() << " failed. What: " << e.what());
    }
}

// Step 3 of WriteValueToExt: the record naming the slices, announced with it (in one step where
// the servers allow, so a stored record is never left unannounced) unless publishing is off.
template <class T>
void QevVimoDataPoint<T>::StoreExternalRecord(const std::string& server_alias, const std::string& data_key,
                                              int32_t num_of_slices, int64_t timestamp, QevVimoDpQuality quality,
                                              bool is_disable_publishing) {
    const std::string& uri_text = m_uri.string();
    const std::string location_key = QevVimoUtil::ConstructDataLocationKey(server_alias, data_key);
    const std::string trace = WriteTrace();
    const QevBasicDataType type = GetMetadata()->getType();
    const ProviderPtr pubsub = is_disable_publishing ? nullptr : QevVimoProviderFactory::GetPubSubDataPointProvider();
    const RecordWrite kind = detail::RecordWriteOf(m_is_first_created.load());
    if (!is_disable_publishing)
        LOG4CPLUS_TRACE(m_logger, "Publishing data location value: " << location_key << " and num of slices: "
                                                                      << num_of_slices << " for data point uri: "
                                                                      << uri_text << " to announcement channel: "
                                                                      << uri_text);
    if (pubsub) {
        auto message =
            LocationMessage(type, location_key, timestamp, quality, QevVimoDataLocation::EXTERNALDB, trace, num_of_slices);
        m_data_point_provider->WriteValueDataLocationKeyAndPublish(
            m_uri, location_key, timestamp, quality, type, QevVimoDataLocation::EXTERNALDB, trace, num_of_slices,
            *pubsub, m_uri_lower_path_str, std::string_view(message->getBuffer(), message->getSize()), kind);
        return;
    }
    m_data_point_provider->WriteValueDataLocationKey(m_uri, location_key, timestamp, quality, type,
                                                     QevVimoDataLocation::EXTERNALDB, trace, num_of_slices, kind);
    // Without a publish/subscribe provider this only logs that nothing is announced.
    if (!is_disable_publishing)
        PublishLocationMessage(type, location_key, timestamp, quality, QevVimoDataLocation::EXTERNALDB, trace,
                               num_of_slices);
}

// A step of WriteValueToExt, or of MoveValueInline, failed with the lock still held (`written`
// none: the value went inline, or the new slices' own step failed, so no record names them; the
// caller releases those): the slices the record now names are made persistent and the others
// left to expire — the new ones when the record was stored although its step reported a failure
// (unless they are of a write with calculation, `written_pending` false: those keep their time to
// live), else the previous ones again when the record still names them, the new ones expiring soon;
// previous slices the record no longer names expire after the grace time. When the record cannot
// be read (its store is down) it is taken to name the previous value, which is kept, while the new
// slices keep their time to live: only a store that took the record but whose answer was lost and
// that cannot be read right after leaves the previous slices unnamed. Best effort: a failure here
// is logged, and what it leaves expiring the next write or read settles (see WriteValueToExt).
template <class T>
void QevVimoDataPoint<T>::RecoverExternalWrite(const std::optional<ExternalValue>& written,
                                               const std::optional<ExternalValue>& old, int64_t grace_ms,
                                               bool written_pending) {
    try {
        std::optional<std::shared_ptr<QevVimoDpValueBase>> current;
        try {
            current = m_data_point_provider->ReadValue(m_uri, ReadPolicy{1});
        } catch (const QevVimoDpUndefinedException&) {
            current = nullptr;
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "Record of data point uri: " << m_uri.string()
                                                                  << " cannot be read after a failed write. What: "
                                                                  << e.what());
        }
        const std::optional<ExternalValue> named = current ? ExternalValueOf(current->get()) : std::nullopt;
        const bool same_store = old && written && old->provider == written->provider;
        if (named && written && named->Is(*written)) {
            // Slices of a write with calculation keep their own time to live.
            const bool settle_with_new = written_pending && same_store;
            if (written_pending)
                named->provider->PersistValueRaw(m_uri, named->data_key, named->num_of_slices,
                                                 settle_with_new ? old->Release(grace_ms) : RawValueRelease{});
            if (old && !settle_with_new) ReleaseExternalValue(*old, grace_ms);
            return;
        }
        if (current && written && written->num_of_slices >= 0) ReleaseExternalValue(*written, UnnamedSlicesExpireMs());
        if (old && (!current || (named && named->Is(*old))))
            old->provider->PersistValueRaw(m_uri, old->data_key, old->num_of_slices, {});
        else if (old && current)
            ReleaseExternalValue(*old, grace_ms);  // named by nobody now
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Settling the raw values of data point uri: " << m_uri.string()
                                                                              << " after a failed write failed. What: "
                                                                              << e.what());
    }
}

// The value in an external database that `record` names, with the provider of its alias; nothing for
// a value elsewhere, no record, or an alias without provider (logged).
template <class T>
auto QevVimoDataPoint<T>::ExternalValueOf(const QevVimoDpValueBase* record) const -> std::optional<ExternalValue> {
    if (!record || record->GetDataLocation() != QevVimoDataLocation::EXTERNALDB) return std::nullopt;
    try {
        const std::string location_key = record->GetDataLocationKey();
        return ExternalValue{QevVimoProviderFactory::GetExternalDataPointProvider(
                                 QevVimoUtil::GetServerAliasFromDataLocationKey(location_key)),
                             QevVimoUtil::GetDataKeyFromDataLocationKey(location_key), record->GetNumberOfSlices()};
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Redis client error while trying to expire old data point value for data point uri: "
                                     << m_uri.string() << " What: " << e.what());
        return std::nullopt;
    }
}

// How long slices of a failed write that no record names are kept: as long as replaced slices
// ("extRedisKeyExpireTime"), but never deleted at once, since nobody waits for them to go.
template <class T>
int64_t QevVimoDataPoint<T>::UnnamedSlicesExpireMs() {
    const size_t configured = QevVimoGlobal::GetExternalDbKeyExpireTime();
    return configured > 0 ? static_cast<int64_t>(configured) : QevVimoGlobal::EXTERNALDB_KEY_EXPIRE_TIME_MS;
}

// Lets the slices of `value` expire after `expire_ms` (0: at once). Failures are only logged.
template <class T>
void QevVimoDataPoint<T>::ReleaseExternalValue(const ExternalValue& value, int64_t expire_ms) {
    try {
        value.provider->DeleteValueRaw(m_uri, value.data_key, value.num_of_slices, expire_ms);
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Redis client error while trying to expire old data point value for data point uri: "
                                     << m_uri.string() << " What: " << e.what());
    }
}

template <class T>
void QevVimoDataPoint<T>::WriteValueToRemoteFileSystem(const std::string& data_key, const void* value_ptr,
                                                       size_t value_size_bytes, int64_t timestamp,
                                                       QevVimoDpQuality quality, bool is_disable_publishing) {
    const std::string uri_text = m_uri.string();
    LOG4CPLUS_TRACE(m_logger, "Writing value for data point uri: " << uri_text << " under key " << data_key
                                                                   << " to remote file system ");
    auto remote = QevVimoProviderFactory::GetExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS);
    // One unsliced object that never expires, written straight from the caller's value.
    remote->WriteValueRaw(m_uri, data_key, static_cast<const char*>(value_ptr), value_size_bytes, 0, ExpirePolicy{});
    LOG4CPLUS_TRACE(m_logger, "Writing data location value to default data source "
                                  << "for data point uri: " << uri_text << " under key " << data_key);
    const std::string trace = WriteTrace();
    const QevBasicDataType type = GetMetadata()->getType();
    m_data_point_provider->WriteValueDataLocationKey(m_uri, data_key, timestamp, quality, type,
                                                     QevVimoDataLocation::REMOTEFS, trace, 0,
                                                     detail::RecordWriteOf(m_is_first_created.load()));
    LOG4CPLUS_TRACE(m_logger, "Publishing data location value for data point uri: "
                                  << uri_text << " to announcement channel: " << uri_text);
    if (!is_disable_publishing)
        PublishLocationMessage(type, data_key, timestamp, quality, QevVimoDataLocation::REMOTEFS, trace, 0);
}

}  // namespace zorv::vimo
