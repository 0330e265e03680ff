#pragma once
// Subscription and metadata replacement of QevVimoDataPoint<T> (included by qevVimoDataPoint.h).

#include "qevVimoMetaDataUtil.h"

namespace zorv::vimo {

// Adds a listener. The current value is read first and, when asked, handed to the listener once
// on this thread; the object's provider listener is handed to the publish/subscribe provider on
// the object's first Subscribe. The data point's channel may go live only a little later: then
// the listeners catch up once it is (OnResubscribedHandler), and get a value written meanwhile
// unless it is the one read here. Lock order: m_mutex_subscriptions, the provider's listener mutex,
// m_mutex_metadata. The stale timer is armed with the value read once the listener is in place,
// so a value that is stale already is announced to it; a newer value handed to the listeners
// meanwhile keeps its stale time.
template <class T>
void QevVimoDataPoint<T>::Subscribe(const std::shared_ptr<QevVimoDpSubscription<T>>& listener,
                                    bool answer_immediately) {
    std::optional<int64_t> value_timestamp;
    const uint64_t stale_time_updates = StaleTimeUpdates();
    try {
        auto value = ReadValue(false);
        value_timestamp = value->GetTimestamp();
        // Also without an answer: the catch-up once the channel is live hands over only a newer one.
        NoteDelivered(value->GetTimestamp(), value->GetQuality());
        if (answer_immediately) listener->NewValue(value, m_uri);
    } catch (const QevVimoException& e) {
        LOG4CPLUS_WARN(m_logger, "Immediately reading data point value for subscription failed: " << e.what());
    }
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
        if (listener->GetType() != GetMetadata()->getType())
            throw QEV_CREATE_EXCEPTION(QevVimoException, "Listener qev type does not match data point qev type");
        if (!m_subscriptions->count(listener)) {
            auto extended = std::make_shared<ListenerMap>(*m_subscriptions);
            extended->emplace(listener, m_uri.string());
            m_subscriptions = std::move(extended);
        }
    }
    if (value_timestamp) {
        try {
            UpdateStaleTimestampOfRead(*value_timestamp, stale_time_updates);
        } catch (const QevVimoException& e) {
            LOG4CPLUS_WARN(m_logger, "Immediately reading data point value for subscription failed: " << e.what());
        }
    }
}

// The provider listener stays registered and the stale timer entry armed until the object dies.
template <class T>
void QevVimoDataPoint<T>::Unsubscribe(const std::shared_ptr<QevVimoDpSubscription<T>>& listener) {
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
