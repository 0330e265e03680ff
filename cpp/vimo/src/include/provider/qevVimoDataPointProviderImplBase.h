#pragma once
// Base of the subscribing providers: keeps the provider listeners and routes every received channel
// message to them: a data point's channel (its lower-case URI path) by a hash lookup to the
// listeners subscribed for that data point, a fixed channel to every listener.
//
// A data point's channel is held while it has listeners: its first listener subscribes it
// (SubscribeChannel), its last one leaving releases it (ReleaseChannel), and the provider forgets
// it then (its live state, a wait given up, the catch-ups of the listener that left). For a
// provider whose channels go live some time after Subscribe (SubscribeChannel returns true) it
// keeps each held channel's subscription (qevVimoChannelSubscription.h: live, confirmed by
// ChannelLive, lost by SubscriberFailed), so that WaitUntilLive can wait for one; the barriers of NewBarrier (their messages arrive on BarrierChannel()); the tasks
// of RunOnSubscriptionThread; and the catch-ups after lost messages, which run on a catch-up
// thread of their own so that a slow store never holds up the messages of other data points.
//
// Losses (dropped messages, a subscriber lost and back) are counted, not walked: each listener is
// told of them (OnMessagesLost) once, where it next takes part: before its next message, at its
// next barrier (TellLosses), or at the catch-up of all listeners (CatchUpAll). A drop report
// therefore costs the same with one subscribed data point as with ten thousand.
//
// Threading: Subscribe/Unsubscribe, WaitUntilLive, NewBarrier and RunOnSubscriptionThread run on
// caller threads; MessageCallback, ChannelLive, SubscriberFailed, MessagesLost, MessagesDropped,
// CatchUpAll, TellLosses and EndRound on the provider's subscription thread. Listeners are called
// outside m_mutex_subscriptions, on the list of the receiving listeners as it was when taken (the
// lists are replaced, never changed), so a listener may subscribe or unsubscribe from inside a
// callback. The hooks (SubscribeEvent, UnsubscribeEvent, SubscribeChannel, ReleaseChannel) run while
// m_mutex_subscriptions is held and must not call Subscribe/Unsubscribe of the same provider. A derived provider calls
// StopCatchUps() first in its destructor: catch-ups call into it.

#include <log4cplus/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "provider/qevVimoDataPointProvider.h"
#include "qevVimoChannelSubscription.h"

namespace zorv::vimo::impl {

class QEV_VIMO_VISIBLE QevVimoDataPointProviderImplBase : public QevVimoDataPointProvider {
public:
    // One listener's subscription, shared by m_subscriptions and its channel's list.
    struct Subscribed {
        std::shared_ptr<QevVimoDataPointProviderListener> listener;
        std::string uri;      // the URI text it subscribed with
        std::string channel;  // that data point's channel
        // The losses it was told of (see TellLosses); only ever raised.
        mutable std::atomic<uint64_t> told_losses{0};
    };
    using ListenerMap = std::map<std::shared_ptr<QevVimoDataPointProviderListener>, std::shared_ptr<const Subscribed>>;

    explicit QevVimoDataPointProviderImplBase(const std::string& logger_name);
    ~QevVimoDataPointProviderImplBase() override;

    void Subscribe(const Uri& uri, const std::shared_ptr<QevVimoDataPointProviderListener>& listener) override;
    void Unsubscribe(const Uri& uri, const std::shared_ptr<QevVimoDataPointProviderListener>& listener) override;
    void StartSubscription() override {}
    void StopSubscription() override {}
    void Publish(const std::string& channel, std::string_view message) override {}

    // Hands one received message (valid during the call) to its listeners. A barrier's message
    // runs its `passed`. "DELETED_DPS" messages go to every listener's OnDeleted with the URI they
    // carry (a malformed one is dropped silently); a data point's channel goes to the OnMessage of
    // the listeners subscribed for that data point, any other channel to every listener's
    // OnMessage. A listener that raises is logged at WARN and the others still get the message.
    // Each listener is told of the losses it has not been told of before its message.
    // One thread at a time (the subscription thread): it keeps the lists it delivered to lately.
    void MessageCallback(const std::string& channel, std::string_view msg);

    // --- Provider with a subscription thread (the Redis providers).
    bool WaitUntilLive(const Uri& uri, std::chrono::milliseconds timeout) override;
    std::optional<SubscriptionBarrier> NewBarrier(std::function<void(bool arrived)> passed) override;
    void CancelBarrier(const SubscriptionBarrier& barrier) override;
    // Queued for the catch-up thread (see MessagesLost) unless the subscription never started or
    // the listener is not subscribed.
    void CatchUp(const std::shared_ptr<QevVimoDataPointProviderListener>& listener) override;
    void RunOnSubscriptionThread(std::function<void()> task) override;
    // The server confirmed the subscription `generation` of the channel (0 for the fixed and the
    // barrier channels). A data point's channel is live once its current subscription is
    // confirmed; a confirmation of one released since says nothing. Once the barrier channel is
    // live, the barriers made while it was not pass without their messages (passed(false)):
    // published to nobody, or perhaps before the subscription, their messages tell nothing.
    void ChannelLive(const std::string& channel, uint64_t generation);
    // The subscriber failed: no channel is live until a new one confirms it.
    void SubscriberFailed();
    // Messages were lost: the subscriber is back with every channel live after it was lost (or
    // after it failed to come up at all). The pending barriers pass without
    // their messages (passed(false): a message of theirs may have been lost), every listener's
    // OnMessagesLost runs here, and its OnResubscribed(0) on the catch-up thread; a listener that
    // is not done is asked again kCatchUpRetryFirst later, then after twice as long each time up
    // to kCatchUpRetryLast, until it is done or the next loss.
    void MessagesLost();
    // Messages were dropped just here (the connection stayed), before any later message: the
    // pending barriers pass without their messages and the loss is counted, so that every
    // listener is told of it (OnMessagesLost) before its next message or barrier and no join
    // settles on what came after the gap. Costs nothing per listener. The catch-ups follow with
    // CatchUpAll, which the caller may put off.
    void MessagesDropped();
    // Every listener not told of the last loss yet is told (OnMessagesLost), then every
    // listener's OnResubscribed(0) runs on the catch-up thread, as after a loss.
    void CatchUpAll();
    // The listener's OnMessagesLost, here, when a loss came since it was last told.
    void TellLosses(const std::shared_ptr<QevVimoDataPointProviderListener>& listener) override;
    static constexpr std::chrono::milliseconds kCatchUpRetryFirst{250};
    static constexpr std::chrono::milliseconds kCatchUpRetryLast{8000};

    // Run after a listener was newly added / removed, with m_mutex_subscriptions held.
    virtual void SubscribeEvent(const Uri& uri) {}
    virtual void UnsubscribeEvent(const Uri& uri) {}
    // Run with m_mutex_subscriptions held, in the order decided, when a data point's channel gains
    // its first listener and when its last listener left. SubscribeChannel returns whether the
    // channel goes live only later, when ChannelLive(channel, generation) comes for it; false:
    // messages published from now on reach its listeners. After ReleaseChannel messages of the
    // channel may still come for a while: they find no listener, or the listeners of a later
    // subscription, which take nothing before they joined.
    virtual bool SubscribeChannel(const std::string& channel, uint64_t generation) { return false; }
    virtual void ReleaseChannel(const std::string& channel) {}
    // The data point channels held now (those with listeners).
    size_t HeldChannels() const;

protected:
    using ListenerList = std::vector<std::shared_ptr<const Subscribed>>;

    ListenerMap GetSubscriptions() const;
    // The listeners subscribed for the data point whose channel this is (null when none). A list
    // is replaced, never changed, once published, so taking it costs one reference count.
    std::shared_ptr<const ListenerList> ListenersOfChannel(const std::string& channel) const;

    // The channel of this provider's barriers, unique to it. A derived provider with a
    // subscription thread subscribes it and then calls SubscriptionThreadStarted: before, NewBarrier
    // gives none and RunOnSubscriptionThread runs its task at once.
    const std::string& BarrierChannel() const { return m_barrier_channel; }
    void SubscriptionThreadStarted() { m_thread_started = true; }
    // Whether the caller is the subscription thread; wakes that thread from its wait for messages.
    virtual bool OnSubscriptionThread() const { return false; }
    virtual void WakeSubscriptionThread() {}
    // Ends the catch-up thread (waits for it, except on that thread itself).
    void StopCatchUps();
    // By MessageCallback's thread after each round, holding a share of the provider (what they let
    // go may hold the last other one): runs the tasks for the subscription thread and lets go of
    // the kept lists once the subscriptions changed, so that a listener that left is not kept
    // until its channel's next message. RoundWorkDue tells whether there is anything to do.
    bool RoundWorkDue() const;
    void EndRound();

    log4cplus::Logger m_logger;
    ListenerMap m_subscriptions;
    mutable std::mutex m_mutex_subscriptions;

private:
    struct CatchUps;
    struct PendingCatchUp {
        std::weak_ptr<QevVimoDataPointProviderListener> listener;
        std::string uri;
        unsigned attempt;
        std::chrono::steady_clock::time_point due;
    };
    // Subscribe's work under m_mutex_subscriptions: whether the channel goes live later.
    bool SubscribeLocked(const Uri& uri, const std::string& channel,
                         const std::shared_ptr<QevVimoDataPointProviderListener>& listener);
    static void CatchUpLoop(const std::shared_ptr<CatchUps>& catch_ups, log4cplus::Logger logger);
    void StartCatchUpThread();

    // Guarded by m_mutex_subscriptions; the lists themselves are immutable.
    std::unordered_map<std::string, std::shared_ptr<const ListenerList>> m_listeners_by_channel;
    // Counts the changes of m_listeners_by_channel (made under m_mutex_subscriptions).
    std::atomic<uint64_t> m_listeners_version{0};
    // MessageCallback's own: the lists of the channels it delivered to since the version it holds
    // (an empty list for a channel nobody listens to). A message on such a channel then takes no
    // lock and no reference count; any change of the subscriptions drops them all.
    uint64_t m_kept_lists_version = 0;
    std::unordered_map<std::string, std::shared_ptr<const ListenerList>> m_kept_lists;
    // The listeners of `channel` for MessageCallback (null: none), valid until its next call.
    const ListenerList* KeptListenersOfChannel(const std::string& channel);
    void DropStaleListenerLists();
    // The tasks handed over by RunOnSubscriptionThread (EndRound).
    void RunTasks();

    // The held channels' subscriptions (an entry per channel with listeners), the last
    // generation given, whether the barrier channel is live and whether the subscriber is down,
    // guarded by m_mutex_live (taken after m_mutex_subscriptions).
    mutable std::mutex m_mutex_live;
    std::condition_variable m_live_changed;
    std::unordered_map<std::string, QevVimoChannelSubscription> m_channels;
    uint64_t m_generations = 0;
    bool m_barrier_live = false;
    bool m_subscriber_down = false;
    // The listener's pending catch-ups go (it left).
    void ForgetCatchUps(const std::shared_ptr<QevVimoDataPointProviderListener>& listener);

    const std::string m_barrier_channel;
    std::atomic<bool> m_thread_started{false};
    std::mutex m_mutex_barriers;
    uint64_t m_next_barrier = 0;
    std::map<uint64_t, std::function<void(bool)>> m_barriers;  // pending, under m_mutex_barriers
    std::unordered_set<uint64_t> m_unheard;  // pending ones made while the barrier channel was not live
    // Tells each of `barriers` that it passed without its message.
    void PassUnarrived(std::map<uint64_t, std::function<void(bool)>>& barriers);
    // The loss counted (each listener is told of it where it next takes part); the pending
    // barriers pass without their messages.
    void OrderLost();
    // The listener's OnMessagesLost when a loss came since it was last told; on the subscription
    // thread (or the thread that hands the messages over).
    void TellLosses(const Subscribed& subscribed);
    std::atomic<uint64_t> m_losses{0};  // losses so far

    std::mutex m_mutex_tasks;
    std::vector<std::function<void()>> m_tasks;  // under m_mutex_tasks
    std::atomic<bool> m_tasks_pending{false};

    std::shared_ptr<CatchUps> m_catch_ups;
    std::thread m_catch_up_thread;
    std::mutex m_mutex_catch_up_thread;
};

}  // namespace zorv::vimo::impl
