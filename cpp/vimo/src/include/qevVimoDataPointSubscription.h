#pragma once
// Subscription and metadata replacement of QevVimoDataPoint<T> (included by qevVimoDataPoint.h).

#include "qevVimoMetaDataUtil.h"

namespace zorv::vimo {

// Adds a listener, which then gets, in this order: the current value when asked (on this thread,
// before Subscribe returns), then every value whose write the store took after that value was
// read, each once, in the order the store took them. The steps:
//   1. the object's provider listener goes to the publish/subscribe provider unless it is there
//      (the object has listeners, or another Subscribe is under way), and Subscribe waits (at
//      most LIVE_WAIT) until the data point's channel is live;
//      not at all while the subscriber is down or on the subscription thread itself: the catch-up
//      once the channel is live covers that listener;
//   2. the listener begins to join (qevVimoJoin.h): from now on every event of the data point is
//      kept for it;
//   3. the record is read together with a barrier (JoinRound), and the value handed over when
//      asked (a failed read is logged at WARN);
//   4. the listener's type is checked (a mismatch raises and the listener is not added);
//   5. Subscribe is done with the listener: the join hands the later events over and makes it
//      live, on whichever thread completes it (this one hands over only what was kept when its
//      read ended). Subscribe never waits for the barrier.
// A listener already subscribed (or joining) to this object is left as it is: nothing is read or
// handed to it.
// Lock order: m_mutex_subscriptions, the provider's listener mutex, m_mutex_metadata. The stale
// timer is armed with the value read, unless a newer value was handed to the listeners meanwhile;
// a data point that is stale already gets its notice to the new listener alone.
template <class T>
void QevVimoDataPoint<T>::Subscribe(const std::shared_ptr<QevVimoDpSubscription<T>>& listener,
                                    bool answer_immediately) {
    {
        std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
        if (!m_is_lazy_subscribed) {
            if (m_data_point_provider_pubsub) {
                if (!m_data_point_provider_subscriber)
                    m_data_point_provider_subscriber = std::make_shared<DataPointListener>(this->weak_from_this());
                m_data_point_provider_pubsub->Subscribe(m_uri, m_data_point_provider_subscriber);
            } else {
                LOG4CPLUS_WARN(m_logger, "data point provider for pub/sub not set. No subscriptions support.");
            }
            m_is_lazy_subscribed = true;
        }
        ++m_subscribing;  // until the listener joins (BeginJoin): the provider listener stays
    }
    if (m_data_point_provider_pubsub) m_data_point_provider_pubsub->WaitUntilLive(m_uri, LIVE_WAIT);
    const std::shared_ptr<Joiner> joiner = BeginJoin(listener);
    if (!joiner) {
        // Subscribed or joining already: it has (or is about to have) every value in order; an
        // answer now would be older than some or one of them again.
        LOG4CPLUS_TRACE(m_logger, "Listener already subscribed for data point uri: " << m_uri.string());
        return;
    }
    auto leave = [&] {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        LeaveLocked(listener);
        std::lock_guard<std::mutex> subscriptions_lock(m_mutex_subscriptions);
        LetGoIfUnusedLocked();
    };
    std::optional<int64_t> value_timestamp;
    std::optional<QevVimoWriteId> answer;  // what the listener has (or, unanswered, starts from)
    const uint64_t stale_time_updates = StaleTimeUpdates();
    try {
        const BarrierRead read = JoinRound(joiner, ReadPolicy{}, Join::Round::Subscribe);
        if (read.value) {  // else unsubscribed meanwhile
            answer = read.stored;
            value_timestamp = read.value->GetTimestamp();
            if (answer_immediately) listener->NewValue(read.value, m_uri);
        }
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
    Feed(joiner, false, [&](Join& join) { return join.Release(answer); });
}

template <class T>
std::shared_ptr<typename QevVimoDataPoint<T>::Joiner> QevVimoDataPoint<T>::BeginJoin(
    const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) {
    std::lock_guard<std::mutex> lock(m_mutex_joiners);
    const bool joining = std::any_of(m_joiners.begin(), m_joiners.end(),
                                     [&](const auto& other) { return other->listener == listener; });
    std::shared_ptr<Joiner> joiner;
    if (!joining && GetSubscriptions()->count(listener) == 0) {
        joiner = std::make_shared<Joiner>();
        joiner->listener = listener;
        m_joiners.push_back(joiner);
        m_has_joiners.store(true, std::memory_order_release);
    }
    std::lock_guard<std::mutex> subscriptions_lock(m_mutex_subscriptions);
    --m_subscribing;
    LetGoIfUnusedLocked();  // subscribed or joining already: it stays, unless that one left meanwhile
    return joiner;
}

template <class T>
void QevVimoDataPoint<T>::LetGoIfUnusedLocked() {
    if (!m_is_lazy_subscribed || m_subscribing > 0 || !m_joiners.empty() || !m_subscriptions->empty()) return;
    m_is_lazy_subscribed = false;
    // A catch-up asked for and not run is forgotten with the provider listener: the next one is
    // asked for again.
    m_catch_up_requested.store(false);
    if (m_data_point_provider_pubsub && m_data_point_provider_subscriber)
        m_data_point_provider_pubsub->Unsubscribe(m_uri, m_data_point_provider_subscriber);
}

template <class T>
void QevVimoDataPoint<T>::LeaveLocked(const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) {
    for (const auto& joiner : m_joiners)
        if (joiner->listener == listener) joiner->join.Leave();  // what it keeps goes now
    m_joiners.erase(std::remove_if(m_joiners.begin(), m_joiners.end(),
                                   [&](const auto& joiner) { return joiner->listener == listener; }),
                    m_joiners.end());
    m_has_joiners.store(!m_joiners.empty(), std::memory_order_release);
    m_handed.Leave(listener);
}

template <class T>
typename QevVimoDataPoint<T>::BarrierRead QevVimoDataPoint<T>::ReadBehindBarrier(
    const std::function<std::optional<SubscriptionBarrier>()>& new_barrier, ReadPolicy read_policy,
    MissingRecord missing, const std::function<bool(const QevVimoWriteId& stored)>& wanted) {
    ReadPolicy first_attempt = read_policy;
    first_attempt.read_attempt_num = 1;
    bool default_written = false;
    for (int round = 0;; ++round) {
        const std::optional<SubscriptionBarrier> barrier = new_barrier();
        try {
            RecordBehindBarrier behind;
            try {
                behind = barrier ? m_data_point_provider->ReadValueAndPublish(m_uri, read_policy,
                                                                             *m_data_point_provider_pubsub, *barrier)
                                 : RecordBehindBarrier::Of(m_data_point_provider->ReadValue(m_uri, read_policy), false);
            } catch (const QevVimoDpUndefinedException&) {
                // A provider that tells no missing record raises so for a data point without record
                // and configuration, before its barrier is published: a catch-up tries again later.
                if (missing == MissingRecord::Gone || default_written) throw;
                behind = RecordBehindBarrier::Missing(nullptr, false);
            }
            BarrierRead read;
            read.stored = behind.id;
            read.two_steps = barrier && behind.two_steps;
            if (behind.missing && missing == MissingRecord::Gone) {
                read.gone = true;
                return read;
            }
            if (behind.missing && !behind.record) {
                if (default_written) throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, m_uri.string());
                if (barrier) m_data_point_provider_pubsub->CancelBarrier(*barrier);
                default_written = true;
                WriteDefaultValue();
                continue;  // read again, behind a new barrier
            }
            const std::shared_ptr<QevVimoDpValueBase>& record = behind.record;
            if (wanted && !wanted(read.stored)) return read;
            // The value the record names, or a new round when it went missing; only the last
            // round waits for it (the read policy's attempts) and raises its error.
            const bool last_round = round + 1 >= RECORD_REREADS;
            std::lock_guard<std::mutex> lock(m_mutex_read);
            try {
                read.value = FollowRecord(record, false, last_round ? read_policy : first_attempt);
            } catch (const QevVimoDpUndefinedException&) {
                if (last_round || record->GetDataLocation() == QevVimoDataLocation::VALUE) throw;
                if (barrier) m_data_point_provider_pubsub->CancelBarrier(*barrier);
                continue;
            }
            return read;
        } catch (...) {
            if (barrier) m_data_point_provider_pubsub->CancelBarrier(*barrier);
            throw;
        }
    }
}

template <class T>
typename QevVimoDataPoint<T>::BarrierRead QevVimoDataPoint<T>::JoinRound(const std::shared_ptr<Joiner>& joiner,
                                                                       ReadPolicy read_policy,
                                                                       typename Join::Round kind) {
    struct RoundNotDue {};
    uint64_t round = 0;
    bool barrier = false;
    std::weak_ptr<QevVimoDataPoint<T>> weak_self = this->weak_from_this();
    auto new_barrier = [&]() -> std::optional<SubscriptionBarrier> {
        {
            std::lock_guard<std::mutex> lock(m_mutex_joiners);
            round = joiner->join.StartRound(kind);
        }
        if (round == 0) throw RoundNotDue{};
        barrier = false;
        if (!m_data_point_provider_pubsub) return std::nullopt;
        // Weak: a barrier that never comes keeps nothing of a listener that left.
        auto made = m_data_point_provider_pubsub->NewBarrier(
            [weak_self, weak_joiner = std::weak_ptr<Joiner>(joiner), round = round](bool arrived) {
                auto self = weak_self.lock();
                auto joiner = weak_joiner.lock();
                if (!self || !joiner) return;
                if (arrived) self->TellLosses();
                self->Feed(joiner, true, [&](Join& join) { return join.BarrierPassed(round, arrived); });
            });
        barrier = made.has_value();
        return made;
    };
    // A recheck only looks at which write the record holds.
    std::function<bool(const QevVimoWriteId&)> wanted;
    if (kind == Join::Round::Recheck) wanted = [](const QevVimoWriteId&) { return false; };
    // Only Subscribe's own round answers; the rounds after a loss catch up.
    const MissingRecord missing = kind == Join::Round::Subscribe ? MissingRecord::Answered : MissingRecord::Gone;
    BarrierRead read;
    try {
        read = ReadBehindBarrier(new_barrier, read_policy, missing, wanted);
    } catch (const RoundNotDue&) {
        return BarrierRead{};  // the listener left, or the round is no longer due
    } catch (...) {
        Feed(joiner, false, [&](Join& join) { return join.ReadFailed(round, barrier); });
        throw;
    }
    auto value = std::make_shared<const BarrierRead>(read);
    Feed(joiner, false, [&](Join& join) {
        return join.ReadEnded(round, read.stored, read.two_steps, barrier, JoinEvent{std::string(), value, nullptr});
    });
    return read;
}

template <class T>
template <class Input>
void QevVimoDataPoint<T>::Feed(const std::shared_ptr<Joiner>& joiner, bool on_subscription_thread, Input&& input) {
    typename Join::Step step;
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        step = input(joiner->join);
    }
    if (step.round_due) RequestCatchUp();
    if (step.hand_over) HandOver(joiner, on_subscription_thread);
}

template <class T>
bool QevVimoDataPoint<T>::Rejoin() {
    std::vector<std::pair<std::shared_ptr<Joiner>, typename Join::Round>> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        for (const auto& joiner : m_joiners)
            if (const auto kind = joiner->join.DueRound()) due.emplace_back(joiner, *kind);
    }
    bool done = true;
    for (const auto& [joiner, kind] : due) {
        try {
            JoinRound(joiner, SubscriptionReadPolicy(), kind);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "Catching up data point uri: " << m_uri.string()
                                                                    << " for a joining listener failed. What: " << e.what());
            done = false;
        }
    }
    return done;
}

// Going live happens under m_mutex_joiners, together with the join's last step: no event falls
// between the kept ones and the live ones.
template <class T>
void QevVimoDataPoint<T>::HandOver(const std::shared_ptr<Joiner>& joiner, bool on_subscription_thread) {
    using Action = typename Join::Next::Action;
    bool catch_up_owed = false;
    for (bool live = false; !live;) {
        typename Join::Next next;
        {
            std::lock_guard<std::mutex> lock(m_mutex_joiners);
            next = joiner->join.NextStep(on_subscription_thread);
            if (next.action == Action::GoLive) {
                m_joiners.erase(std::remove(m_joiners.begin(), m_joiners.end(), joiner), m_joiners.end());
                m_handed.GoLive(joiner->listener, next.last, next.guards);
                {
                    std::lock_guard<std::mutex> subscriptions_lock(m_mutex_subscriptions);
                    if (!m_subscriptions->count(joiner->listener)) {
                        auto extended = std::make_shared<ListenerMap>(*m_subscriptions);
                        extended->emplace(joiner->listener, m_uri.string());
                        SetSubscriptionsLocked(std::move(extended));
                    }
                }
                // Only now: an event that finds no joiner (without the mutex) finds the listener.
                m_has_joiners.store(!m_joiners.empty(), std::memory_order_release);
            }
        }
        switch (next.action) {
            case Action::Hand:
                DeliverKept(*next.event, joiner->listener);
                break;
            case Action::ContinueOnSubscriptionThread: {
                // In turn with the messages: nothing new is kept while that thread hands over.
                std::weak_ptr<QevVimoDataPoint<T>> weak_self = this->weak_from_this();
                m_data_point_provider_pubsub->RunOnSubscriptionThread(
                    [weak_self, weak_joiner = std::weak_ptr<Joiner>(joiner)] {
                        auto self = weak_self.lock();
                        auto joiner = weak_joiner.lock();
                        if (self && joiner) self->HandOver(joiner, true);
                    });
                return;
            }
            case Action::Stop:
                if (next.round_due) RequestCatchUp();
                return;  // whoever completes the join next hands over
            case Action::GoLive:
                live = true;
                catch_up_owed = next.catch_up_due;
                break;
        }
    }
    // A catch-up went by while the listener joined: it may be behind the others.
    if (catch_up_owed) RequestOwedCatchUp();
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

// On the thread that holds the hand-over (the listener is called by no other).
template <class T>
void QevVimoDataPoint<T>::DeliverKept(const JoinEvent& kept,
                                      const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) {
    if (kept.round_value) {
        HandCatchUp(*kept.round_value, listener);
        return;
    }
    if (kept.event) {
        kept.event(listener);
        return;
    }
    try {
        const auto message =
            QevVimoSerializationUtil::DeserializePublishMessage(kept.message.data(), kept.message.size());
        DeliverValueMessage(message, ListenerMap{{listener, m_uri.string()}});
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Informing listener about new value of data point uri:"
                                     << m_uri_lower_path_str << " failed. What: " << e.what());
    }
}

template <class T>
template <class Keep>
typename QevVimoDataPoint<T>::HeldListeners QevVimoDataPoint<T>::ListenersForEvent(Keep&& keep) {
    if (!m_has_joiners.load(std::memory_order_acquire))
        return m_subscriptions_slot.Hold([this] { return GetSubscriptions(); });
    bool round_due = false;
    std::shared_ptr<const ListenerMap> listeners;
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        if (m_joiners.empty()) return HeldListeners(GetSubscriptions());
        for (const auto& joiner : m_joiners) round_due = keep(joiner->join).round_due || round_due;
        listeners = GetSubscriptions();
    }
    if (round_due) RequestCatchUp();
    return HeldListeners(std::move(listeners));
}

template <class T>
void QevVimoDataPoint<T>::OnMessagesLostHandler() {
    m_handed.NoteLoss();
    ListenersForEvent([](Join& join) { return join.MessagesLost(); });
}

template <class T>
void QevVimoDataPoint<T>::RequestCatchUp() {
    if (!m_data_point_provider_pubsub || !m_data_point_provider_subscriber) return;
    if (m_catch_up_requested.exchange(true)) return;
    m_data_point_provider_pubsub->CatchUp(m_data_point_provider_subscriber);
}

// The last listener gone, the provider listener goes too (the process lets the channel go when
// no other object of the data point listens); the stale timer entry stays armed until the object
// dies.
template <class T>
void QevVimoDataPoint<T>::Unsubscribe(const std::shared_ptr<QevVimoDpSubscription<T>>& listener) {
    std::lock_guard<std::mutex> joiners_lock(m_mutex_joiners);
    LeaveLocked(listener);
    std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
    if (m_subscriptions->count(listener)) {
        auto reduced = std::make_shared<ListenerMap>(*m_subscriptions);
        reduced->erase(listener);
        SetSubscriptionsLocked(std::move(reduced));
    }
    LetGoIfUnusedLocked();
}

// Makes the data point use the latest version of another metadata instance of the same value
// type: the configuration node is updated, the change announced on "METADATA_UPDATE" and this
// object's metadata cache replaced, in that order. The write switch is not consulted.
template <class T>
void QevVimoDataPoint<T>::SetMetadata(const std::string& meta_data_instance_name) {
    const std::string uri_text = m_uri.string();
    const std::string& name = meta_data_instance_name;
    LOG4CPLUS_TRACE(m_logger, "SetMetadata for data point uri: " << uri_text);
    QevVimoUtil::CheckMetadataInstanceName(name);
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
