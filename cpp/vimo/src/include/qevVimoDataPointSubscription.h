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
//   3. the record is read together with a barrier (ReadBehindBarrier), and the value handed over
//      when asked (a failed read is logged at WARN; the listener then takes every kept event);
//   4. the listener's type is checked (a mismatch raises and the listener is not added);
//   5. Subscribe is done: once the barrier arrived, the kept events after it are handed over in
//      order and the listener takes the events live (see Joiner). Subscribe never waits for the
//      barrier: whoever comes last of the two hands over (this thread, or the subscription thread
//      at the barrier); this thread hands over only what was kept when its read ended.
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
            m_is_lazy_subscribed = true;
            if (m_data_point_provider_pubsub) {
                m_data_point_provider_subscriber = std::make_shared<DataPointListener>(this->weak_from_this());
                m_data_point_provider_pubsub->Subscribe(m_uri, m_data_point_provider_subscriber);
            } else {
                LOG4CPLUS_WARN(m_logger, "data point provider for pub/sub not set. No subscriptions support.");
            }
        }
    }
    if (m_data_point_provider_pubsub) m_data_point_provider_pubsub->WaitUntilLive(m_uri, LIVE_WAIT);
    const std::shared_ptr<Joiner> joiner = BeginJoin(listener);
    if (!joiner) {
        // Subscribed or joining already: it has (or is about to have) every value in order; an
        // answer now would be older than some or one of them again.
        LOG4CPLUS_TRACE(m_logger, "Listener already subscribed for data point uri: " << m_uri.string());
        return;
    }
    auto leave = [&] { Leave(joiner); };
    std::optional<int64_t> value_timestamp;
    const uint64_t stale_time_updates = StaleTimeUpdates();
    try {
        bool hand_over = false;  // never: Subscribe is not done with the listener yet
        auto value = JoinRound(joiner, ReadPolicy{}, false, hand_over).value;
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
    Release(joiner);
}

template <class T>
std::shared_ptr<typename QevVimoDataPoint<T>::Joiner> QevVimoDataPoint<T>::BeginJoin(
    const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) {
    std::lock_guard<std::mutex> lock(m_mutex_joiners);
    const bool joining = std::any_of(m_joiners.begin(), m_joiners.end(),
                                     [&](const auto& other) { return other->listener == listener; });
    if (joining || GetSubscriptions()->count(listener) > 0) return nullptr;
    auto joiner = std::make_shared<Joiner>();
    joiner->listener = listener;
    m_joiners.push_back(joiner);
    m_has_joiners.store(true, std::memory_order_release);
    return joiner;
}

template <class T>
void QevVimoDataPoint<T>::Leave(const std::shared_ptr<Joiner>& joiner) {
    std::lock_guard<std::mutex> lock(m_mutex_joiners);
    Forget(*joiner);
    m_joiners.erase(std::remove(m_joiners.begin(), m_joiners.end(), joiner), m_joiners.end());
    m_has_joiners.store(!m_joiners.empty(), std::memory_order_release);
}

template <class T>
void QevVimoDataPoint<T>::Forget(Joiner& joiner) {
    joiner.gone = true;
    joiner.kept.clear();
    joiner.kept.shrink_to_fit();
    joiner.kept_bytes = 0;
    joiner.round_value.reset();
}

template <class T>
typename QevVimoDataPoint<T>::BarrierRead QevVimoDataPoint<T>::ReadBehindBarrier(
    const std::function<std::optional<SubscriptionBarrier>()>& new_barrier, ReadPolicy read_policy,
    const std::function<bool(const Handed& stored)>& wanted) {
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
                                 : RecordBehindBarrier{m_data_point_provider->ReadValue(m_uri, read_policy), false};
            } catch (const QevVimoDpUndefinedException&) {
                if (default_written) throw;
                if (barrier) m_data_point_provider_pubsub->CancelBarrier(*barrier);
                default_written = true;
                WriteDefaultValue();
                continue;  // read again, behind a new barrier
            }
            const std::shared_ptr<QevVimoDpValueBase>& record = behind.record;
            BarrierRead read;
            read.stored = {record->GetTimestamp(), record->GetQuality()};
            read.two_steps = barrier && behind.two_steps;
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
std::optional<SubscriptionBarrier> QevVimoDataPoint<T>::NewJoinBarrier(const std::shared_ptr<Joiner>& joiner,
                                                                     uint64_t& generation) {
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        generation = ++joiner->generation;
        joiner->read_done = false;
        joiner->read_failed = false;
        joiner->round_value.reset();
        joiner->barrier_arrived = false;
        joiner->before_barrier = 0;
        joiner->order_lost = false;
        joiner->two_steps = joiner->sort_due = joiner->threaded = false;
        joiner->kept_at_read = 0;
    }
    if (!m_data_point_provider_pubsub) return std::nullopt;
    std::weak_ptr<QevVimoDataPoint<T>> weak_self = this->weak_from_this();
    const uint64_t round = generation;
    // Weak: a barrier that never comes keeps nothing of a listener that left.
    return m_data_point_provider_pubsub->NewBarrier(
        [weak_self, weak_joiner = std::weak_ptr<Joiner>(joiner), round](bool arrived) {
            auto self = weak_self.lock();
            auto joiner = weak_joiner.lock();
            if (self && joiner) self->JoinBarrierPassed(joiner, round, arrived);
        });
}

template <class T>
typename QevVimoDataPoint<T>::BarrierRead QevVimoDataPoint<T>::JoinRound(const std::shared_ptr<Joiner>& joiner,
                                                                       ReadPolicy read_policy, bool rejoin,
                                                                       bool& hand_over) {
    hand_over = false;
    uint64_t generation = 0;
    bool barrier = false;
    BarrierRead read;
    try {
        read = ReadBehindBarrier([&] {
            auto made = NewJoinBarrier(joiner, generation);
            barrier = made.has_value();
            return made;
        }, read_policy);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        if (generation == joiner->generation) {
            if (rejoin) {
                joiner->order_lost = true;  // tried again later
            } else {
                joiner->read_done = joiner->read_failed = true;
                joiner->threaded = barrier;
                joiner->kept_at_read = joiner->kept.size();
            }
        }
        throw;
    }
    std::lock_guard<std::mutex> lock(m_mutex_joiners);
    if (!rejoin) joiner->last = read.stored;  // handed when asked, the baseline otherwise
    // Lost again meanwhile: that loss asks for another round.
    if (generation != joiner->generation || joiner->gone) return read;
    joiner->read_done = true;
    joiner->read_stored = read.stored;
    joiner->two_steps = joiner->sort_due = read.two_steps;
    joiner->threaded = barrier;
    if (rejoin) joiner->round_value = std::make_shared<const BarrierRead>(read);
    // Without a barrier messages are handed over as they are published: the read stands for it.
    if (!barrier) {
        joiner->barrier_arrived = true;
        joiner->before_barrier = joiner->kept.size();
    }
    if (joiner->barrier_arrived && !joiner->two_steps) EraseKept(*joiner, joiner->before_barrier);
    // In one step, what is kept before the barrier arrives goes when it arrives.
    joiner->kept_at_read = joiner->barrier_arrived || joiner->two_steps ? joiner->kept.size() : 0;
    hand_over = ClaimHandOver(*joiner);
    return read;
}

template <class T>
void QevVimoDataPoint<T>::JoinBarrierPassed(const std::shared_ptr<Joiner>& joiner, uint64_t generation,
                                            bool arrived) {
    bool rejoin = false;
    bool hand_over = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        if (generation != joiner->generation || joiner->gone) return;
        if (!arrived) {
            rejoin = LoseOrder(*joiner);
        } else if (!joiner->read_failed) {
            joiner->barrier_arrived = true;
            joiner->before_barrier = joiner->kept.size();
            if (joiner->read_done && !joiner->two_steps) {
                EraseKept(*joiner, joiner->kept.size());
                joiner->kept_at_read = 0;
            }
            hand_over = ClaimHandOver(*joiner);
        }
    }
    if (rejoin) RequestCatchUp();
    if (hand_over) HandOver(joiner, true);
}

template <class T>
void QevVimoDataPoint<T>::EraseKept(Joiner& joiner, size_t count) {
    for (size_t i = 0; i < count; ++i) joiner.kept_bytes -= KeptBytes(joiner.kept[i]);
    joiner.kept.erase(joiner.kept.begin(), joiner.kept.begin() + static_cast<std::ptrdiff_t>(count));
}

template <class T>
bool QevVimoDataPoint<T>::LoseOrder(Joiner& joiner) {
    ++joiner.generation;  // the round under way no longer counts
    joiner.order_lost = true;
    joiner.read_done = joiner.read_failed = joiner.barrier_arrived = false;
    joiner.round_value.reset();
    joiner.sort_due = false;
    joiner.repeat_guard.reset();
    joiner.kept.clear();
    joiner.kept_bytes = 0;
    return joiner.released;
}

template <class T>
bool QevVimoDataPoint<T>::ClaimHandOver(Joiner& joiner) {
    if (!Ready(joiner) || !joiner.released || joiner.handing_over || joiner.gone) return false;
    joiner.handing_over = true;
    return true;
}

template <class T>
void QevVimoDataPoint<T>::Release(const std::shared_ptr<Joiner>& joiner) {
    bool rejoin = false;
    bool hand_over = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        joiner->released = true;
        rejoin = joiner->order_lost && !joiner->gone;
        hand_over = ClaimHandOver(*joiner);
    }
    if (rejoin) RequestCatchUp();
    if (hand_over) HandOver(joiner, false);
}

template <class T>
bool QevVimoDataPoint<T>::Rejoin() {
    std::vector<std::shared_ptr<Joiner>> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        for (const auto& joiner : m_joiners)
            if (joiner->order_lost && joiner->released) due.push_back(joiner);
    }
    bool done = true;
    for (const auto& joiner : due) {
        bool hand_over = false;
        try {
            JoinRound(joiner, SubscriptionReadPolicy(), true, hand_over);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "Catching up data point uri: " << m_uri.string()
                                                                    << " for a joining listener failed. What: " << e.what());
            done = false;
        }
        if (hand_over) HandOver(joiner, false);
    }
    return done;
}

// Hands the kept events (after a new round's value) to the joiner's listener, in order, then makes
// it a listener of the data point: under m_mutex_joiners, so no event falls between the two. A
// thread other than the subscription thread hands over what was kept when its read ended and
// leaves the rest to the subscription thread (when the round had one): a writer faster than the
// listener holds neither the subscribing caller nor the catch-ups of other data points.
template <class T>
void QevVimoDataPoint<T>::HandOver(const std::shared_ptr<Joiner>& joiner, bool on_subscription_thread) {
    bool rest_later = false;
    for (;;) {
        std::vector<PendingEvent> events;
        std::shared_ptr<const BarrierRead> round_value;
        {
            std::lock_guard<std::mutex> lock(m_mutex_joiners);
            if (joiner->gone || !Ready(*joiner)) {
                // Unsubscribed, or the order was lost meanwhile: whoever makes it ready hands over.
                joiner->handing_over = false;
                return;
            }
            if (joiner->sort_due) {
                joiner->sort_due = false;
                SortOutTwoSteps(*joiner);
            }
            round_value = std::move(joiner->round_value);
            joiner->round_value.reset();
            const bool limited = joiner->threaded && !on_subscription_thread;
            const size_t take = limited ? std::min(joiner->kept_at_read, joiner->kept.size()) : joiner->kept.size();
            if (take == 0 && !round_value) {
                if (!joiner->kept.empty()) {
                    rest_later = true;  // the claim stays with the task
                    break;
                }
                joiner->gone = true;
                m_joiners.erase(std::remove(m_joiners.begin(), m_joiners.end(), joiner), m_joiners.end());
                m_baselines[joiner->listener] = Baseline{m_deliveries.load(std::memory_order_acquire), joiner->last};
                if (joiner->repeat_guard) {
                    m_repeat_guards[joiner->listener] = *joiner->repeat_guard;
                    m_has_repeat_guards.store(true, std::memory_order_release);
                }
                {
                    std::lock_guard<std::mutex> subscriptions_lock(m_mutex_subscriptions);
                    if (!m_subscriptions->count(joiner->listener)) {
                        auto extended = std::make_shared<ListenerMap>(*m_subscriptions);
                        extended->emplace(joiner->listener, m_uri.string());
                        m_subscriptions = std::move(extended);
                    }
                }
                // Only now: an event that finds no joiner (without the mutex) finds the listener.
                m_has_joiners.store(!m_joiners.empty(), std::memory_order_release);
                break;
            }
            events.assign(std::make_move_iterator(joiner->kept.begin()),
                          std::make_move_iterator(joiner->kept.begin() + static_cast<std::ptrdiff_t>(take)));
            EraseKept(*joiner, take);
            joiner->kept_at_read -= std::min(joiner->kept_at_read, take);
        }
        if (round_value) DeliverKept(PendingEvent{std::string(), round_value, nullptr}, *joiner);
        for (const PendingEvent& pending : events) DeliverKept(pending, *joiner);
    }
    if (rest_later) {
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
void QevVimoDataPoint<T>::SortOutTwoSteps(Joiner& joiner) {
    const Handed read = joiner.read_stored;
    // The time stamp and quality of a kept value or notification message; empty for other events.
    auto handed_of = [](const PendingEvent& pending) -> std::optional<Handed> {
        if (pending.message.size() < 2) return std::nullopt;
        try {
            const auto header =
                QevVimoSerializationUtil::DeserializeDpHeader(pending.message.data() + 1, pending.message.size() - 1);
            return Handed{header.timestamp, header.quality};
        } catch (const std::exception&) {
            return std::nullopt;  // handed over as it is: the listener's own decoding reports it
        }
    };
    std::vector<std::optional<Handed>> handed;
    handed.reserve(joiner.kept.size());
    for (const PendingEvent& pending : joiner.kept) handed.push_back(handed_of(pending));
    const auto own = std::find(handed.begin(), handed.end(), std::optional<Handed>(read));
    const size_t own_at = static_cast<size_t>(own - handed.begin());
    if (own == handed.end()) joiner.repeat_guard = read;  // its announcement may still come
    std::vector<PendingEvent> later;
    size_t kept_at_read = 0;
    for (size_t i = 0; i < joiner.kept.size(); ++i) {
        // A kept catch-up may have read before this round did: one older by time stamp than the
        // read value goes, as a message would without the announcement to part them.
        const auto& catch_up = joiner.kept[i].catch_up;
        const bool earlier = handed[i] ? (own != handed.end() ? i <= own_at : handed[i]->timestamp < read.timestamp)
                                       : catch_up && catch_up->stored.timestamp < read.timestamp;
        if (earlier) {
            joiner.kept_bytes -= KeptBytes(joiner.kept[i]);
            continue;
        }
        if (i < joiner.kept_at_read) ++kept_at_read;
        later.push_back(std::move(joiner.kept[i]));
    }
    joiner.kept = std::move(later);
    joiner.kept_at_read = kept_at_read;
}

template <class T>
std::shared_ptr<const typename QevVimoDataPoint<T>::ListenerMap> QevVimoDataPoint<T>::WithoutRepeats(
    std::shared_ptr<const ListenerMap> listeners, const Handed& handed) {
    std::map<std::shared_ptr<QevVimoDpSubscriptionBase>, Handed> guards;
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        guards.swap(m_repeat_guards);
        m_has_repeat_guards.store(false, std::memory_order_release);
    }
    std::shared_ptr<ListenerMap> reduced;
    for (const auto& [listener, guarded] : guards) {
        if (guarded != handed || !listeners->count(listener)) continue;
        if (!reduced) reduced = std::make_shared<ListenerMap>(*listeners);
        reduced->erase(listener);
    }
    return reduced ? reduced : listeners;
}

// On the thread that hands the joiner over (its listener is called by no other).
template <class T>
void QevVimoDataPoint<T>::DeliverKept(const PendingEvent& pending, Joiner& joiner) {
    const std::shared_ptr<QevVimoDpSubscriptionBase>& listener = joiner.listener;
    if (pending.catch_up) {
        if (joiner.last && *joiner.last == pending.catch_up->stored) return;
        joiner.last = pending.catch_up->stored;
        // Read and barrier in two steps: the value's own announcement may still come.
        if (pending.catch_up->two_steps) joiner.repeat_guard = pending.catch_up->stored;
        HandCatchUp(*pending.catch_up, listener);
        return;
    }
    if (pending.event) {
        pending.event(listener);
        return;
    }
    try {
        const auto message =
            QevVimoSerializationUtil::DeserializePublishMessage(pending.message.data(), pending.message.size());
        if (joiner.repeat_guard) {
            const bool repeat = *joiner.repeat_guard == Handed{message.timestamp, message.quality};
            joiner.repeat_guard.reset();  // only the next message can be the read value's own
            if (repeat) return;
        }
        const ListenerMap one{{listener, m_uri.string()}};
        DeliverValueMessage(message, one);
        joiner.last = Handed{message.timestamp, message.quality};
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Informing listener about new value of data point uri:"
                                     << m_uri_lower_path_str << " failed. What: " << e.what());
    }
}

template <class T>
template <class MakePending>
std::shared_ptr<const typename QevVimoDataPoint<T>::ListenerMap> QevVimoDataPoint<T>::ListenersForEvent(
    MakePending&& make_pending) {
    if (!m_has_joiners.load(std::memory_order_acquire)) return GetSubscriptions();
    bool rejoin = false;
    std::shared_ptr<const ListenerMap> listeners;
    {
        std::lock_guard<std::mutex> lock(m_mutex_joiners);
        if (m_joiners.empty()) return GetSubscriptions();
        const PendingEvent pending = make_pending();
        const size_t bytes = KeptBytes(pending);
        for (const auto& joiner : m_joiners) {
            if (joiner->order_lost) continue;  // a new round drops what came before it anyway
            joiner->kept.push_back(pending);
            joiner->kept_bytes += bytes;
            if (joiner->kept_bytes > KEPT_BYTES_LIMIT) rejoin = LoseOrder(*joiner) || rejoin;
        }
        listeners = GetSubscriptions();
    }
    if (rejoin) RequestCatchUp();
    return listeners;
}

template <class T>
std::optional<typename QevVimoDataPoint<T>::Handed> QevVimoDataPoint<T>::LastHandedLocked(
    const std::shared_ptr<QevVimoDpSubscriptionBase>& listener) const {
    const uint64_t deliveries = m_deliveries.load(std::memory_order_acquire);
    auto found = m_baselines.find(listener);
    if (found != m_baselines.end() && deliveries <= found->second.joined_at) return found->second.handed;
    if (deliveries == 0) return std::nullopt;
    return Handed{m_delivered_timestamp.load(std::memory_order_relaxed),
                  static_cast<QevVimoDpQuality>(m_delivered_quality.load(std::memory_order_relaxed))};
}

template <class T>
void QevVimoDataPoint<T>::RequestCatchUp() {
    if (!m_data_point_provider_pubsub || !m_data_point_provider_subscriber) return;
    if (m_catch_up_requested.exchange(true)) return;
    m_data_point_provider_pubsub->CatchUp(m_data_point_provider_subscriber);
}

// The provider listener stays registered and the stale timer entry armed until the object dies.
template <class T>
void QevVimoDataPoint<T>::Unsubscribe(const std::shared_ptr<QevVimoDpSubscription<T>>& listener) {
    std::lock_guard<std::mutex> joiners_lock(m_mutex_joiners);
    for (const auto& joiner : m_joiners)
        if (joiner->listener == listener) Forget(*joiner);
    m_joiners.erase(std::remove_if(m_joiners.begin(), m_joiners.end(), [](const auto& joiner) { return joiner->gone; }),
                    m_joiners.end());
    m_has_joiners.store(!m_joiners.empty(), std::memory_order_release);
    m_baselines.erase(listener);
    m_repeat_guards.erase(listener);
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
