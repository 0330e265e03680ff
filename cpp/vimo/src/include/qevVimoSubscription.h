#pragma once
// Message types of the published messages, and the listener classes a client derives from to be
// told of new values, notifications, staleness, metadata changes and deletion of a data point.
//
// Listeners are called from library threads: the subscription thread (NewValue, ValueChanged,
// DpRemoved, Metadata*), the timer thread of the value type (ValueStale) and, once, the
// subscribing thread (Subscribe with an immediate answer). A listener must accept calls from
// several threads. What a listener raises on a library thread is logged at WARN and keeps no other
// listener from being called. In the immediate answer, a QevVimoException from NewValue is logged
// at WARN as a failed immediate read and the listener is subscribed all the same; any other
// exception ends Subscribe and reaches its caller, and the listener is not subscribed.

#include <cstdint>
#include <memory>
#include <string>

#include "kesh/Uri.h"
#include "qevVimoDpValue.h"
#include "qevVimoExport.h"
#include "qevVimoValueTypes.h"

namespace zorv::vimo {

enum class QevVimoPublishMessageType : uint8_t { VALUE = 0, CALC = 1, DEL = 2, CONFIG = 3, NOTIFICATION = 4 };

class QEV_VIMO_VISIBLE QevVimoDpSubscriptionBase : public std::enable_shared_from_this<QevVimoDpSubscriptionBase> {
public:
    using Uri = zorv::kesh::Uri;

    explicit QevVimoDpSubscriptionBase(QevBasicDataType qev_type) : m_qev_type(qev_type) {}
    QevVimoDpSubscriptionBase(const QevVimoDpSubscriptionBase&) = delete;
    QevVimoDpSubscriptionBase& operator=(const QevVimoDpSubscriptionBase&) = delete;

    // The data point `uri` was deleted (listeners compare it with their own).
    virtual void DpRemoved(Uri uri) = 0;
    // A notification-only data point was written; no value travels.
    virtual void ValueChanged(Uri uri) {}
    // The data point's value became older than its maximum age.
    virtual void ValueStale(Uri uri) = 0;
    // The metadata instance `name` was modified.
    virtual void MetadataModified(std::string name) {}
    // The data point `uri` now uses the metadata instance `name`.
    virtual void MetadataChanged(Uri uri, std::string name) {}
    virtual ~QevVimoDpSubscriptionBase() = default;

    QevBasicDataType GetType() const { return m_qev_type; }
    void SetType(QevBasicDataType qev_type) { m_qev_type = qev_type; }

private:
    QevBasicDataType m_qev_type;
};

// The typed listener. One T serves a vector and a matrix code: the code given here decides
// which values reach it.
template <class T>
class QEV_VIMO_VISIBLE QevVimoDpSubscription : public QevVimoDpSubscriptionBase {
public:
    explicit QevVimoDpSubscription(QevBasicDataType qev_type) : QevVimoDpSubscriptionBase(qev_type) {}
    ~QevVimoDpSubscription() override = default;
    virtual void NewValue(std::shared_ptr<QevVimoDpValue<T>> value, Uri uri) = 0;
};

}  // namespace zorv::vimo
