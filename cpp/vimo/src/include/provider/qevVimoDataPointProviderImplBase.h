#pragma once
// Base of the subscribing providers: keeps the provider listeners and fans every received channel
// message out to them.
//
// Threading: Subscribe/Unsubscribe run on caller threads; MessageCallback runs on the provider's
// subscription thread. Listeners are called outside m_mutex_subscriptions, on a copy of the map
// taken under it, so a listener may subscribe or unsubscribe from inside a callback. The hooks
// SubscribeEvent/UnsubscribeEvent run while m_mutex_subscriptions is held and must not call
// Subscribe/Unsubscribe of the same provider.

#include <log4cplus/logger.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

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

    // Hands one received message to every listener. "DELETED_DPS" messages go to OnDeleted with
    // the URI they carry (any failure ends that message silently); every other channel goes to
    // OnMessage, and a listener's exception propagates to the caller.
    void MessageCallback(const std::string& channel, const std::string& msg);

    // Runs after a listener was newly added / removed, with m_mutex_subscriptions held.
    virtual void SubscribeEvent(const Uri& uri) {}
    virtual void UnsubscribeEvent(const Uri& uri) {}

protected:
    ListenerMap GetSubscriptions() const;

    log4cplus::Logger m_logger;
    ListenerMap m_subscriptions;
    mutable std::mutex m_mutex_subscriptions;
};

}  // namespace zorv::vimo::impl
