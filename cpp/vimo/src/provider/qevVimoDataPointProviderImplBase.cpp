#include "provider/qevVimoDataPointProviderImplBase.h"

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <optional>

#include "log/QevLogManager.h"
#include "provider/qevVimoSubscriptionChannel.h"
#include "qevVimoListenerCall.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::impl {

QevVimoDataPointProviderImplBase::QevVimoDataPointProviderImplBase(const std::string& logger_name)
    : m_logger(zorv::log::QevLogManager::GetLogger(logger_name)) {}

QevVimoDataPointProviderImplBase::~QevVimoDataPointProviderImplBase() = default;

void QevVimoDataPointProviderImplBase::Subscribe(const Uri& uri,
                                                 const std::shared_ptr<QevVimoDataPointProviderListener>& listener) {
    LOG4CPLUS_TRACE(m_logger, "Subscribe for uri: " << uri.string());
    const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(uri);
    std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
    if (m_subscriptions.count(listener)) return;
    m_subscriptions.emplace(listener, uri.string());
    auto& listeners = m_listeners_by_channel[channel];
    auto extended = listeners ? std::make_shared<ListenerList>(*listeners) : std::make_shared<ListenerList>();
    extended->push_back(listener);
    listeners = std::move(extended);
    LOG4CPLUS_TRACE(m_logger, "SUBSCRIBED for uri: " << uri.string());
    if (SubscribeEvent(uri)) m_awaiting_live[channel].emplace_back(listener, uri.string());
}

void QevVimoDataPointProviderImplBase::Unsubscribe(const Uri& uri,
                                                   const std::shared_ptr<QevVimoDataPointProviderListener>& listener) {
    LOG4CPLUS_TRACE(m_logger, "Unsubscribe for uri: " << uri.string());
    std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
    auto found = m_subscriptions.find(listener);
    if (found == m_subscriptions.end()) return;
    m_subscriptions.erase(found);
    // The channel is found by the listener itself: the URI given here need not be the one it
    // subscribed with.
    for (auto it = m_listeners_by_channel.begin(); it != m_listeners_by_channel.end(); ++it) {
        const ListenerList& listeners = *it->second;
        auto position = std::find(listeners.begin(), listeners.end(), listener);
        if (position == listeners.end()) continue;
        if (listeners.size() == 1) {
            m_listeners_by_channel.erase(it);
        } else {
            auto reduced = std::make_shared<ListenerList>(listeners.begin(), position);
            reduced->insert(reduced->end(), std::next(position), listeners.end());
            it->second = std::move(reduced);
        }
        break;
    }
    UnsubscribeEvent(uri);
    LOG4CPLUS_TRACE(m_logger, "UNSUBSCRIBED for uri: " << uri.string());
}

QevVimoDataPointProviderImplBase::ListenerMap QevVimoDataPointProviderImplBase::GetSubscriptions() const {
    std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
    return m_subscriptions;
}

std::shared_ptr<const QevVimoDataPointProviderImplBase::ListenerList>
QevVimoDataPointProviderImplBase::ListenersOfChannel(const std::string& channel) const {
    std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
    auto found = m_listeners_by_channel.find(channel);
    return found == m_listeners_by_channel.end() ? nullptr : found->second;
}

void QevVimoDataPointProviderImplBase::Resubscribed() {
    std::vector<PendingCatchUp> catch_ups;
    for (const auto& entry : GetSubscriptions()) catch_ups.push_back({entry.first, entry.second, 0, {}});
    {
        // A new loss makes every earlier catch-up start again with it.
        std::lock_guard<std::mutex> lock(m_mutex_catch_ups);
        m_catch_ups.clear();
        m_catch_ups_pending = false;
    }
    RunCatchUps(std::move(catch_ups));
}

void QevVimoDataPointProviderImplBase::ChannelLive(const std::string& channel) {
    std::vector<PendingCatchUp> catch_ups;
    {
        std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
        auto found = m_awaiting_live.find(channel);
        if (found == m_awaiting_live.end()) return;
        for (auto& [listener, uri] : found->second) catch_ups.push_back({std::move(listener), std::move(uri), 0, {}});
        m_awaiting_live.erase(found);
    }
    RunCatchUps(std::move(catch_ups));
}

void QevVimoDataPointProviderImplBase::RetryCatchUps() {
    if (!CatchUpsPending()) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingCatchUp> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex_catch_ups);
        auto not_due = std::partition(m_catch_ups.begin(), m_catch_ups.end(),
                                      [&](const PendingCatchUp& c) { return c.due > now; });
        due.assign(std::make_move_iterator(not_due), std::make_move_iterator(m_catch_ups.end()));
        m_catch_ups.erase(not_due, m_catch_ups.end());
        m_catch_ups_pending = !m_catch_ups.empty();
    }
    RunCatchUps(std::move(due));
}

void QevVimoDataPointProviderImplBase::RunCatchUps(std::vector<PendingCatchUp> catch_ups) {
    std::vector<PendingCatchUp> again;
    for (PendingCatchUp& c : catch_ups) {
        auto listener = c.listener.lock();
        if (!listener) continue;
        bool done = false;
        try {
            done = listener->OnResubscribed(c.attempt);
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "Catching up after a resubscription failed for uri: " << c.uri
                                                                                         << " What: " << e.what());
        }
        if (done) continue;
        const auto delay = std::min(kCatchUpRetryFirst * (int64_t{1} << std::min(c.attempt, 16u)), kCatchUpRetryLast);
        c.due = std::chrono::steady_clock::now() + delay;
        ++c.attempt;
        again.push_back(std::move(c));
    }
    if (again.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex_catch_ups);
    for (PendingCatchUp& c : again) m_catch_ups.push_back(std::move(c));
    m_catch_ups_pending = true;
}

void QevVimoDataPointProviderImplBase::MessageCallback(const std::string& channel, std::string_view msg) {
    LOG4CPLUS_TRACE(m_logger, "MessageCallback for channel: " << channel);
    if (!channel.empty() && channel.front() == '/') {
        // A data point's channel: only its own listeners take it (fixed names never begin with "/").
        const auto listeners = ListenersOfChannel(channel);
        if (listeners)
            for (const auto& listener : *listeners)
                CallListener(m_logger, "OnMessage", ListenerChannel{channel}, listener, [&] { listener->OnMessage(channel, msg); });
        return;
    }
    if (channel != QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::DELETED_DPS)) {
        size_t n = 0;
        for (const auto& entry : GetSubscriptions()) {
            LOG4CPLUS_TRACE(m_logger, "Calling subscription(" << n++ << ") for channel: " << channel);
            CallListener(m_logger, "OnMessage", ListenerChannel{channel}, entry.first, [&] { entry.first->OnMessage(channel, msg); });
        }
        return;
    }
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
        CallListener(m_logger, "OnDeleted", *uri, entry.first, [&] { entry.first->OnDeleted(*uri); });
        LOG4CPLUS_TRACE(m_logger, "Finished subscription(" << n << ") OnDeleted for uri: " << uri->string());
        ++n;
    }
}

}  // namespace zorv::vimo::impl
