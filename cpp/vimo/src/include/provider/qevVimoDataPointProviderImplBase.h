#pragma once
// Base of the subscribing providers: keeps the provider listeners and routes every received channel
// message to them: a data point's channel (its lower-case URI path) by a hash lookup to the
// listeners subscribed for that data point, a fixed channel to every listener.
//
// A provider whose channels go live some time after Subscribe (SubscribeEvent returns true) calls
// ChannelLive once the subscription is confirmed: each listener added since catches up on what was
// published before, as after a loss, so a value written right after Subscribe is never missed.
//
// Threading: Subscribe/Unsubscribe run on caller threads; MessageCallback, Resubscribed,
// ChannelLive and RetryCatchUps run on the provider's subscription thread. Listeners are called
// outside m_mutex_subscriptions, on a copy of the receiving listeners taken under it, so a listener
// may subscribe or unsubscribe from inside a callback. The hooks SubscribeEvent/UnsubscribeEvent
// run while m_mutex_subscriptions is held and must not call Subscribe/Unsubscribe of the same
// provider.

#include <log4cplus/logger.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "provider/qevVimoDataPointProvider.h"

namespace zorv::vimo::impl {

class QEV_VIMO_VISIBLE QevVimoDataPointProviderImplBase : public QevVimoDataPointProvider {
public:
    using ListenerMap = std::map<std::shared_ptr<QevVimoDataPointProviderListener>, std::string>;

    explicit QevVimoDataPointProviderImplBase(const std::string& logger_name);
    ~QevVimoDataPointProviderImplBase() override;

    void Subscribe(const Uri& uri, const std::shared_ptr<QevVimoDataPointProviderListener>& listener) override;
    void Unsubscribe(const Uri& uri, const std::shared_ptr<QevVimoDataPointProviderListener>& listener) override;
    void StartSubscription() override {}
    void StopSubscription() override {}
    void Publish(const std::string& channel, std::string_view message) override {}

    // Hands one received message (valid during the call) to its listeners. "DELETED_DPS" messages go to every listener's
    // OnDeleted with the URI they carry (a malformed one is dropped silently); a data point's
    // channel goes to the OnMessage of the listeners subscribed for that data point, any other
    // channel to every listener's OnMessage. A listener that raises is logged at WARN and the
    // others still get the message.
    void MessageCallback(const std::string& channel, std::string_view msg);
    // Tells every listener that messages were lost (OnResubscribed, attempt 0), on the calling
    // thread; a listener's exception is logged at WARN and does not keep the others from it. A
    // listener that is not done is asked again by RetryCatchUps, kCatchUpRetryFirst later, then
    // after twice as long each time up to kCatchUpRetryLast, until it is done or the next loss.
    void Resubscribed();
    // The channel's subscription was confirmed: the listeners added for it since the last
    // confirmation catch up (OnResubscribed, attempt 0, asked again like those of Resubscribed).
    // Cheap for a channel none waits for (every channel again after a loss).
    void ChannelLive(const std::string& channel);
    // The repeated calls that are due; cheap while none is pending. Called by the subscription
    // thread after every message and every idle wait.
    void RetryCatchUps();
    static constexpr std::chrono::milliseconds kCatchUpRetryFirst{250};
    static constexpr std::chrono::milliseconds kCatchUpRetryLast{8000};
    bool CatchUpsPending() const { return m_catch_ups_pending.load(std::memory_order_relaxed); }

    // Runs after a listener was newly added / removed, with m_mutex_subscriptions held.
    // SubscribeEvent returns whether the data point's channel goes live only later, when
    // ChannelLive is called for it; false: messages published from now on reach the listener.
    virtual bool SubscribeEvent(const Uri& uri) { return false; }
    virtual void UnsubscribeEvent(const Uri& uri) {}

protected:
    using ListenerList = std::vector<std::shared_ptr<QevVimoDataPointProviderListener>>;

    ListenerMap GetSubscriptions() const;
    // The listeners subscribed for the data point whose channel this is (null when none). A list
    // is replaced, never changed, once published, so taking it costs one reference count.
    std::shared_ptr<const ListenerList> ListenersOfChannel(const std::string& channel) const;

    log4cplus::Logger m_logger;
    ListenerMap m_subscriptions;  // listener -> the URI text it subscribed with
    mutable std::mutex m_mutex_subscriptions;

private:
    struct PendingCatchUp {
        std::weak_ptr<QevVimoDataPointProviderListener> listener;
        std::string uri;
        unsigned attempt;
        std::chrono::steady_clock::time_point due;
    };
    // Calls OnResubscribed(attempt) of each listener and keeps those not done for later.
    void RunCatchUps(std::vector<PendingCatchUp> catch_ups);

    // Guarded by m_mutex_subscriptions; the lists themselves are immutable.
    std::unordered_map<std::string, std::shared_ptr<const ListenerList>> m_listeners_by_channel;
    // Listeners (and the URI text they subscribed with) whose channel was asked for and not yet
    // confirmed, by channel; guarded by m_mutex_subscriptions.
    std::unordered_map<std::string, std::vector<std::pair<std::weak_ptr<QevVimoDataPointProviderListener>, std::string>>>
        m_awaiting_live;
    std::mutex m_mutex_catch_ups;
    std::vector<PendingCatchUp> m_catch_ups;  // not done yet, under m_mutex_catch_ups
    std::atomic<bool> m_catch_ups_pending{false};
};

}  // namespace zorv::vimo::impl
