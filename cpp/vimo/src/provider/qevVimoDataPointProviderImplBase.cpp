/*
 * Hands messages of a subscription connection to registered listeners and has listeners catch up
 * after messages may have been lost. Subscribe and Unsubscribe keep one map by listener and
 * copy-on-write lists by channel; a version number lets the subscription thread reuse its kept
 * lists without locking. A message callback first tells a listener of losses it has not heard of,
 * then delivers. A loss, or a channel going live late, queues entries for one catch-up thread,
 * which retries OnResubscribed with growing delays. Barriers run their callback with true when
 * their message arrives, and with false once its arrival can't be relied on.
 */
#include "provider/qevVimoDataPointProviderImplBase.h"

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>

#include <unistd.h>

#include "log/QevLogManager.h"
#include "provider/qevVimoSubscriptionChannel.h"
#include "qevVimoListenerCall.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::impl {

// The catch-up thread's state, shared with it: the thread may outlive the provider when the provider
// is destroyed on it (a catch-up dropped the last share).
struct QevVimoDataPointProviderImplBase::CatchUps {
    // Guards the fields below. The loop lets go of it while it calls listeners, so entries can be
    // queued meanwhile.
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    uint64_t losses = 0;  // a new loss makes the catch-ups of earlier ones obsolete
    // In no particular order: the loop picks entries by their due time.
    std::vector<PendingCatchUp> pending;
};

namespace {

// The process id and two random numbers keep the barrier channels of different providers apart,
// also within one process, where the process id alone would be the same.
std::string NewBarrierChannel() {
    std::random_device random;
    std::ostringstream name;
    name << "SUBSCRIBER_BARRIER:" << ::getpid() << ":" << std::hex << random() << random();
    return name.str();
}

}  // namespace

QevVimoDataPointProviderImplBase::QevVimoDataPointProviderImplBase(const std::string& logger_name)
    : m_logger(zorv::log::QevLogManager::GetLogger(logger_name)),
      m_barrier_channel(NewBarrierChannel()),
      m_catch_ups(std::make_shared<CatchUps>()) {}

QevVimoDataPointProviderImplBase::~QevVimoDataPointProviderImplBase() { StopCatchUps(); }

// A repeated call does no harm: a joined or detached thread is no longer joinable, so the method
// returns early.
void QevVimoDataPointProviderImplBase::StopCatchUps() {
    {
        // The flag is set under the mutex the loop waits with. Otherwise it could change between
        // the loop's check and its wait, and the notification would be missed.
        std::lock_guard<std::mutex> lock(m_catch_ups->mutex);
        m_catch_ups->stop = true;
    }
    m_catch_ups->changed.notify_all();
    std::lock_guard<std::mutex> lock(m_mutex_catch_up_thread);
    if (!m_catch_up_thread.joinable()) return;
    // A thread can't join itself, and destroying a joinable std::thread ends the program.
    // Detaching works because the loop holds its own share of the state and its own logger.
    if (m_catch_up_thread.get_id() == std::this_thread::get_id())
        m_catch_up_thread.detach();  // it leaves its loop when the catch-up under way returns
    else
        m_catch_up_thread.join();
}

void QevVimoDataPointProviderImplBase::Subscribe(const Uri& uri,
                                                 const std::shared_ptr<QevVimoDataPointProviderListener>& listener) {
    LOG4CPLUS_TRACE(m_logger, "Subscribe for uri: " << uri.string());
    const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(uri);
    bool goes_live_later = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
        goes_live_later = SubscribeLocked(uri, channel, listener);
    }
    // Outside the lock, which the subscription thread takes for every message: the wake-up is a
    // system call.
    if (goes_live_later) WakeSubscriptionThread();
}

// The caller must hold m_mutex_subscriptions. True means that the channel goes live later and the
// subscription thread has to be woken.
bool QevVimoDataPointProviderImplBase::SubscribeLocked(const Uri& uri, const std::string& channel,
                                                       const std::shared_ptr<QevVimoDataPointProviderListener>& listener) {
    // A listener holds one subscription at a time: subscribing it again, even for another URI,
    // changes nothing.
    if (m_subscriptions.count(listener)) return false;
    auto subscribed = std::make_shared<Subscribed>();
    subscribed->listener = listener;
    subscribed->uri = uri.string();
    subscribed->channel = channel;
    // Losses before it subscribed are no concern of it.
    subscribed->told_losses.store(m_losses.load(std::memory_order_acquire), std::memory_order_relaxed);
    m_subscriptions.emplace(listener, subscribed);
    auto& listeners = m_listeners_by_channel[channel];
    // Unsubscribe erases a channel's entry with its last listener, so a missing list means that
    // the channel has to be asked for.
    const bool first = !listeners;
    // Lists are replaced, not changed, so a thread can walk one without the lock. Adding C to A
    // and B builds a new list of three, while a walk under way still sees A and B.
    auto extended = listeners ? std::make_shared<ListenerList>(*listeners) : std::make_shared<ListenerList>();
    extended->push_back(std::move(subscribed));
    listeners = std::move(extended);
    m_listeners_version.fetch_add(1, std::memory_order_release);
    LOG4CPLUS_TRACE(m_logger, "SUBSCRIBED for uri: " << uri.string());
    SubscribeEvent(uri);
    if (!first) return false;  // held already: it goes live (or is) with the channel's other listeners
    uint64_t generation = 0;
    {
        // Lock order: m_mutex_live is taken inside m_mutex_subscriptions here and in Unsubscribe,
        // so code holding m_mutex_live must not take m_mutex_subscriptions.
        std::lock_guard<std::mutex> live_lock(m_mutex_live);
        // The number identifies this request. It goes to the channel's state and to
        // SubscribeChannel, and a confirmation brings it back to Confirmed.
        generation = ++m_generations;
        // Recorded before SubscribeChannel is called, since ChannelLive passes over a channel that
        // has no entry here.
        m_channels[channel].Need(generation);
    }
    if (SubscribeChannel(channel, generation)) return true;
    // No later confirmation is announced, so the request is confirmed on the spot.
    std::lock_guard<std::mutex> live_lock(m_mutex_live);
    m_channels[channel].Confirmed(generation);
    return false;
}

// An unknown listener is ignored, without an event or a wake-up. A delivery that is already
// walking an older list or snapshot can still call the listener after this returns.
void QevVimoDataPointProviderImplBase::Unsubscribe(const Uri& uri,
                                                   const std::shared_ptr<QevVimoDataPointProviderListener>& listener) {
    LOG4CPLUS_TRACE(m_logger, "Unsubscribe for uri: " << uri.string());
    bool released = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
        auto found = m_subscriptions.find(listener);
        if (found == m_subscriptions.end()) return;
        // The channel is the one it subscribed with: the URI given here need not name it.
        const std::string channel = found->second->channel;
        m_subscriptions.erase(found);
        auto it = m_listeners_by_channel.find(channel);
        if (it != m_listeners_by_channel.end()) {
            const ListenerList& listeners = *it->second;
            auto position = std::find_if(listeners.begin(), listeners.end(),
                                         [&](const auto& subscribed) { return subscribed->listener == listener; });
            if (position != listeners.end()) {
                if (listeners.size() == 1) {
                    m_listeners_by_channel.erase(it);
                    released = true;
                } else {
                    // Copies what lies before and after the position: if B leaves A, B, C, first A
                    // and then C are taken over. The order stays, and walks of the old list are
                    // not disturbed.
                    auto reduced = std::make_shared<ListenerList>(listeners.begin(), position);
                    reduced->insert(reduced->end(), std::next(position), listeners.end());
                    it->second = std::move(reduced);
                }
                m_listeners_version.fetch_add(1, std::memory_order_release);
            }
        }
        // Still under m_mutex_subscriptions: a Subscribe for the same channel can't slip in
        // between and have its new request released.
        if (released) {
            {
                std::lock_guard<std::mutex> live_lock(m_mutex_live);
                auto held = m_channels.find(channel);
                if (held != m_channels.end()) {
                    held->second.Release();
                    m_channels.erase(held);  // nothing stays of a released channel
                }
            }
            ReleaseChannel(channel);
        }
        UnsubscribeEvent(uri);
        LOG4CPLUS_TRACE(m_logger, "UNSUBSCRIBED for uri: " << uri.string());
    }
    ForgetCatchUps(listener);
    // Outside the lock, as Subscribe: the release goes out in the thread's next round.
    if (released) WakeSubscriptionThread();
}

// Reaches queued entries only; those the loop has already taken out to call are not in this
// vector.
void QevVimoDataPointProviderImplBase::ForgetCatchUps(
    const std::shared_ptr<QevVimoDataPointProviderListener>& listener) {
    std::lock_guard<std::mutex> lock(m_catch_ups->mutex);
    auto& pending = m_catch_ups->pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const PendingCatchUp& c) {
                                     // Entries hold the listener weakly. If neither side orders
                                     // before the other, both share one ownership; this needs no
                                     // lock() and works for expired entries too.
                                     return !c.listener.owner_before(listener) && !listener.owner_before(c.listener);
                                 }),
                  pending.end());
}

// Counts channels, not listeners: two listeners on one channel count once. The barrier channel has
// its own flag instead of an entry here.
size_t QevVimoDataPointProviderImplBase::HeldChannels() const {
    std::lock_guard<std::mutex> lock(m_mutex_live);
    return m_channels.size();
}

// Returns a copy, so that callers can call listeners without the lock and a listener may subscribe
// or unsubscribe from within its callback.
QevVimoDataPointProviderImplBase::ListenerMap QevVimoDataPointProviderImplBase::GetSubscriptions() const {
    std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
    return m_subscriptions;
}

// Null if the channel has no listeners. The returned share keeps the list alive after the lock is
// released, even if the channel gets a new list.
std::shared_ptr<const QevVimoDataPointProviderImplBase::ListenerList>
QevVimoDataPointProviderImplBase::ListenersOfChannel(const std::string& channel) const {
    std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
    auto found = m_listeners_by_channel.find(channel);
    return found == m_listeners_by_channel.end() ? nullptr : found->second;
}

// For the subscription thread alone, as m_kept_lists has no lock. A null result is kept as well,
// so a channel without listeners doesn't take the mutex for each message.
const QevVimoDataPointProviderImplBase::ListenerList* QevVimoDataPointProviderImplBase::KeptListenersOfChannel(
    const std::string& channel) {
    DropStaleListenerLists();
    auto kept = m_kept_lists.find(channel);
    if (kept == m_kept_lists.end()) {
        std::shared_ptr<const ListenerList> listeners = ListenersOfChannel(channel);
        // Taken after the version it is kept under: a change in between drops it at the next call.
        kept = m_kept_lists.emplace(channel, std::move(listeners)).first;
    }
    // Owned by m_kept_lists: the pointer holds until a later call finds a new version and clears
    // the lists.
    return kept->second.get();
}

// Tells without a mutex whether EndRound has work. It reads m_kept_lists_version, a plain member,
// and so belongs on the subscription thread.
bool QevVimoDataPointProviderImplBase::RoundWorkDue() const {
    return m_tasks_pending.load(std::memory_order_relaxed) ||
           m_listeners_version.load(std::memory_order_acquire) != m_kept_lists_version;
}

void QevVimoDataPointProviderImplBase::EndRound() {
    // Needed even when no message comes: the kept lists hold shares of their listeners, and would
    // keep those that left alive until the next data point message.
    DropStaleListenerLists();
    RunTasks();
}

void QevVimoDataPointProviderImplBase::DropStaleListenerLists() {
    // Read before any list is fetched again. A list can then be newer than the version it is kept
    // under, which costs one needless clearing, but not older.
    const uint64_t version = m_listeners_version.load(std::memory_order_acquire);
    if (version == m_kept_lists_version) return;
    m_kept_lists.clear();
    m_kept_lists_version = version;
}

// A live channel gives true at once. Otherwise it waits only if the subscription is started, the
// subscriber is up and the caller is not the subscription thread; in the other cases it returns
// false without waiting.
bool QevVimoDataPointProviderImplBase::WaitUntilLive(const Uri& uri, std::chrono::milliseconds timeout) {
    using State = QevVimoChannelSubscription::State;
    const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(uri);
    std::unique_lock<std::mutex> lock(m_mutex_live);
    // Looks the channel up anew at each call, since Unsubscribe may erase the entry while the wait
    // has released the lock. A missing entry counts as released.
    auto state = [&] {
        auto held = m_channels.find(channel);
        return held == m_channels.end() ? State::Released : held->second.state();
    };
    if (state() == State::Live) return true;
    // Without a started subscription nothing would make it live. A channel released meanwhile (its
    // listener left) is waited for no longer.
    const bool live = m_thread_started && !OnSubscriptionThread() && !m_subscriber_down &&
                      m_live_changed.wait_for(lock, timeout, [&] {
                          const State now = state();
                          return now == State::Live || now == State::Released || m_subscriber_down;
                      }) &&
                      state() == State::Live;
    // It catches up once the channel is live: while the subscriber is down too, since the
    // reconnection's catch-up may come before a channel asked for meanwhile is live.
    if (!live && m_thread_started) {
        // Another lookup for the same reason: the entry may have gone during the wait.
        auto held = m_channels.find(channel);
        if (held != m_channels.end()) held->second.GiveUp();
    }
    return live;
}

// Takes the confirmation of a channel. Barrier callbacks and listeners are called after the
// mutexes are released, so they may call back into the provider.
void QevVimoDataPointProviderImplBase::ChannelLive(const std::string& channel, uint64_t generation) {
    QevVimoChannelSubscription::Step step;
    {
        std::lock_guard<std::mutex> lock(m_mutex_live);
        // A confirmation for whichever channel shows that the subscriber is up again.
        m_subscriber_down = false;
        if (channel == m_barrier_channel) {
            m_barrier_live = true;
        } else {
            auto held = m_channels.find(channel);
            if (held != m_channels.end()) step = held->second.Confirmed(generation);
        }
    }
    m_live_changed.notify_all();
    if (channel == m_barrier_channel) {
        std::map<uint64_t, std::function<void(bool)>> unheard;
        {
            std::lock_guard<std::mutex> lock(m_mutex_barriers);
            // These barriers were made before the channel was known to be live, so their messages
            // may have gone unheard. If 7 is in m_unheard and 8 is not, 7 passes with false here
            // and 8 goes on waiting for its message.
            for (const uint64_t id : m_unheard) {
                auto found = m_barriers.find(id);
                if (found == m_barriers.end()) continue;
                unheard.emplace(id, std::move(found->second));
                m_barriers.erase(found);
            }
            m_unheard.clear();
        }
        PassUnarrived(unheard);
        return;
    }
    if (!step.catch_up) return;
    const auto listeners = ListenersOfChannel(channel);
    if (!listeners) return;
    std::vector<PendingCatchUp> catch_ups;
    for (const auto& subscribed : *listeners) {
        const auto& listener = subscribed->listener;
        // Told before the entry is queued, because the catch-up thread may call OnResubscribed as
        // soon as it finds it.
        CallListener(m_logger, "OnMessagesLost", ListenerChannel{channel}, listener, [&] { listener->OnMessagesLost(); });
        // Attempt 0, due at once. The channel name stands in for the URI, which the loop uses for
        // its log message.
        catch_ups.push_back({listener, channel, 0, std::chrono::steady_clock::now()});
    }
    {
        std::lock_guard<std::mutex> lock(m_catch_ups->mutex);
        // Added to the pending entries, where CatchUpAll replaces them: this concerns one channel,
        // and retries of other listeners stay valid.
        for (auto& c : catch_ups) m_catch_ups->pending.push_back(std::move(c));
    }
    m_catch_ups->changed.notify_all();
    StartCatchUpThread();
}

// Wakes the waiters in WaitUntilLive, which then return false instead of sitting out their
// timeout. Listeners are not told here; that is left to MessagesLost and MessagesDropped.
void QevVimoDataPointProviderImplBase::SubscriberFailed() {
    {
        std::lock_guard<std::mutex> lock(m_mutex_live);
        m_subscriber_down = true;
        m_barrier_live = false;
        for (auto& [channel, subscription] : m_channels) subscription.Failed();
    }
    m_live_changed.notify_all();
}

// The callback gets true when the returned message comes in on the barrier channel, and false at a
// loss or if the channel was not live yet. Without a started thread there is no barrier, and the
// callback is not called.
std::optional<SubscriptionBarrier> QevVimoDataPointProviderImplBase::NewBarrier(std::function<void(bool)> passed) {
    if (!m_thread_started) return std::nullopt;
    bool heard = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex_live);
        heard = m_barrier_live;
    }
    // A barrier made while the subscriber is not up never waits for it: it passes once the
    // barrier channel is live (ChannelLive), or at the loss the subscriber's return reports.
    std::lock_guard<std::mutex> lock(m_mutex_barriers);
    const uint64_t id = ++m_next_barrier;
    // Registered before the caller learns the message text, so the message can't arrive ahead of
    // its entry.
    m_barriers.emplace(id, std::move(passed));
    if (!heard) m_unheard.insert(id);
    return SubscriptionBarrier{m_barrier_channel, std::to_string(id)};
}

// Drops the barrier without running its callback. One that has already been taken out to pass is
// no longer in the map, and cancelling it has no effect.
void QevVimoDataPointProviderImplBase::CancelBarrier(const SubscriptionBarrier& barrier) {
    // Ids are counted per provider, so an id from another provider could match a different barrier
    // here.
    if (barrier.channel != m_barrier_channel) return;
    const uint64_t id = std::strtoull(barrier.message.c_str(), nullptr, 10);
    std::lock_guard<std::mutex> lock(m_mutex_barriers);
    m_barriers.erase(id);
    m_unheard.erase(id);
}

// The barriers must already be out of m_barriers and the mutex released, as a callback may make a
// new one. Exceptions are caught one by one, so a failing callback doesn't keep the others from
// passing.
void QevVimoDataPointProviderImplBase::PassUnarrived(std::map<uint64_t, std::function<void(bool)>>& barriers) {
    for (auto& [id, passed] : barriers) {
        try {
            passed(false);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "A subscription barrier failed. What: " << e.what());
        }
    }
}

// Queues a catch-up for one listener, due at once; OnResubscribed then runs on the catch-up
// thread, not on the caller's.
void QevVimoDataPointProviderImplBase::CatchUp(const std::shared_ptr<QevVimoDataPointProviderListener>& listener) {
    if (!m_thread_started) return;
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
        auto found = m_subscriptions.find(listener);
        if (found == m_subscriptions.end()) return;  // it left: nothing is kept for it
        uri = found->second->uri;
    }
    {
        std::lock_guard<std::mutex> lock(m_catch_ups->mutex);
        m_catch_ups->pending.push_back({listener, std::move(uri), 0, std::chrono::steady_clock::now()});
    }
    m_catch_ups->changed.notify_all();
    StartCatchUpThread();
}

// Without a started thread the task runs right here and its exceptions reach the caller. Otherwise
// this may return before the task has run, so what the task refers to must live on, and RunTasks
// logs its exceptions.
void QevVimoDataPointProviderImplBase::RunOnSubscriptionThread(std::function<void()> task) {
    if (!m_thread_started) {
        task();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex_tasks);
        m_tasks.push_back(std::move(task));
        m_tasks_pending = true;
    }
    WakeSubscriptionThread();
}

void QevVimoDataPointProviderImplBase::RunTasks() {
    if (!m_tasks_pending.load(std::memory_order_relaxed)) return;
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_mutex_tasks);
        // Swapped out so that tasks run without the lock. A task that queues another one does not
        // block, and the new one waits for the next call.
        tasks.swap(m_tasks);
        m_tasks_pending = false;
    }
    for (auto& task : tasks) {
        try {
            task();
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "A task of the subscription thread failed. What: " << e.what());
        }
    }
}

// The loss is counted first, so that the TellLosses calls in CatchUpAll see it.
void QevVimoDataPointProviderImplBase::MessagesLost() {
    OrderLost();
    CatchUpAll();
}

// Queues no catch-up: a listener hears of the loss before its next message, or at an earlier
// TellLosses.
void QevVimoDataPointProviderImplBase::MessagesDropped() { OrderLost(); }

void QevVimoDataPointProviderImplBase::OrderLost() {
    // Raised before the barriers pass, so a callback that gets false can already have the loss
    // reported through TellLosses.
    m_losses.fetch_add(1, std::memory_order_acq_rel);
    // Whether a pending barrier's message still comes tells nothing any more: it may have been lost.
    std::map<uint64_t, std::function<void(bool)>> barriers;
    {
        std::lock_guard<std::mutex> lock(m_mutex_barriers);
        barriers.swap(m_barriers);
        m_unheard.clear();
    }
    PassUnarrived(barriers);
}

// Several losses make one call: with 3 told and 5 counted, one thread raises the value to 5 and
// calls the listener. A thread that loses the exchange reads 5 and leaves the loop.
void QevVimoDataPointProviderImplBase::TellLosses(const Subscribed& subscribed) {
    const uint64_t losses = m_losses.load(std::memory_order_acquire);
    uint64_t told = subscribed.told_losses.load(std::memory_order_relaxed);
    // Raised once per loss whichever thread comes first, so the listener is told once.
    while (told < losses)
        if (subscribed.told_losses.compare_exchange_weak(told, losses, std::memory_order_relaxed)) {
            const auto& listener = subscribed.listener;
            CallListener(m_logger, "OnMessagesLost", ListenerChannel{subscribed.uri}, listener,
                         [&] { listener->OnMessagesLost(); });
            return;
        }
}

void QevVimoDataPointProviderImplBase::TellLosses(const std::shared_ptr<QevVimoDataPointProviderListener>& listener) {
    std::shared_ptr<const Subscribed> subscribed;
    {
        std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
        auto found = m_subscriptions.find(listener);
        if (found == m_subscriptions.end()) return;
        // The share keeps the record alive after the lock is released, so the listener may
        // unsubscribe while it is being told.
        subscribed = found->second;
    }
    TellLosses(*subscribed);
}

void QevVimoDataPointProviderImplBase::CatchUpAll() {
    std::vector<PendingCatchUp> catch_ups;
    const auto subscriptions = GetSubscriptions();
    // Told before their catch-ups: a listener hears of a loss before it is asked to catch up.
    for (const auto& entry : subscriptions) TellLosses(*entry.second);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& entry : subscriptions) catch_ups.push_back({entry.first, entry.second->uri, 0, now});
    {
        std::lock_guard<std::mutex> lock(m_catch_ups->mutex);
        // Makes the loop discard the retries it holds at the moment, which belong to an earlier
        // loss.
        ++m_catch_ups->losses;
        // Replaced, not extended: the snapshot has a fresh entry for each of its listeners, and
        // older ones would only repeat the work.
        m_catch_ups->pending = std::move(catch_ups);
    }
    m_catch_ups->changed.notify_all();
    StartCatchUpThread();
}

// Starts the thread at the first need. It captures no "this", which lets it outlive the provider;
// one started after StopCatchUps sees the flag and ends at once.
void QevVimoDataPointProviderImplBase::StartCatchUpThread() {
    std::lock_guard<std::mutex> lock(m_mutex_catch_up_thread);
    if (!m_catch_up_thread.joinable())
        m_catch_up_thread = std::thread([catch_ups = m_catch_ups, logger = m_logger] { CatchUpLoop(catch_ups, logger); });
}

// Holds the mutex except while it waits or calls listeners. Each pass takes out the due entries,
// calls their listeners and queues the unfinished ones again.
void QevVimoDataPointProviderImplBase::CatchUpLoop(const std::shared_ptr<CatchUps>& catch_ups_ptr,
                                                   log4cplus::Logger logger) {
    CatchUps& state = *catch_ups_ptr;
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stop) {
        const auto now = std::chrono::steady_clock::now();
        // Entries not yet due go to the front. With now at 100 and due times 90, 130 and 100, the
        // one at 130 stays and the other two are taken.
        auto not_due = std::partition(state.pending.begin(), state.pending.end(),
                                      [&](const PendingCatchUp& c) { return c.due > now; });
        std::vector<PendingCatchUp> due(std::make_move_iterator(not_due), std::make_move_iterator(state.pending.end()));
        state.pending.erase(not_due, state.pending.end());
        if (due.empty()) {
            if (state.pending.empty()) {
                state.changed.wait(lock);
            } else {
                auto next = std::min_element(state.pending.begin(), state.pending.end(),
                                             [](const PendingCatchUp& a, const PendingCatchUp& b) { return a.due < b.due; });
                state.changed.wait_until(lock, next->due);
            }
            // Whether a notification, the time or a spurious wake-up ended the wait, the stop flag
            // and the due times are checked afresh.
            continue;
        }
        // Compared after the calls: if it went from 4 to 5 meanwhile, CatchUpAll has queued new
        // entries and the retries gathered here are dropped.
        const uint64_t losses = state.losses;
        lock.unlock();
        std::vector<PendingCatchUp> again;
        for (PendingCatchUp& c : due) {
            auto listener = c.listener.lock();
            // The entry doesn't keep its listener alive; if the listener is gone, the entry goes
            // too.
            if (!listener) continue;
            // Stays false if the listener throws, so an exception leads to a retry just as a false
            // result does.
            bool done = false;
            try {
                done = listener->OnResubscribed(c.attempt);
            } catch (const std::exception& e) {
                LOG4CPLUS_WARN(logger, "Catching up after a resubscription failed for uri: " << c.uri
                                                                                          << " What: " << e.what());
            }
            // This may be the last share, and the provider may be destroyed with it on this
            // thread. The mutex must be free here, because StopCatchUps takes it.
            listener.reset();
            if (done) continue;
            // Doubles with each attempt: attempt 0 waits kCatchUpRetryFirst, attempt 3 eight times
            // that, up to kCatchUpRetryLast. The limit of 16 keeps the shift in range however many
            // attempts there are.
            const auto delay =
                std::min(kCatchUpRetryFirst * (int64_t{1} << std::min(c.attempt, 16u)), kCatchUpRetryLast);
            // Counted from the end of the call, so a slow listener still gets the whole pause.
            c.due = std::chrono::steady_clock::now() + delay;
            ++c.attempt;
            again.push_back(std::move(c));
        }
        lock.lock();
        if (state.losses == losses)
            for (PendingCatchUp& c : again) state.pending.push_back(std::move(c));
    }
}

// The order of the checks matters: the barrier channel first, then data point channels by their
// leading "/", and last the fixed names, which go to the listeners of all channels.
void QevVimoDataPointProviderImplBase::MessageCallback(const std::string& channel, std::string_view msg) {
    // Nothing is logged per message: asking the logger alone walks its ancestors every time.
    if (channel == m_barrier_channel) {
        std::function<void(bool)> passed;
        {
            std::lock_guard<std::mutex> lock(m_mutex_barriers);
            // Copied into a string because strtoull needs a terminating zero, which a string_view
            // doesn't promise.
            const uint64_t id = std::strtoull(std::string(msg).c_str(), nullptr, 10);
            auto found = m_barriers.find(id);
            if (found == m_barriers.end()) return;  // passed already, at a loss
            // Moved out so that the callback runs without the lock and may itself make or cancel
            // barriers.
            passed = std::move(found->second);
            m_barriers.erase(found);
            m_unheard.erase(id);
        }
        passed(true);  // the caller (the subscription loop) logs what it raises
        return;
    }
    if (!channel.empty() && channel.front() == '/') {
        // A data point's channel: only its own listeners take it (fixed names never begin with "/").
        const ListenerList* listeners = KeptListenersOfChannel(channel);
        if (listeners)
            for (const auto& subscribed : *listeners) {
                // Before the message, so that the listener knows of the gap when it gets newer
                // data.
                TellLosses(*subscribed);
                const auto& listener = subscribed->listener;
                CallListener(m_logger, "OnMessage", ListenerChannel{channel}, listener, [&] { listener->OnMessage(channel, msg); });
            }
        return;
    }
    if (channel != QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::DELETED_DPS)) {
        size_t n = 0;
        // The copy lives until the loop ends, so listeners may come and go during the calls
        // without disturbing the walk.
        for (const auto& entry : GetSubscriptions()) {
            LOG4CPLUS_TRACE(m_logger, "Calling subscription(" << n++ << ") for channel: " << channel);
            TellLosses(*entry.second);
            CallListener(m_logger, "OnMessage", ListenerChannel{channel}, entry.first, [&] { entry.first->OnMessage(channel, msg); });
        }
        return;
    }
    // Optional, because the URI is built inside the try block but needed after it.
    std::optional<Uri> uri;
    try {
        uri.emplace(QevVimoUtil::GetMessageFromGeneralMessage(msg));
    } catch (const std::exception&) {
        return;  // a malformed announcement; nothing is logged
    }
    LOG4CPLUS_TRACE(m_logger, "MessageCallback DELETED_DPS for uri: " << uri->string());
    size_t n = 0;
    for (const auto& entry : GetSubscriptions()) {
        LOG4CPLUS_TRACE(m_logger, "Calling subscription(" << n << ") OnDeleted for uri: " << uri->string());
        TellLosses(*entry.second);
        CallListener(m_logger, "OnDeleted", *uri, entry.first, [&] { entry.first->OnDeleted(*uri); });
        LOG4CPLUS_TRACE(m_logger, "Finished subscription(" << n << ") OnDeleted for uri: " << uri->string());
        ++n;
    }
}

}  // namespace zorv::vimo::impl
