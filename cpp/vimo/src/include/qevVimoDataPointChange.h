#pragma once
// Change handling of QevVimoDataPoint<T> (included by qevVimoDataPoint.h): what a data point with
// listeners does with the channel messages and deletions its provider listener receives, on the
// publish/subscribe provider's subscription thread. Failures of the handling itself are logged and
// end the handling of that one message; a listener that raises is logged and the others are still
// called (qevVimoListenerCall.h).

#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoSubscriptionChannel.h"
#include "qevVimoListenerCall.h"
#include "qevVimoSerializationUtil.h"

namespace zorv::vimo {

template <class T>
void QevVimoDataPoint<T>::OnMessageHandler(const std::string& channel, std::string_view msg) {
    if (channel != m_uri_lower_path_str) {
        // The provider hands a data point only its own channel and the fixed ones.
        if (channel == QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::METADATA_UPDATE))
            OnMetadataUpdate(msg);
        return;
    }
    try {
        const std::string& uri_text = m_uri.string();
        auto message = QevVimoSerializationUtil::DeserializePublishMessage(msg.data(), msg.size());
        switch (message.msg_type) {
            case QevVimoPublishMessageType::DEL:
                break;  // deletions reach the listeners through OnDeleteHandler
            case QevVimoPublishMessageType::CONFIG:
                LOG4CPLUS_TRACE(m_logger, "CONFIG message for data point uri:" << uri_text);
                OnConfigurationHandler();
                break;
            case QevVimoPublishMessageType::NOTIFICATION:
            case QevVimoPublishMessageType::VALUE: {
                const QevVimoWriteId id = QevVimoWriteId::OfMessage(msg);
                auto listeners = ListenersForEvent([&](Join& join) {
                    return join.KeepValue(id, JoinEvent{std::string(msg), nullptr, nullptr},
                                          msg.size() + sizeof(JoinEvent));
                });
                if (m_handed.HasGuards()) {
                    std::lock_guard<std::mutex> lock(m_mutex_joiners);
                    listeners = HeldListeners(m_handed.WithoutRepeats(listeners.Share(), id));
                }
                // Noted before the listeners hear of it, and the stale time set: a stale notice
                // never follows a fresher value.
                UpdateStaleTimestamp(message.timestamp);
                // A value kept elsewhere is noted once handed over: one that could not be read
                // leaves a pending catch-up to be tried again.
                const bool elsewhere = message.msg_type == QevVimoPublishMessageType::VALUE &&
                                       message.data_location != QevVimoDataLocation::VALUE;
                if (!elsewhere) NoteMessage(id);
                DeliverValueMessage(message, *listeners);
                if (elsewhere) NoteMessage(id);
                break;
            }
            default:
                LOG4CPLUS_TRACE(m_logger, "Publishing message not recognized for data point uri:"
                                              << uri_text << " message type: " << static_cast<int>(message.msg_type));
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Informing listener about new value of data point uri:" << channel
                                                                                         << " failed. What: " << e.what());
    }
}

template <class T>
void QevVimoDataPoint<T>::DeliverValueMessage(const DeserializedDpValue& message, const ListenerMap& listeners) {
    if (listeners.empty()) return;
    const Uri& uri = m_uri;
    // Nothing is logged for a message handed over as it came: asking the logger alone walks its
    // ancestors every time.
    if (message.msg_type == QevVimoPublishMessageType::NOTIFICATION) {
        QevVimoDataPointValueUtil::InformListenersNewNotification(listeners, uri, message.basic_data_type, m_logger);
        return;
    }
    if (message.data_location == QevVimoDataLocation::VALUE) {
        InformListenersOfValue(uri, message.basic_data_type, message.trace, message.value, message.value_size,
                               message.timestamp, message.quality, listeners);
    } else if (message.data_location == QevVimoDataLocation::REMOTEFS) {
        ReadValueFromRemoteFileSystemAndInformListeners(uri, message.timestamp, message.quality,
                                                        message.data_location_key, message.trace, listeners);
    } else if (message.data_location == QevVimoDataLocation::EXTERNALDB) {
        LOG4CPLUS_TRACE(m_logger, "Publish message for data point uri:" << uri.string() << " has data location key: "
                                                                          << message.data_location_key);
        ReadValueFromExtAndInformListeners(uri, message.timestamp, message.quality, message.data_location_key,
                                           message.trace, message.num_of_slices, listeners);
    }
}

// "METADATA_UPDATE": "<time stamp> <name> <uri>" — the data point <uri> now uses instance <name>;
// "<time stamp> <name>" — the instance <name> was modified.
template <class T>
void QevVimoDataPoint<T>::OnMetadataUpdate(std::string_view msg) {
    try {
        const std::vector<std::string> parts = QevVimoUtil::GetMultipartMessageFromGeneralMessage(msg);
        const std::string& name = parts[0];
        if (parts.size() == 2) {
            const Uri named(parts[1]);
            if (!(named == m_uri)) return;
            LOG4CPLUS_TRACE(m_logger, "Metadata instance for Data point " << m_uri.string()
                                                                          << " was replaced with metadata instance " << name);
            ClearMetadata();
            auto changed = [this, named, name](const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) {
                CallListener(m_logger, "MetadataChanged", m_uri, listener, [&] { listener->MetadataChanged(named, name); });
            };
            const auto listeners = ListenersForEvent(
                [&](Join& join) { return join.KeepOther(JoinEvent{std::string(), nullptr, changed}, sizeof(JoinEvent)); });
            for (const auto& entry : *listeners) changed(entry.first);
        } else if (GetMetadata()->getInstanceName() == name) {
            LOG4CPLUS_TRACE(m_logger, "Metatada instance " << name << " for Data point " << m_uri.string()
                                                           << " was modified");
            auto modified = [this, name](const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) {
                CallListener(m_logger, "MetadataModified", m_uri, listener, [&] { listener->MetadataModified(name); });
            };
            const auto listeners = ListenersForEvent([&](Join& join) {
                return join.KeepOther(JoinEvent{std::string(), nullptr, modified}, sizeof(JoinEvent));
            });
            for (const auto& entry : *listeners) modified(entry.first);
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_TRACE(m_logger, "Handling of METADATA_UPDATE message (" << msg << ") failed: " << e.what());
    }
}

// Every deletion reaches every listener, whatever data point was deleted: listeners compare.
template <class T>
void QevVimoDataPoint<T>::OnDeleteHandler(const Uri& uri) {
    size_t n = 0;
    const auto listeners = ListenersForEvent([&](Join& join) {
        auto removed = [this, uri](const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) {
            CallListener(m_logger, "DpRemoved", m_uri, listener, [&] { listener->DpRemoved(uri); });
        };
        return join.KeepOther(JoinEvent{std::string(), nullptr, removed}, sizeof(JoinEvent));
    });
    for (const auto& entry : *listeners) {
        LOG4CPLUS_TRACE(m_logger, "OnDeleteHandler: Calling subscription(" << n << ") DpRemoved for uri: " << uri.string());
        CallListener(m_logger, "DpRemoved", m_uri, entry.first, [&] { entry.first->DpRemoved(uri); });
        LOG4CPLUS_TRACE(m_logger, "OnDeleteHandler Finished subscription(" << n << ") DpRemoved for uri: " << uri.string());
        ++n;
    }
}

// After messages were lost (the subscription was restored, or messages were dropped), or
// announcements came out of the store's order, on the provider's catch-up thread: joiners whose
// order was lost take a new round (see Joiner), and the listeners catch up. False (asked again
// later) when the store did not answer.
template <class T>
bool QevVimoDataPoint<T>::OnResubscribedHandler(unsigned) {
    m_catch_up_requested.store(false);
    const bool joined = Rejoin();
    return CatchUpListeners() && joined;
}

// A message since the loss brought a newer value than any lost one and ends the catch-up, unless
// the values handed over went back in time or a catch-up is owed (RequestOwedCatchUp). Otherwise the record is read behind a barrier (a
// large value or a silent store holds no other data point's messages) and handed over on the
// subscription thread once the barrier arrived and the value is read, to every listener that was
// last handed something else, unless a message came after the barrier: a catch-up never hands
// over a value out of order or twice. A record that is gone (the server lost it, or a deletion went
// unheard) is handed over the same way as a stale notice, never as the default of a missing record.
template <class T>
bool QevVimoDataPoint<T>::CatchUpListeners() {
    const auto delivered = m_handed.Read();
    const bool owed = m_handed.TakeOwedCatchUp();
    if ((delivered.SinceLoss() && !delivered.Behind() && !owed) || (GetSubscriptions()->empty() && !m_has_joiners.load()))
        return true;
    // The barrier and the value meet on the subscription thread, whichever comes last.
    // A message that came after the barrier (or, when the read and the barrier were two steps,
    // after the read began) may be newer than the value read: the value is then not handed over.
    struct Meeting {
        std::mutex mutex;
        bool arrived = false;
        uint64_t deliveries_at_read = 0;
        uint64_t deliveries_at_barrier = 0;
        std::shared_ptr<const BarrierRead> read;
        uint64_t Since() const { return read && read->two_steps ? deliveries_at_read : deliveries_at_barrier; }
    };
    std::shared_ptr<Meeting> meeting;
    bool barrier_made = false;
    std::weak_ptr<QevVimoDataPoint<T>> weak_self = this->weak_from_this();
    auto new_barrier = [&]() -> std::optional<SubscriptionBarrier> {
        meeting = std::make_shared<Meeting>();
        meeting->deliveries_at_read = m_handed.Read().count;
        barrier_made = false;
        if (!m_data_point_provider_pubsub) return std::nullopt;
        auto barrier = m_data_point_provider_pubsub->NewBarrier([weak_self, meeting = meeting](bool arrived) {
            if (!arrived) return;  // lost with the messages: that loss brings another catch-up
            auto self = weak_self.lock();
            if (!self) return;
            self->TellLosses();
            std::shared_ptr<const BarrierRead> read;
            uint64_t since = 0;
            {
                std::lock_guard<std::mutex> lock(meeting->mutex);
                meeting->arrived = true;
                meeting->deliveries_at_barrier = self->m_handed.Read().count;
                read = meeting->read;
                since = meeting->Since();
            }
            if (read) self->DeliverCatchUp(read, since);
        });
        barrier_made = barrier.has_value();
        return barrier;
    };
    // The value is fetched only when some listener was last handed another (a joiner may be).
    auto wanted = [this](const QevVimoWriteId& stored) {
        if (m_handed.Read().Behind() || m_has_joiners.load(std::memory_order_acquire)) return true;
        const auto listeners = GetSubscriptions();
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        return std::any_of(listeners->begin(), listeners->end(), [&](const auto& entry) {
            const std::optional<QevVimoWriteId> last = m_handed.LastHanded(entry.first);
            return !last || *last != stored;
        });
    };
    try {
        auto read = std::make_shared<const BarrierRead>(
            ReadBehindBarrier(new_barrier, SubscriptionReadPolicy(), MissingRecord::Gone, wanted));
        if (!read->value && !read->gone) return true;  // every listener has it
        LOG4CPLUS_TRACE(m_logger, "Catching up data point uri: " << m_uri.string() << " after a resubscription"
                                                                 << (read->gone ? ": its record is gone" : ""));
        std::optional<uint64_t> deliveries_at_barrier;
        {
            std::lock_guard<std::mutex> lock(meeting->mutex);
            meeting->read = read;
            if (meeting->arrived) deliveries_at_barrier = meeting->Since();
        }
        if (barrier_made && !deliveries_at_barrier) return true;  // the barrier hands it over
        auto deliver = [weak_self, read, deliveries_at_barrier] {
            // Without a barrier messages are handed over as they are published: none can be older.
            if (auto self = weak_self.lock())
                self->DeliverCatchUp(read, deliveries_at_barrier.value_or(self->m_handed.Read().count));
        };
        if (m_data_point_provider_pubsub)
            m_data_point_provider_pubsub->RunOnSubscriptionThread(deliver);
        else
            deliver();
        return true;
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Catching up data point uri: " << m_uri.string()
                                                                << " after a resubscription failed. What: " << e.what());
        return false;
    }
}

template <class T>
void QevVimoDataPoint<T>::DeliverCatchUp(const std::shared_ptr<const BarrierRead>& read,
                                         uint64_t deliveries_at_barrier) {
    if (m_handed.Read().count != deliveries_at_barrier) return;  // a newer message came
    // Joiners are not handed a catch-up (their rounds read later than it may have): once live,
    // they are owed one.
    const auto listeners = ListenersForEvent([](Join& join) {
        join.CatchUpPassed();
        return typename Join::Step{};
    });
    std::vector<std::shared_ptr<QevVimoDpSubscriptionBase>> behind;
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        for (const auto& entry : *listeners) {
            const std::optional<QevVimoWriteId> last = m_handed.LastHanded(entry.first);
            if (!last || *last != read->stored) behind.push_back(entry.first);
        }
        // Read and barrier in two steps: the value's own announcement may still come (a missing
        // record has none).
        if (read->two_steps && !read->gone)
            for (const auto& listener : behind) m_handed.Guard(listener, read->stored);
        // What the store holds is what the listeners now have, whatever was handed before: a
        // record that is gone, too, until the next value.
        m_handed.NoteCatchUp(read->stored);
    }
    if (behind.empty()) return;
    // A value that is gone is stale from the start, as a missing record's time stamp 0 says.
    UpdateStaleTimestamp(read->gone ? read->stored.timestamp : read->value->GetTimestamp());
    for (const auto& listener : behind) HandCatchUp(*read, listener);
}

// As the value's message would have: a data point that announces only notifications tells its
// listeners that the value changed. A record that is gone is no new value: the listener hears
// that the value it had is gone.
template <class T>
void QevVimoDataPoint<T>::HandCatchUp(const BarrierRead& read,
                                      const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) {
    if (read.gone) {
        InformListenerValueGone(read, listener);
        return;
    }
    if (GetWriteSettings()->notification_only) {
        QevVimoDataPointValueUtil::InformListenersNewNotification(ListenerMap{{listener, m_uri.string()}}, m_uri,
                                                                  GetMetadata()->getType(), m_logger);
        return;
    }
    // Every listener is a QevVimoDpSubscription<T>: Subscribe takes no other.
    CallListener(m_logger, "NewValue", m_uri, listener,
                 [&] { static_cast<QevVimoDpSubscription<T>&>(*listener).NewValue(read.value, m_uri); });
}

// The data point's configuration changed: announce the metadata in use and move the value between
// the default store and the external database when "serverAlias" was set or removed.
template <class T>
void QevVimoDataPoint<T>::OnConfigurationHandler() {
    const std::string uri_text = m_uri.string();
    auto node = QevVimoUtil::RetrieveConfiguration(m_uri, m_logger);
    if (!node) throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri_text);
    auto metadata = QevVimoUtil::RetrieveMetadata(m_uri, m_logger);
    PublishMetaDataUpdate(node->get_metaDataInstanceName(), metadata->getInstanceName());

    const std::string new_server_alias = QevVimoUtil::GetServerAlias(*node);
    if (new_server_alias.empty()) {
        MoveValueInline();
        return;
    }
    auto current = ReadValue(false);
    if (current->GetDataLocation() != QevVimoDataLocation::VALUE) return;
    LOG4CPLUS_TRACE(m_logger, "Configuration has changed location from default to external for data point uri:"
                                  << uri_text << ". Transferring value to ext.");
    // An external write: a writer that dies part way leaves nothing that never expires unnamed.
    WriteValue(current->GetValue(), QevVimoUtil::Now(), current->GetQuality(), false, &new_server_alias, nullptr);
}

// The configuration names no external database any more: a value kept there is written inline.
// The steps, under the data point's lock (taken with the record's read), and what a mover that
// dies right after a step leaves behind:
//   1. the external slices set to expire after PENDING_SLICES_TTL_MS — died here: the record still
//      names them, and the next read makes them persistent again;
//   2. the value written inline — died here: the slices expire, named by nobody;
//   3. the slices set to expire after the grace time.
// The lock keeps a reader from settling the slices (making them persistent because they expire)
// between steps 2 and 3, and writers of the external database out. A failure settles what the
// record then names, as a failed external write does.
template <class T>
void QevVimoDataPoint<T>::MoveValueInline() {
    // Most configuration changes move nothing: the record tells, without the lock.
    if (m_data_point_provider->ReadValue(m_uri, ReadPolicy{})->GetDataLocation() != QevVimoDataLocation::EXTERNALDB)
        return;
    LOG4CPLUS_TRACE(m_logger, "Configuration has changed location from external to default for data point uri:"
                                  << m_uri.string() << ". Transferring value to default.");
    // In the order a read that settles a value and a write into the external database take them.
    std::lock_guard<std::mutex> read_lock(m_mutex_read);
    std::lock_guard<std::mutex> write_lock(m_mutex_write);
    std::shared_ptr<QevVimoDpValueBase> record;
    const std::string lock_id = m_data_point_provider->LockAndReadValue(
        m_uri, QevVimoGlobal::DATA_POINT_LOCK_VALIDITY, QevVimoGlobal::DATA_POINT_LOCK_TIMEOUT, record);
    std::optional<ExternalValue> old;
    const int64_t grace_ms = QevVimoGlobal::EXTERNALDB_KEY_EXPIRE_TIME_MS;
    try {
        // Another process may have moved the value meanwhile.
        if (record && record->GetDataLocation() == QevVimoDataLocation::EXTERNALDB) {
            const std::shared_ptr<QevVimoDpValue<T>> current = ResolveRecord(record, false);
            old = ExternalValueOf(record.get());
            if (old)
                old->provider->DeleteValueRaw(m_uri, old->data_key, old->num_of_slices,
                                              static_cast<int64_t>(PENDING_SLICES_TTL_MS));
            const std::string no_alias;
            const size_t no_limit = 0;
            WriteValueLocked(current->GetValue(), QevVimoUtil::Now(), current->GetQuality(), false, &no_alias,
                             &no_limit, nullptr);
            if (old) ReleaseExternalValue(*old, grace_ms);
        }
    } catch (...) {
        if (old) RecoverExternalWrite(std::nullopt, old, grace_ms);
        UnlockAfterFailure(lock_id);
        throw;
    }
    Unlock(lock_id);
}

template <class T>
void QevVimoDataPoint<T>::PublishMetaDataUpdate(const std::string& meta_data_instance_name,
                                                const std::string& instance_name) {
    const std::string payload = meta_data_instance_name != GetMetadata()->getInstanceName()
                                    ? meta_data_instance_name + " " + m_uri.string()
                                    : instance_name;
    QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::METADATA_UPDATE,
                                QevVimoUtil::ConstructGeneralMessage(QevVimoUtil::Now(), payload), m_logger);
}

template <class T>
void QevVimoDataPoint<T>::ReadValueFromRemoteFileSystemAndInformListeners(const Uri& vimo_uri, int64_t timestamp,
                                                                          QevVimoDpQuality quality,
                                                                          const std::string& data_location_key,
                                                                          const std::string& trace,
                                                                          const ListenerMap& listeners) const {
    LOG4CPLUS_TRACE(m_logger, "Publish message for data point uri:"
                                  << vimo_uri.string()
                                  << " does not contain value. It is on remote file system. Getting value.");
    auto raw = ReadValueFromRemoteFileSystem(data_location_key, SubscriptionReadPolicy());
    InformListenersOfRawValue(vimo_uri, raw, timestamp, quality, trace, listeners);
}

template <class T>
void QevVimoDataPoint<T>::ReadValueFromExtAndInformListeners(const Uri& vimo_uri, int64_t timestamp,
                                                             QevVimoDpQuality quality,
                                                             const std::string& data_location_key,
                                                             const std::string& trace, int32_t num_of_slices,
                                                             const ListenerMap& listeners) const {
    LOG4CPLUS_TRACE(m_logger, "Publish message for data point uri:"
                                  << vimo_uri.string()
                                  << " does not contain value. It is on external data source. Getting value."
                                  << " Data location key: " << data_location_key << " Num of slices: " << num_of_slices);
    auto raw = ReadValueFromExt(data_location_key, num_of_slices, SubscriptionReadPolicy());
    LOG4CPLUS_TRACE(m_logger, "Informing listeners about data point uri:" << vimo_uri.string() << " value change");
    InformListenersOfRawValue(vimo_uri, raw, timestamp, quality, trace, listeners);
}

// The value comes from the outside store, everything else from the message.
template <class T>
void QevVimoDataPoint<T>::InformListenersOfRawValue(const Uri& vimo_uri, DeserializedDpValue& value, int64_t timestamp,
                                                    QevVimoDpQuality quality, const std::string& trace,
                                                    const ListenerMap& listeners) const {
    InformListenersOfValue(vimo_uri, value.basic_data_type, trace, value.value, value.value_size, timestamp, quality,
                           listeners);
}

// Every listener of this object is a QevVimoDpSubscription<T> (Subscribe takes no other): when T
// is the code's value type, they are called without checked casts.
template <class T>
void QevVimoDataPoint<T>::InformListenersOfValue(const Uri& vimo_uri, QevBasicDataType type, const std::string& trace,
                                                 const void* value, size_t value_size, int64_t timestamp,
                                                 QevVimoDpQuality quality, const ListenerMap& listeners) const {
    if (QevVimoDataPointValueUtil::IsValueTypeOf<T>(type))
        QevVimoDataPointValueUtil::InformListenersOfTypeNewValue<T>(listeners, vimo_uri, type, trace, value,
                                                                    value_size, timestamp, quality, m_logger);
    else
        QevVimoDataPointValueUtil::InformListenersNewValue(listeners, vimo_uri, type, trace, value, value_size,
                                                           timestamp, quality, m_logger);
}

}  // namespace zorv::vimo
