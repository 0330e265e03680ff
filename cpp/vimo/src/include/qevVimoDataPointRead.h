#pragma once
// Read path and staleness of QevVimoDataPoint<T> (included by qevVimoDataPoint.h): the current
// value from the regular provider, following the record's data location to the object store or an
// external database, quality BAD past "maxAge", and the one-shot stale timer entry per object.

#include <algorithm>
#include <limits>

#include "provider/qevVimoProviderFactory.h"
#include "qevVimoListenerCall.h"
#include "qevVimoSerializationUtil.h"

namespace zorv::vimo {

template <class T>
std::shared_ptr<QevVimoDpValue<T>> QevVimoDataPoint<T>::ReadValue(bool check_bad_quality) {
    return ReadCurrentValue(check_bad_quality, ReadPolicy{});
}

template <class T>
std::shared_ptr<QevVimoDpValue<T>> QevVimoDataPoint<T>::ReadCurrentValue(bool check_bad_quality,
                                                                         ReadPolicy read_policy) {
    std::lock_guard<std::mutex> lock(m_mutex_read);
    const std::string& uri_text = m_uri.string();
    LOG4CPLUS_TRACE(m_logger, "Reading value for data point uri: " << uri_text);
    std::shared_ptr<QevVimoDpValueBase> record;
    try {
        record = m_data_point_provider->ReadValue(m_uri, read_policy);
    } catch (const QevVimoDpUndefinedException&) {
        WriteDefaultValue();
        record = m_data_point_provider->ReadValue(m_uri, read_policy);
    }
    return ResolveRecord(record, check_bad_quality, read_policy);
}

// Neither record nor configuration: the default of the metadata this object holds is restored.
// Usually the data point was deleted, and the write refuses to bring it back: the line logged
// says which of the two happened, once it is known.
template <class T>
void QevVimoDataPoint<T>::WriteDefaultValue() {
    try {
        WriteValue(GetMetadata()->get_default_value(), QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr,
                   nullptr);
    } catch (const QevVimoException& e) {
        LOG4CPLUS_DEBUG(m_logger, "Value for data point uri: " << m_uri.string()
                                                               << " is missing in data point provider and its default "
                                                                  "value was not written: "
                                                               << e.what());
        throw;
    }
    LOG4CPLUS_WARN(m_logger, "Value for data point uri: " << m_uri.string()
                                                          << " was missing in data point provider: its default value "
                                                             "was written and is returned");
}

template <class T>
std::shared_ptr<QevVimoDpValue<T>> QevVimoDataPoint<T>::ValueOfRecord(const std::shared_ptr<QevVimoDpValueBase>& record,
                                                                       bool check_bad_quality) {
    std::lock_guard<std::mutex> lock(m_mutex_read);
    return ResolveRecord(record, check_bad_quality);
}

// A value kept elsewhere may be gone by the time it is fetched: a writer replaced it after its
// record was read and let it expire. Then the record is read again, and the value it names now is
// fetched (a few times at most); only a record that still names the missing value gives the
// missing value's error, after the read policy's attempts. The first fetch of each value takes
// one attempt, so a value that moved on costs no waiting.
template <class T>
std::shared_ptr<QevVimoDpValue<T>> QevVimoDataPoint<T>::ResolveRecord(const std::shared_ptr<QevVimoDpValueBase>& record,
                                                                       bool check_bad_quality, ReadPolicy read_policy) {
    ReadPolicy first_attempt = read_policy;
    if (!first_attempt.read_attempt_num || *first_attempt.read_attempt_num > 1) first_attempt.read_attempt_num = 1;
    std::shared_ptr<QevVimoDpValueBase> current = record;
    for (int reread = 0; reread < RECORD_REREADS && current->GetDataLocation() != QevVimoDataLocation::VALUE;
         ++reread) {
        try {
            return FollowRecord(current, check_bad_quality, first_attempt);
        } catch (const QevVimoDpUndefinedException&) {
            std::shared_ptr<QevVimoDpValueBase> again = m_data_point_provider->ReadValue(m_uri, read_policy);
            if (again->GetDataLocation() == current->GetDataLocation() &&
                again->GetDataLocationKey() == current->GetDataLocationKey())
                break;
            LOG4CPLUS_TRACE(m_logger, "Value of data point uri: " << m_uri.string() << " under key "
                                                                  << current->GetDataLocationKey()
                                                                  << " is gone; its record names another value now");
            current = std::move(again);
        }
    }
    return FollowRecord(current, check_bad_quality, read_policy);
}

template <class T>
std::shared_ptr<QevVimoDpValue<T>> QevVimoDataPoint<T>::FollowRecord(const std::shared_ptr<QevVimoDpValueBase>& record,
                                                                      bool check_bad_quality, ReadPolicy read_policy) {
    const std::string& uri_text = m_uri.string();
    const QevVimoDataLocation location = record->GetDataLocation();
    const bool known_location = static_cast<uint8_t>(location) <= static_cast<uint8_t>(QevVimoDataLocation::EXTERNALDB);
    LOG4CPLUS_TRACE(m_logger, "Value for data point uri: "
                                  << uri_text << " is in location:"
                                  << (known_location ? QevVimoSerializationUtil::ToLocationStr(location)
                                                     : std::to_string(static_cast<int>(location)))
                                  << " and its qev basic type id is: " << static_cast<int>(record->GetType()));
    std::shared_ptr<QevVimoDpValue<T>> result;
    if (location == QevVimoDataLocation::VALUE) {
        result = std::dynamic_pointer_cast<QevVimoDpValue<T>>(record);
        if (!result) {
            LOG4CPLUS_ERROR(m_logger, "Dynamic casting for data point uri: " << uri_text << " Failed");
            throw QEV_CREATE_EXCEPTION(QevVimoInvalidTypeException,
                                       QevVimoUtil::InvalidTypeText("Value of data point uri: " + uri_text,
                                                                    zorv::config::BasicTypeOf<T>::code,
                                                                    record->GetType()));
        }
    } else if (location == QevVimoDataLocation::REMOTEFS) {
        auto raw = ReadValueFromRemoteFileSystem(record->GetDataLocationKey(), read_policy);
        result = GetDataPointValueFromRaw(location, raw, record->GetTimestamp(), record->GetQuality(),
                                          record->GetNumberOfSlices());
    } else if (location == QevVimoDataLocation::EXTERNALDB) {
        bool expiring = false;
        auto raw = ReadValueFromExt(record->GetDataLocationKey(), record->GetNumberOfSlices(), read_policy, &expiring);
        // Not on the subscription thread (reads with a deadline), which must not wait on the lock.
        if (expiring && !read_policy.deadline) RepairExternalValue(*record);
        result = GetDataPointValueFromRaw(location, raw, record->GetTimestamp(), record->GetQuality(),
                                          record->GetNumberOfSlices());
    } else {
        const std::string text = "Data location unknown for data point uri:" + uri_text;
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoException, text);
    }
    std::shared_ptr<QevVimoDpValueBase> base = result;
    CheckMaxAgeAndSetBadQualityIfStale(base);
    if (check_bad_quality && result->GetQuality() != QevVimoDpQuality::OK)
        throw QEV_CREATE_EXCEPTION(QevVimoDpQualityWithValueException<T>, uri_text,
                                   std::make_shared<T>(result->GetValue()));
    return result;
}

template <class T>
void QevVimoDataPoint<T>::SetQuality(QevVimoDpQuality quality) {
    LOG4CPLUS_TRACE(m_logger, "SetQuality for data point uri: " << m_uri.string());
    auto current = ReadValue(false);
    WriteValue(current->GetValue(), QevVimoUtil::Now(), quality, false, nullptr, nullptr);
}

template <class T>
DeserializedDpValue QevVimoDataPoint<T>::ReadValueFromRemoteFileSystem(const std::string& data_location_key,
                                                                       ReadPolicy read_policy) const {
    LOG4CPLUS_TRACE(m_logger, "Reading value for data point uri: " << m_uri.string() << " under key "
                                                                   << data_location_key
                                                                   << " from remote file system location");
    auto remote = QevVimoProviderFactory::GetExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS);
    // Received straight into the decoded value: a large value is held once, not twice.
    return QevVimoSerializationUtil::DeserializeValueReceived(
        GetMetadata()->getType(), [&](const QevVimoSerializationUtil::Destination& destination) {
            remote->ReadValueRawInto(m_uri, data_location_key, 0, read_policy, destination);
        });
}

template <class T>
DeserializedDpValue QevVimoDataPoint<T>::ReadValueFromExt(const std::string& data_location_key,
                                                          int32_t num_of_slices, ReadPolicy read_policy,
                                                          bool* expiring) const {
    const std::string uri_text = m_uri.string();
    const std::string server_alias = QevVimoUtil::GetServerAliasFromDataLocationKey(data_location_key);
    LOG4CPLUS_TRACE(m_logger, "Reading raw value from ext. data source for  data point uri: "
                                  << uri_text << " from server alias: " << server_alias);
    auto external = QevVimoProviderFactory::GetExternalDataPointProvider(server_alias);
    const std::string data_key = QevVimoUtil::GetDataKeyFromDataLocationKey(data_location_key);
    LOG4CPLUS_TRACE(m_logger, "Reading value for data point uri: " << uri_text << " under key " << data_location_key
                                                                   << " and num of slices " << num_of_slices
                                                                   << " from server alias: " << server_alias);
    // Received straight into the decoded value: a large value is held once, not twice.
    return QevVimoSerializationUtil::DeserializeValueReceived(
        GetMetadata()->getType(), [&](const QevVimoSerializationUtil::Destination& destination) {
            const bool some_expire = external->ReadValueRawInto(m_uri, data_key, num_of_slices, read_policy, destination);
            if (expiring) *expiring = some_expire;
        });
}

// The record names slices that were set to expire: a writer is between steps 2 and 4 of
// WriteValueToExt, has replaced the value since, has finished since, or died in between. Under
// the lock, with the record still naming them, they are made persistent, as the writer would
// have; only when that took a time to live off some slice had a writer stopped part way (one
// that finished meanwhile left them persistent), and only then is it told at WARN. A data point
// written with calculation keeps slices that expire by design: left alone. Best effort: a
// failure is logged, the value read stands.
template <class T>
void QevVimoDataPoint<T>::RepairExternalValue(const QevVimoDpValueBase& record) {
    if (!GetWriteSettings()->quality_expression.empty()) return;
    const std::optional<ExternalValue> value = ExternalValueOf(&record);
    if (!value) return;
    try {
        std::shared_ptr<QevVimoDpValueBase> current;
        const std::string lock_id = m_data_point_provider->LockAndReadValue(
            m_uri, QevVimoGlobal::DATA_POINT_LOCK_VALIDITY, std::chrono::seconds(0), current);
        try {
            const std::optional<ExternalValue> named = ExternalValueOf(current.get());
            if (named && named->Is(*value) &&
                value->provider->PersistValueRaw(m_uri, value->data_key, value->num_of_slices, {}))
                LOG4CPLUS_WARN(m_logger, "Value of data point uri: " << m_uri.string() << " under key "
                                                                     << value->data_key
                                                                     << " was left expiring by a writer that stopped "
                                                                        "part way; made it persistent");
        } catch (...) {
            UnlockAfterFailure(lock_id);
            throw;
        }
        Unlock(lock_id);
    } catch (const QevVimoTimeoutException&) {
        LOG4CPLUS_TRACE(m_logger, "Data point uri: " << m_uri.string() << " is being written: its writer settles its value");
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Making the value of data point uri: " << m_uri.string()
                                                                        << " persistent failed. What: " << e.what());
    }
}

template <class T>
std::shared_ptr<QevVimoDpValue<T>> QevVimoDataPoint<T>::GetDataPointValueFromRaw(
    QevVimoDataLocation location, DeserializedDpValue& deserialized_dp_value, int64_t timestamp,
    QevVimoDpQuality quality, int32_t num_of_slices) const {
    const std::string uri_text = m_uri.string();
    LOG4CPLUS_TRACE(m_logger, "Get data point value from raw for data point uri: " << uri_text);
    auto value = QevVimoDataPointValueUtil::CreateDefaultDataPointValue(GetMetadata()->getType());
    LOG4CPLUS_TRACE(m_logger, "Writing deserialized data point value into data point for data point uri: " << uri_text);
    deserialized_dp_value.timestamp = timestamp;
    deserialized_dp_value.quality = quality;
    deserialized_dp_value.data_location = location;
    deserialized_dp_value.data_location_key.clear();
    deserialized_dp_value.trace.clear();
    QevVimoDataPointValueUtil::WriteDataPointValue(value, deserialized_dp_value, num_of_slices, true);
    auto typed = std::dynamic_pointer_cast<QevVimoDpValue<T>>(value);
    if (!typed) {
        LOG4CPLUS_ERROR(m_logger, "Dynamic casting for data point uri: " << uri_text << " failed");
        throw QEV_CREATE_EXCEPTION(QevVimoInvalidTypeException,
                                   QevVimoUtil::InvalidTypeText("Value of data point uri: " + uri_text,
                                                                zorv::config::BasicTypeOf<T>::code, value->GetType()));
    }
    return typed;
}

template <class T>
void QevVimoDataPoint<T>::CheckMaxAgeAndSetBadQualityIfStale(std::shared_ptr<QevVimoDpValueBase>& data_point_value_base) {
    const int64_t max_age = GetMaxAge();
    if (max_age <= 0) return;
    if (QevVimoUtil::AddSecondsToTimestamp(data_point_value_base->GetTimestamp(), max_age) < QevVimoUtil::Now()) {
        LOG4CPLUS_WARN(m_logger, "Data point is stale and its quality will be set to BAD for uri " << m_uri.string());
        data_point_value_base->SetQuality(QevVimoDpQuality::BAD);
    }
}

// The listeners hear ValueStale at the stale time of the last value they were given. One entry
// per object is pending in the timer of its value type. A stale time earlier than the pending
// entry's replaces it (a value already older than "maxAge" fires at once); a later one leaves it:
// the entry fires early and arms itself again for the rest. So values that keep coming cost no
// timer operation each, only one per "maxAge".
template <class T>
void QevVimoDataPoint<T>::UpdateStaleTimestamp(int64_t timestamp) {
    const int64_t max_age = GetMaxAge();
    if (max_age <= 0) return;
    std::lock_guard<std::mutex> lock(m_stale_timer->m_mutex_timer);
    SetStaleTime(QevVimoUtil::AddSecondsToTimestamp(timestamp, max_age));
}

// A message handled while Subscribe read the value may carry a newer one: the older stamp read
// must not move the stale time back (that would announce a false ValueStale).
template <class T>
void QevVimoDataPoint<T>::UpdateStaleTimestampOfRead(int64_t timestamp, uint64_t updates_before_read) {
    const int64_t max_age = GetMaxAge();
    if (max_age <= 0) return;
    std::lock_guard<std::mutex> lock(m_stale_timer->m_mutex_timer);
    const int64_t stale_time = QevVimoUtil::AddSecondsToTimestamp(timestamp, max_age);
    if (m_stale_timer->m_updates != updates_before_read && stale_time < m_stale_dp_timestamp_ns.load()) return;
    SetStaleTime(stale_time);
}

template <class T>
uint64_t QevVimoDataPoint<T>::StaleTimeUpdates() const {
    std::lock_guard<std::mutex> lock(m_stale_timer->m_mutex_timer);
    return m_stale_timer->m_updates;
}

// The caller holds m_mutex_timer.
template <class T>
void QevVimoDataPoint<T>::SetStaleTime(int64_t stale_time) {
    m_stale_dp_timestamp_ns.store(stale_time);
    ++m_stale_timer->m_updates;
    if (m_stale_timer->m_timer_id) {
        if (stale_time >= m_stale_timer->m_due) return;
        // The replaced entry's handler may be waiting for m_mutex_timer: it finds another id and
        // does nothing.
        GetTimer().remove(*m_stale_timer->m_timer_id);
        m_stale_timer->m_timer_id.reset();
    }
    ArmStaleTimer(stale_time);
}

// Adds the entry due at `stale_time`, measured on the system clock and placed on the steady clock;
// the caller holds m_mutex_timer and no entry is pending.
template <class T>
void QevVimoDataPoint<T>::ArmStaleTimer(int64_t stale_time) {
    // Past stale times fire at once; far future ones (a saturated stamp) are capped to about a
    // century, so the steady clock's time point cannot overflow either. The delay is rounded up,
    // so the entry does not fire just before the stale time.
    constexpr int64_t MAX_DELAY_NS = std::numeric_limits<int64_t>::max() / 3;
    const int64_t now = QevVimoUtil::Now();
    const int64_t delay_ns = stale_time <= now ? 0 : std::min<int64_t>(MAX_DELAY_NS, stale_time - now);
    std::weak_ptr<QevVimoDataPoint<T>> weak_self = this->weak_from_this();
    std::shared_ptr<StaleTimerEntry> entry = m_stale_timer;
    m_stale_timer->m_due = stale_time;
    m_stale_timer->m_timer_id = GetTimer().add(
        std::chrono::steady_clock::now() + CppTime::duration((delay_ns + 999) / 1000),
        [weak_self, entry](CppTime::timer_id fired_id) {
            // `self` outlives the lock and the listener calls: dropping the last reference here
            // runs the destructor, which takes the same mutex.
            std::shared_ptr<QevVimoDataPoint<T>> self = weak_self.lock();
            bool stale = false;
            {
                std::lock_guard<std::mutex> entry_lock(entry->m_mutex_timer);
                // Another id: this entry was replaced while it fired. Otherwise the id is freed
                // once this handler returns: forget it so that it is never removed again on
                // behalf of this object.
                if (entry->m_timer_id != fired_id) return;
                entry->m_timer_id.reset();
                stale = self && self->CheckForStaleDataPoint();
            }
            // Told on the thread that hands the values over, in turn with them, with no lock held:
            // a listener may subscribe, read, write or drop the data point from ValueStale.
            if (!stale) return;
            auto notice = [weak_self] {
                if (auto data_point = weak_self.lock()) data_point->InformListenersValueStale();
            };
            if (self->m_data_point_provider_pubsub)
                self->m_data_point_provider_pubsub->RunOnSubscriptionThread(notice);
            else
                notice();
        },
        CppTime::duration(0));
}

// On the timer thread, with the entry's m_mutex_timer held and no entry pending: whether the
// listeners are to be told that the value is stale. A later value re-arms the entry instead.
template <class T>
bool QevVimoDataPoint<T>::CheckForStaleDataPoint() {
    try {
        if (GetMaxAge() <= 0) return false;
        const int64_t stale_time = m_stale_dp_timestamp_ns.load();
        if (stale_time < QevVimoUtil::Now()) return true;
        // A later value moved the stale time on after this entry was armed.
        ArmStaleTimer(stale_time);
    } catch (const std::exception& e) {
        // The timer's worker must never see an exception.
        LOG4CPLUS_WARN(m_logger, "Checking whether data point uri:" << m_uri.string()
                                                                     << " is stale failed. What: " << e.what());
    } catch (...) {
        LOG4CPLUS_WARN(m_logger, "Checking whether data point uri:" << m_uri.string() << " is stale failed.");
    }
    return false;
}

// On the subscription thread (in turn with the values), with no lock held, on a snapshot of the
// listeners: each listener hears once that the value it was last handed went stale. A fresh value
// handed over meanwhile (its stale time is set before the listeners get it) ends the notice.
template <class T>
void QevVimoDataPoint<T>::InformListenersValueStale() {
    const auto listeners = GetSubscriptions();
    for (const auto& entry : *listeners) {
        const int64_t stale_time = m_stale_dp_timestamp_ns.load();
        if (stale_time >= QevVimoUtil::Now()) return;
        if (!NoteStaleTold(entry.first, stale_time)) continue;
        CallListener(m_logger, "ValueStale", m_uri, entry.first, [&] { entry.first->ValueStale(m_uri); });
    }
    // Listeners that are gone are forgotten.
    std::lock_guard<std::mutex> lock(m_mutex_told_stale);
    for (auto it = m_told_stale.begin(); it != m_told_stale.end();)
        it = it->first.expired() || !listeners->count(it->first.lock()) ? m_told_stale.erase(it) : std::next(it);
}

// Told even when it was told of that stale time before: the catch-up found that the listener was
// last handed a value, and that value is gone. What the listener has then is the missing record
// (time stamp 0): its stale time is noted, so that the stale timer tells it nothing more until a
// value comes.
template <class T>
void QevVimoDataPoint<T>::InformListenerValueGone(const BarrierRead& read,
                                                  const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) {
    NoteStaleTold(listener, QevVimoUtil::AddSecondsToTimestamp(read.stored.timestamp, GetMaxAge()));
    CallListener(m_logger, "ValueStale", m_uri, listener, [&] { listener->ValueStale(m_uri); });
}

template <class T>
bool QevVimoDataPoint<T>::NoteStaleTold(const std::shared_ptr<QevVimoDpSubscriptionBase>& listener,
                                        int64_t stale_time) {
    std::lock_guard<std::mutex> lock(m_mutex_told_stale);
    auto& told = m_told_stale[listener];
    if (told == stale_time) return false;
    told = stale_time;
    return true;
}

}  // namespace zorv::vimo
