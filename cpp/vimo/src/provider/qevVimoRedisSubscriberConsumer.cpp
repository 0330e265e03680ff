// The Redis provider's subscription thread: one subscriber connection for every channel, error
// recovery by making a new subscriber, a second thread that keeps the connection read while the
// listeners fall behind, and a shutdown that also works on the thread itself.
#include <log4cplus/loggingmacros.h>

#include "log/QevLogManager.h"
#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "qevVimoRedisProviderDefinitions.h"

namespace zorv::vimo::impl {

// Everything the threads touch, shared between the consumer and the threads: the subscription
// thread may outlive the consumer when the consumer is destroyed on the thread itself.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
struct QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::SharedState {
    log4cplus::Logger m_logger = zorv::log::QevLogManager::GetLogger("ThreadSubscriberConsumer");
    std::atomic<bool> m_stop{false};
    std::shared_ptr<REDISCLIENT1> m_redis_client_subscriber;
    Queue<Request> m_queue;
    Callbacks m_callbacks;
    std::chrono::milliseconds m_consume_timeout{0};
    size_t m_queue_limit = 0;  // of every subscriber's queue, in bytes
    // Cuts the pause after an error, and the drainer's wait, short when the consumer stops.
    std::mutex m_mutex_pause;
    std::condition_variable m_condition_pause;
    // Subscriptions queued, and those confirmed by the server or released before they were sent
    // (guarded by m_mutex_pause).
    size_t m_queued = 0;
    size_t m_subscribed = 0;
    std::condition_variable m_condition_subscribed;
    // The subscriber the drainer keeps read (guarded by m_mutex_pause).
    std::shared_ptr<REDISSUBSCRIBER1> m_current;

    void Queued() {
        std::lock_guard<std::mutex> lock(m_mutex_pause);
        ++m_queued;
    }
    // The server confirmed a subscription.
    void Confirmed() {
        {
            std::lock_guard<std::mutex> lock(m_mutex_pause);
            ++m_subscribed;
        }
        m_condition_subscribed.notify_all();
    }
    // Subscriptions the current subscriber asked for, not yet confirmed, and their generations by
    // channel in the order sent (the subscription thread's own).
    size_t m_unconfirmed = 0;
    std::unordered_map<std::string, std::deque<uint64_t>> m_sent;
    // The generation of the channel's oldest subscription sent and not yet confirmed.
    uint64_t TakeSent(const std::string& channel) {
        auto sent = m_sent.find(channel);
        if (sent == m_sent.end()) return 0;
        const uint64_t generation = sent->second.front();
        sent->second.pop_front();
        if (sent->second.empty()) m_sent.erase(sent);
        return generation;
    }
    void SetCurrent(std::shared_ptr<REDISSUBSCRIBER1> subscriber) {
        std::lock_guard<std::mutex> lock(m_mutex_pause);
        m_current = std::move(subscriber);
    }
    std::shared_ptr<REDISSUBSCRIBER1> Current() {
        std::lock_guard<std::mutex> lock(m_mutex_pause);
        return m_current;
    }

    // False when the consumer stopped meanwhile.
    bool Pause(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> lock(m_mutex_pause);
        return !m_condition_pause.wait_for(lock, duration, [this] { return m_stop.load(); });
    }
    void Stop() {
        std::shared_ptr<REDISSUBSCRIBER1> current;
        {
            std::lock_guard<std::mutex> lock(m_mutex_pause);
            m_stop = true;
            current = m_current;
        }
        m_condition_pause.notify_all();
        if (current) current->wake();
    }
    // Ends the subscriber's wait for messages, so that the thread's round comes at once.
    void Wake() {
        if (auto current = Current()) current->wake();
    }
    std::atomic<std::thread::id> m_thread_id{};
};

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::ThreadSubscriberConsumer(
        std::shared_ptr<REDISCLIENT1>& redis_client_subscriber, Callbacks callbacks,
        std::chrono::milliseconds consume_timeout, size_t queue_limit)
    : m_state(std::make_shared<SharedState>()) {
    m_state->m_redis_client_subscriber = redis_client_subscriber;
    m_state->m_callbacks = std::move(callbacks);
    m_state->m_consume_timeout = consume_timeout;
    m_state->m_queue_limit = queue_limit;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::~ThreadSubscriberConsumer() {
    m_state->Stop();
    std::lock_guard<std::mutex> lock(m_mutex_start);
    if (m_drainer.joinable()) m_drainer.join();  // it never calls out, so never runs this
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Destroyed from a message handler on the thread itself: joining would wait forever. The
        // thread holds the shared state and leaves its loop when that handler returns.
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::Subscribe(const std::string& channel,
                                                                       uint64_t generation) {
    m_state->Queued();
    m_state->m_queue.Push(Request{channel, generation, true});
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::Unsubscribe(const std::string& channel) {
    m_state->m_queue.Push(Request{channel, 0, false});
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::Wake() {
    m_state->Wake();
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::OnThread() const {
    return m_state->m_thread_id.load() == std::this_thread::get_id();
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::WaitUntilSubscribed(std::chrono::milliseconds timeout) {
    SharedState& state = *m_state;
    std::unique_lock<std::mutex> lock(state.m_mutex_pause);
    const size_t wanted = state.m_queued;
    return state.m_condition_subscribed.wait_for(lock, timeout, [&] { return state.m_subscribed >= wanted; });
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::Start() {
    std::lock_guard<std::mutex> lock(m_mutex_start);
    if (m_thread.joinable()) return;  // one thread per consumer
    m_thread = std::thread([state = m_state] { SubscriptionLoop(state); });
    m_drainer = std::thread([state = m_state] { DrainLoop(state); });
}

// Whenever the subscription thread has not read the connection for a whole interval (busy with
// slow listeners, or waiting for messages: then there is nothing to take), takes what arrived.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::DrainLoop(const std::shared_ptr<SharedState>& state_ptr) {
    SharedState& state = *state_ptr;
    std::shared_ptr<REDISSUBSCRIBER1> watched;
    uint64_t receptions = 0;
    // While messages keep coming, a much shorter interval: they fill the socket's buffers within
    // milliseconds, and then the server's. While nothing is taken, a longer one each time, up to
    // kDrainIntervalIdle: an idle process is woken a few times a second.
    std::chrono::milliseconds interval = kDrainInterval;
    while (state.Pause(interval)) {
        size_t taken = 0;
        if (auto subscriber = state.Current()) {
            const uint64_t now_receptions = subscriber->receptions();
            if (subscriber == watched && now_receptions == receptions) taken = subscriber->drain();
            watched = std::move(subscriber);
            receptions = now_receptions;
        }
        interval = taken > 0 ? kDrainIntervalWhileFlowing
                             : std::min(std::max(interval * 2, kDrainInterval), kDrainIntervalIdle);
    }
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
std::shared_ptr<REDISSUBSCRIBER1>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::CreateNewSubscriber(
        SharedState& state, const std::unordered_map<std::string, uint64_t>& kept) {
    LOG4CPLUS_TRACE(state.m_logger, "Creating new subscriber");
    auto subscriber = std::make_shared<REDISSUBSCRIBER1>(state.m_redis_client_subscriber->subscriber(state.m_consume_timeout));
    subscriber->set_queue_limit(state.m_queue_limit);
    // Once the consumer stops, the callback's target may be gone: destroyed on this very thread by
    // the message just handled. No later message of this round reaches it.
    subscriber->on_message([&state](const std::string& channel, std::string_view message) {
        if (!state.m_stop) state.m_callbacks.message(channel, message);
    });
    subscriber->on_subscribed([&state](const std::string& channel) {
        if (state.m_unconfirmed > 0) --state.m_unconfirmed;
        const uint64_t generation = state.TakeSent(channel);
        state.Confirmed();
        if (!state.m_stop && state.m_callbacks.subscribed) state.m_callbacks.subscribed(channel, generation);
    });
    // The confirmations are taken by the loop's consume, like every later one: a wake-up then
    // never interrupts the making of a subscriber.
    state.m_sent.clear();
    state.m_unconfirmed = kept.size();
    for (const auto& [name, generation] : kept) {
        LOG4CPLUS_TRACE(state.m_logger, "New subscriber is subscribing to channel:" << name);
        state.m_sent[name].push_back(generation);
        subscriber->subscribe(name);
    }
    return subscriber;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class REDISCLIENT1, class REDISSUBSCRIBER1>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ThreadSubscriberConsumer<REDISCLIENT1, REDISSUBSCRIBER1>::SubscriptionLoop(
        const std::shared_ptr<SharedState>& state_ptr) {
    SharedState& state = *state_ptr;
    state.m_thread_id = std::this_thread::get_id();
    LOG4CPLUS_TRACE(state.m_logger, "Starting redis subscription thread id: " << std::this_thread::get_id());
    constexpr auto kWarningInterval = std::chrono::seconds(60);
    // The channels whose last request was a subscription, with its generation: subscribed again by
    // every new subscriber.
    std::unordered_map<std::string, uint64_t> kept;
    auto keep = [&](const Request& request) {
        if (request.subscribe) {
            kept[request.channel] = request.generation;
            return;
        }
        kept.erase(request.channel);
    };
    std::shared_ptr<REDISSUBSCRIBER1> subscriber;
    bool create = true;
    bool error_seen = false;
    // A subscriber failed, or none could be made: messages may have been missed until the next one
    // is ready (the provider's barriers and waits for live channels count on that loss too).
    bool lost = false;
    bool was_up = false;  // a subscriber was made before
    bool lost_due = false;  // the listeners catch up once the new subscriber's channels are all live
    std::chrono::steady_clock::time_point next_warning{};
    // Messages dropped by the subscriber's queue: reported and caught up after the round.
    uint64_t dropped_unreported = 0;
    bool drop_catch_up_due = false;
    std::chrono::steady_clock::time_point next_drop_warning{}, next_drop_catch_up{};
    // A callback may destroy the provider on this very thread (its last share let go): the
    // consumer then stops, and no later callback of the round may reach the provider.
    auto call = [&state](const std::function<void()>& callback) {
        if (callback && !state.m_stop) callback();
    };
    auto after_round = [&] {
        if (state.m_stop) return;
        if (lost_due && subscriber && state.m_unconfirmed == 0) {
            lost_due = false;
            call(state.m_callbacks.lost);
        }
        if (dropped_unreported > 0 || drop_catch_up_due) {
            const auto now = std::chrono::steady_clock::now();
            if (dropped_unreported > 0 && now >= next_drop_warning) {
                LOG4CPLUS_WARN(state.m_logger, "Subscriber fell behind: "
                                                   << dropped_unreported
                                                   << " messages were dropped, the listeners take them more slowly "
                                                      "than they arrive. Catching up the subscribed data points.");
                dropped_unreported = 0;
                next_drop_warning = now + kDropWarningInterval;
            }
            if (drop_catch_up_due && now >= next_drop_catch_up) {
                drop_catch_up_due = false;
                next_drop_catch_up = now + kDropCatchUpInterval;
                call(state.m_callbacks.catch_up);
            }
        }
        call(state.m_callbacks.round);
    };
    do {
        try {
            if (create) {
                state.SetCurrent(nullptr);
                // What was asked for meanwhile first: a channel released meanwhile is not
                // subscribed again, one subscribed meanwhile is with the others. A subscription
                // released before it was sent counts as confirmed: WaitUntilSubscribed waits for
                // no confirmation that will not come.
                std::unordered_set<std::string> unsent;
                while (!state.m_stop && !state.m_queue.IsEmpty()) {
                    const Request request = state.m_queue.Pop();
                    if (request.subscribe) {
                        if (!unsent.insert(request.channel).second) state.Confirmed();  // replaced unsent
                    } else if (unsent.erase(request.channel) > 0) {
                        state.Confirmed();
                    }
                    keep(request);
                }
                subscriber = CreateNewSubscriber(state, kept);
                // Reported where the messages were lost, before any message received after them.
                subscriber->on_dropped([&](uint64_t count) {
                    dropped_unreported += count;
                    drop_catch_up_due = true;
                    call(state.m_callbacks.dropped);
                });
                state.SetCurrent(subscriber);
                LOG4CPLUS_TRACE(state.m_logger, "New subscriber created");
                create = false;
                error_seen = false;
                if (lost) {
                    lost = false;
                    lost_due = true;
                    if (was_up)
                        LOG4CPLUS_WARN(state.m_logger, "Subscriber connection was lost and "
                                                       << kept.size()
                                                       << " channels are subscribed again: messages published "
                                                          "meanwhile were not received. Catching up the subscribed "
                                                          "data points.");
                }
                was_up = true;
            }
            // Confirmed by the consumes that follow (Callbacks::subscribed).
            while (!state.m_stop && !state.m_queue.IsEmpty()) {
                const Request request = state.m_queue.Pop();
                keep(request);
                if (!request.subscribe) {
                    subscriber->unsubscribe(request.channel);
                    LOG4CPLUS_TRACE(state.m_logger, "Redis consumer: UNSUBSCRIBED from channel:" << request.channel);
                    continue;
                }
                state.m_sent[request.channel].push_back(request.generation);
                ++state.m_unconfirmed;
                subscriber->subscribe(request.channel);
                LOG4CPLUS_TRACE(state.m_logger, "Redis consumer: SUBSCRIBED to channel:" << request.channel);
            }
            if (!state.m_stop) subscriber->consume();
        } catch (const zorv::redis::TimeoutError&) {
            // Idle: no message within the socket time-out. A subscriber under construction is
            // made again (create is still set).
        } catch (const REDISEXCEPTION& e) {
            const std::string text = std::string(e.what()) + " Creating NEW subscriber.";
            if (!error_seen) {
                LOG4CPLUS_DEBUG(state.m_logger, "Subscriber error:" << text);
                next_warning = std::chrono::steady_clock::now() + kWarningInterval;
            } else {
                LOG4CPLUS_TRACE(state.m_logger, "Subscriber error:" << text);
            }
            if (std::chrono::steady_clock::now() >= next_warning) {
                LOG4CPLUS_TRACE(state.m_logger, "Subscriber warning:" << text);
                next_warning = std::chrono::steady_clock::now() + kWarningInterval;
            }
            state.SetCurrent(nullptr);
            subscriber.reset();
            call(state.m_callbacks.failed);
            state.Pause(std::chrono::seconds(SUBSCRIBER_RECREATE_TIMEOUT_SEC));
            error_seen = true;
            lost = true;
            create = true;
        } catch (const std::exception& e) {
            LOG4CPLUS_DEBUG(state.m_logger, "Unknown error:" << e.what());
            lost = true;
            create = true;
            call(state.m_callbacks.failed);
        }
        try {
            after_round();
        } catch (const std::exception& e) {
            LOG4CPLUS_DEBUG(state.m_logger, "Unknown error:" << e.what());
        }
    } while (!state.m_stop);
    state.SetCurrent(nullptr);
    subscriber.reset();
}

#define QEV_VIMO_INSTANTIATE_CONSUMER(Provider, Client) \
    template class Provider::ThreadSubscriberConsumer<Client, zorv::redis::Subscriber>;
QEV_VIMO_FOR_EACH_REDIS_PROVIDER(QEV_VIMO_INSTANTIATE_CONSUMER)

}  // namespace zorv::vimo::impl
