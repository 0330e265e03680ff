#pragma once
// Subscription and metadata replacement of QevVimoDataPoint<T> (included by qevVimoDataPoint.h).

#include "qevVimoMetaDataUtil.h"

namespace zorv::vimo {

// Adds a listener, which then gets, in this order: the current value when asked (on this thread,
// before Subscribe returns), then every value whose write the store took after that value was
// read, each once, in the order the store took them. The steps:
//   1. the object's provider listener goes to the publish/subscribe provider on its first
//      Subscribe, and Subscribe waits (at most LIVE_WAIT) until the data point's channel is live;
//      not at all while the subscriber is down or on the subscription thread itself: the catch-up
//      once the channel is live covers that listener;
//   2. the listener begins to join: from now on every event of the data point is kept for it;
//   3. the record is read together with a barrier published after it (ReadValueAndPublish), and
//      the value resolved and handed over when asked (a failed read is logged at WARN and the
//      listener still joins);
//   4. the listener's type is checked (a mismatch raises and the listener is not added);
//   5. once the barrier passed (waited for at most BARRIER_WAIT; then the subscription thread
//      finishes the join), the kept events up to and including the announcement of the value read
//      are dropped (all are kept when it is not among them: it came before step 2) and the others
//      handed over in order, then the listener takes the events live.
// Lock order: m_mutex_subscriptions, the provider's listener mutex, m_mutex_metadata. The stale
// timer is armed with the value read, unless a newer value was handed to the listeners meanwhile;
// a data point that is stale already gets its notice to the new listener alone.
template <class T>
void QevVimoDataPoint<T>::Subscribe(const std::shared_ptr<QevVimoDpSubscription<T>>& listener,
                                    bool answer_immediately) {
    {
        std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
        if (!m_is_lazy_subscribed) {
            m_is_lazy_subscribed = true;
            if (m_data_point_provider_pubsub) {
                m_data_point_provider_subscriber = std::make_shared<DataPointListener>(this->weak_from_this());
                m_data_point_provider_pubsub->Subscribe(m_uri, m_data_point_provider_subscriber);
            } else {
                LOG4CPLUS_WARN(m_logger, "data point provider for pub/sub not set. No subscriptions support.");
            }
        }
    }
    const bool live = !m_data_point_provider_pubsub || m_data_point_provider_pubsub->WaitUntilLive(m_uri, LIVE_WAIT);
    auto joiner = std::make_shared<Joiner>();
    joiner->listener = listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        const bool subscribed = GetSubscriptions()->count(listener) > 0;
        const bool joining = std::any_of(m_joiners.begin(), m_joiners.end(),
                                         [&](const auto& other) { return other->listener == listener; });
        if (subscribed || joining) {
            joiner.reset();
        } else {
            m_joiners.push_back(joiner);
            m_has_joiners.store(true, std::memory_order_release);
        }
    }
    auto leave = [&] {
        if (!joiner) return;
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        joiner->gone = true;
        m_joiners.erase(std::remove(m_joiners.begin(), m_joiners.end(), joiner), m_joiners.end());
        m_has_joiners.store(!m_joiners.empty(), std::memory_order_release);
    };
    std::optional<int64_t> value_timestamp;
    const uint64_t stale_time_updates = StaleTimeUpdates();
    try {
        auto value = joiner ? ReadForJoin(joiner) : ReadValue(false);
        value_timestamp = value->GetTimestamp();
        if (answer_immediately) listener->NewValue(value, m_uri);
    } catch (const QevVimoException& e) {
        LOG4CPLUS_WARN(m_logger, "Immediately reading data point value for subscription failed: " << e.what());
    } catch (...) {
        leave();
        throw;
    }
    try {
        if (listener->GetType() != GetMetadata()->getType())
            throw QEV_CREATE_EXCEPTION(QevVimoException, "Listener qev type does not match data point qev type");
    } catch (...) {
        leave();
        throw;
    }
    if (value_timestamp) {
        try {
            UpdateStaleTimestampOfRead(*value_timestamp, stale_time_updates);
        } catch (const QevVimoException& e) {
            LOG4CPLUS_WARN(m_logger, "Immediately reading data point value for subscription failed: " << e.what());
        }
    }
    if (joiner) Release(joiner, live);
}

// The record and a barrier after it, then the value the record names.
template <class T>
std::shared_ptr<QevVimoDpValue<T>> QevVimoDataPoint<T>::ReadForJoin(const std::shared_ptr<Joiner>& joiner) {
    std::shared_ptr<QevVimoDpValueBase> record;
    for (int round = 0; round < 2 && !record; ++round) {
        std::optional<SubscriptionBarrier> barrier;
        if (m_data_point_provider_pubsub) {
            uint64_t generation;
            {
                std::lock_guard<std::mutex> lock(m_mutex_joiners);
                generation = ++joiner->generation;
                joiner->barrier_passed = false;
            }
            std::weak_ptr<QevVimoDataPoint<T>> weak_self = this->weak_from_this();
            barrier = m_data_point_provider_pubsub->NewBarrier([weak_self, joiner, generation] {
                if (auto self = weak_self.lock()) self->BarrierPassed(joiner, generation);
            });
        }
        if (!barrier) {
            // Messages are handed over as they are published: none published before can come later.
            std::lock_guard<std::mutex> lock(m_mutex_joiners);
            joiner->barrier_passed = true;
        }
        bool barrier_after_read = true;
        try {
            record = barrier ? m_data_point_provider->ReadValueAndPublish(m_uri, ReadPolicy{},
                                                                          *m_data_point_provider_pubsub, *barrier,
                                                                          barrier_after_read)
                             : m_data_point_provider->ReadValue(m_uri, ReadPolicy{});
        } catch (const QevVimoDpUndefinedException&) {
            if (round > 0) throw;
            ReadValue(false);  // neither record nor configuration: the default value is written
        }
        if (!barrier_after_read && round == 0) record.reset();  // read again, now that it is there
    }
    ReadIdentity read;
    read.timestamp = record->GetTimestamp();
    read.quality = record->GetQuality();  // as stored, before a "maxAge" past makes it BAD
    read.location = record->GetDataLocation();
    read.key = record->GetDataLocationKey();
    read.num_of_slices = record->GetNumberOfSlices();
    std::shared_ptr<QevVimoDpValue<T>> value;
    {
        std::lock_guard<std::mutex> lock(m_mutex_read);
        value = ResolveRecord(record, false);
    }
    if (read.location == QevVimoDataLocation::VALUE) read.value = value;
    std::lock_guard<std::mutex> lock(m_mutex_joiners);
    joiner->read = std::move(read);
    return value;
}

// Whether a message announces the value Subscribe read.
template <class T>
bool QevVimoDataPoint<T>::Matches(const ReadIdentity& read, const DeserializedDpValue& message) const {
    if (message.timestamp != read.timestamp || message.quality != read.quality ||
        message.data_location != read.location)
        return false;
    if (read.location != QevVimoDataLocation::VALUE)
        return message.data_location_key == read.key && message.num_of_slices == read.num_of_slices;
    if (!read.value || message.msg_type != QevVimoPublishMessageType::VALUE ||
        !QevVimoDataPointValueUtil::IsValueTypeOf<T>(message.basic_data_type) ||
        message.basic_data_type != read.value->GetType())
        return false;
    const T& value = read.value->GetValue();
    if constexpr (std::is_arithmetic_v<T>) {
        return std::memcmp(message.value, &value, sizeof(T)) == 0;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, BinaryData>) {
        return message.value_size == value.size() &&
               (value.empty() || std::memcmp(message.value, value.data(), value.size()) == 0);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        const auto& sent = *static_cast<const std::vector<std::string>*>(message.value);
        return message.value_size == value.size() && std::equal(value.begin(), value.end(), sent.begin());
    } else {
        return message.value_size == value.size() &&
               (value.empty() ||
                std::memcmp(message.value, value.data(), value.size() * sizeof(typename T::value_type)) == 0);
    }
}

template <class T>
void QevVimoDataPoint<T>::BarrierPassed(const std::shared_ptr<Joiner>& joiner, uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        if (generation != joiner->generation || joiner->gone) return;
        joiner->barrier_passed = true;
        if (!joiner->released || joiner->caller_waits || joiner->handing_over) {
            m_barrier_passed.notify_all();
            return;
        }
        joiner->handing_over = true;
    }
    HandOver(joiner);
}

template <class T>
void QevVimoDataPoint<T>::Release(const std::shared_ptr<Joiner>& joiner, bool wait) {
    {
        std::unique_lock<std::mutex> lock(m_mutex_joiners);
        joiner->released = true;
        if (!joiner->barrier_passed && wait) {
            joiner->caller_waits = true;
            m_barrier_passed.wait_for(lock, BARRIER_WAIT, [&] { return joiner->barrier_passed || joiner->gone; });
            joiner->caller_waits = false;
        }
        if (!joiner->barrier_passed || joiner->handing_over || joiner->gone) return;  // the subscription thread's
        joiner->handing_over = true;
    }
    HandOver(joiner);
}

// Hands the kept events after the value read to the joiner's listener, in order, then makes it a
// listener of the data point: under m_mutex_joiners, so no event falls between the two.
template <class T>
void QevVimoDataPoint<T>::HandOver(const std::shared_ptr<Joiner>& joiner) {
    bool trimmed = false;
    bool handed_any = false;
    for (;;) {
        std::vector<PendingEvent> events;
        {
            std::lock_guard<std::mutex> lock(m_mutex_joiners);
            if (joiner->gone) return;
            if (!trimmed) {
                trimmed = true;
                auto& kept = joiner->kept;
                auto announced = kept.end();
                if (joiner->read) {
                    announced = std::find_if(kept.begin(), kept.end(), [&](const PendingEvent& pending) {
                        if (pending.message.empty()) return false;
                        try {
                            const auto message = QevVimoSerializationUtil::DeserializePublishMessage(
                                pending.message.data(), pending.message.size());
                            return Matches(*joiner->read, message);
                        } catch (const std::exception&) {
                            return false;
                        }
                    });
                }
                if (announced != kept.end()) {
                    kept.erase(kept.begin(), std::next(announced));
                } else if (joiner->kept_overflowed && !kept.empty()) {
                    // The oldest were dropped: only the newest is sure to follow the value read.
                    kept.erase(kept.begin(), std::prev(kept.end()));
                }
            }
            if (joiner->kept.empty()) {
                joiner->gone = true;
                m_joiners.erase(std::remove(m_joiners.begin(), m_joiners.end(), joiner), m_joiners.end());
                m_has_joiners.store(!m_joiners.empty(), std::memory_order_release);
                std::lock_guard<std::mutex> subscriptions_lock(m_mutex_subscriptions);
                if (!m_subscriptions->count(joiner->listener)) {
                    auto extended = std::make_shared<ListenerMap>(*m_subscriptions);
                    extended->emplace(joiner->listener, m_uri.string());
                    m_subscriptions = std::move(extended);
                }
                break;
            }
            events.swap(joiner->kept);
            joiner->kept_bytes = 0;
        }
        for (const PendingEvent& pending : events) DeliverKept(pending, joiner->listener);
        handed_any = true;
    }
    // The first value the listeners of a fresh object know is the one read.
    if (!handed_any && joiner->read && m_deliveries.load(std::memory_order_acquire) == 0)
        NoteDelivered(joiner->read->timestamp, joiner->read->quality);
    // A stale data point: the notice goes to the new listener (the others had theirs).
    const int64_t stale_time = m_stale_dp_timestamp_ns.load();
    if (GetMaxAge() > 0 && stale_time < QevVimoUtil::Now()) {
        std::weak_ptr<QevVimoDataPoint<T>> weak_self = this->weak_from_this();
        auto notice = [weak_self] {
            if (auto self = weak_self.lock()) self->InformListenersValueStale();
        };
        if (m_data_point_provider_pubsub)
            m_data_point_provider_pubsub->RunOnSubscriptionThread(notice);
        else
            notice();
    }
}

template <class T>
void QevVimoDataPoint<T>::DeliverKept(const PendingEvent& pending,
                                      const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) {
    if (!pending.message.empty()) {
        try {
            const auto message =
                QevVimoSerializationUtil::DeserializePublishMessage(pending.message.data(), pending.message.size());
            const ListenerMap one{{listener, m_uri.string()}};
            DeliverValueMessage(message, one);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "Informing listener about new value of data point uri:"
                                         << m_uri_lower_path_str << " failed. What: " << e.what());
        }
        return;
    }
    pending.event(listener);
}

template <class T>
template <class MakePending>
std::shared_ptr<const typename QevVimoDataPoint<T>::ListenerMap> QevVimoDataPoint<T>::ListenersForEvent(
    MakePending&& make_pending) {
    if (!m_has_joiners.load(std::memory_order_acquire)) return GetSubscriptions();
    std::lock_guard<std::mutex> lock(m_mutex_joiners);
    if (m_joiners.empty()) return GetSubscriptions();
    const PendingEvent pending = make_pending();
    for (const auto& joiner : m_joiners) {
        joiner->kept.push_back(pending);
        joiner->kept_bytes += pending.message.size() + sizeof(PendingEvent);
        while (joiner->kept_bytes > KEPT_BYTES_LIMIT && joiner->kept.size() > 1) {
            joiner->kept_bytes -= joiner->kept.front().message.size() + sizeof(PendingEvent);
            joiner->kept.erase(joiner->kept.begin());
            joiner->kept_overflowed = true;
        }
    }
    return GetSubscriptions();
}

// The provider listener stays registered and the stale timer entry armed until the object dies.
template <class T>
void QevVimoDataPoint<T>::Unsubscribe(const std::shared_ptr<QevVimoDpSubscription<T>>& listener) {
    std::lock_guard<std::mutex> joiners_lock(m_mutex_joiners);
    for (const auto& joiner : m_joiners)
        if (joiner->listener == listener) joiner->gone = true;
    m_joiners.erase(std::remove_if(m_joiners.begin(), m_joiners.end(), [](const auto& joiner) { return joiner->gone; }),
                    m_joiners.end());
    m_has_joiners.store(!m_joiners.empty(), std::memory_order_release);
    m_barrier_passed.notify_all();
    std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
    if (!m_subscriptions->count(listener)) return;
    auto reduced = std::make_shared<ListenerMap>(*m_subscriptions);
    reduced->erase(listener);
    m_subscriptions = std::move(reduced);
}

// Makes the data point use the latest version of another metadata instance of the same value
// type: the configuration node is updated, the change announced on "METADATA_UPDATE" and this
// object's metadata cache replaced, in that order. The write switch is not consulted.
template <class T>
void QevVimoDataPoint<T>::SetMetadata(const std::string& meta_data_instance_name) {
    const std::string uri_text = m_uri.string();
    const std::string& name = meta_data_instance_name;
    LOG4CPLUS_TRACE(m_logger, "SetMetadata for data point uri: " << uri_text);
    std::shared_ptr<zorv::config::QevDataPointMetadataBase> fetched;
    try {
        fetched = zorv::config::QevConfigClient::RetrieveMetadata(QevVimoGlobal::GetTargetConfigStorage(), name,
                                                                  QevVimoGlobal::CONFIG_LATEST_VERSION);
    } catch (const zorv::config::QevConfigException& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException,
                               "Unexpected config exception occurred while retrieving meta data for " + name +
                                   " What:" + e.what());
    } catch (const zorv::kesh::TimeoutException&) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                               "Timeout while trying to connect to config server and retrieving meta data for " + name +
                                   " .Check the config service settings");
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException,
                               "Unexpected exception occurred while retrieving meta data for " + name + " What:" +
                                   e.what());
    }
    auto metadata = std::dynamic_pointer_cast<Metadata>(fetched);
    if (!metadata) {
        const std::string text = "Invalid meta data type for uri: " + uri_text;
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoException, text);
    }
    if (metadata->getType() != GetMetadata()->getType()) {
        LOG4CPLUS_ERROR(m_logger, "Meta data type mismatch for data point uri: "
                                      << uri_text << ". Meta data type must be the same as old one.");
        throw QEV_CREATE_EXCEPTION(QevVimoDpConstraintsException, uri_text);
    }
    std::string formula;
    try {
        formula = metadata->get_formula();
    } catch (const zorv::config::QevPathNotFound&) {
        LOG4CPLUS_DEBUG(m_logger, "Data point uri:" << uri_text
                                                    << " does not have formula. Skipping checking cyclic dependency.");
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException,
                               std::string("Unknown error occurred while getting formula:") + e.what());
    }
    if (!formula.empty()) {
        QevVimoUtil::NormalizeFormula<T>(*metadata);
        QevVimoUtil::DetectCyclicDependencies<T>(formula, m_uri, m_logger, QevVimoGlobal::CONFIG_LATEST_VERSION);
    }

    try {
        auto current = QevVimoUtil::RetrieveMetadata(m_uri, m_logger);
        if (current->getInstanceName() != name) {
            LOG4CPLUS_TRACE(m_logger, "Metadata instance name changed for data point uri:" << uri_text);
            const Uri config_uri = ConfigurationUri();
            LOG4CPLUS_TRACE(m_logger, "Retrieving config data" << " for data point uri: " << uri_text
                                                               << " and changing its meta data instance.");
            auto node = zorv::config::QevConfigClient::GetConfigData<zorv::config::classes::QevVimoDataPointInfo>(
                config_uri, QevVimoGlobal::CONFIG_LATEST_VERSION);
            if (!node) throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri_text);
            node->set_metaDataInstanceName(name);
            LOG4CPLUS_TRACE(m_logger, "Updating config" << " for data point uri: " << uri_text);
            try {
                zorv::config::QevConfigClient::UpdateConfig(config_uri, QevVimoGlobal::CONFIG_LATEST_VERSION, node);
            } catch (const zorv::config::QevPathNotFound&) {
                // The node was deleted meanwhile: the data point no longer exists, and saving a
                // fresh node would bring it back half-defined.
                LOG4CPLUS_TRACE(m_logger, "Updating config" << " for data point uri: " << uri_text
                                                            << " failed. Data point configuration is gone");
                throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri_text);
            }
            QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::METADATA_UPDATE,
                                        QevVimoUtil::ConstructGeneralMessage(QevVimoUtil::Now(), name + " " + uri_text),
                                        m_logger);
        } else {
            LOG4CPLUS_TRACE(m_logger, "Metadata instance name did not change for data point uri:" << uri_text);
            QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::METADATA_UPDATE,
                                        QevVimoUtil::ConstructGeneralMessage(QevVimoUtil::Now(), name), m_logger);
        }
    } catch (const QevVimoException&) {
        throw;
    } catch (const zorv::config::QevConfigException& e) {
        LOG4CPLUS_DEBUG(m_logger, "Unknown config exception occurred: " << e.what());
        throw QEV_CREATE_EXCEPTION(QevVimoException, e.what());
    } catch (const zorv::kesh::TimeoutException&) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                               "Timeout while trying to connect to config server and retrieving/updating configuration for " +
                                   uri_text + " .Check the config service settings");
    }

    auto copy = std::dynamic_pointer_cast<Metadata>(MdVimoUtil::CreateMetaData<T>(*metadata));
    if (!copy) {
        const std::string text = "Meta data for data point:" + uri_text + " is invalid. " + "Dynamic casting failed";
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoException, text);
    }
    // The copy keeps the instance's own checked flag: limits hold exactly where the stored
    // instance says so, as for every object that reads its metadata.
    std::lock_guard<std::mutex> lock(m_mutex_metadata);
    m_metadata = copy;
}

}  // namespace zorv::vimo
