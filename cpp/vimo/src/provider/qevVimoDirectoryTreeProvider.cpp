/*
 * Keeps an in-memory directory tree of data points, filled once from the configuration and then
 * updated by pub/sub events. The constructor loads the tree before it subscribes, and queries go
 * straight to the tree. Events arrive at a small Listener, which passes them to the subscription
 * manager if that still exists; the manager changes the tree and then tells the registered
 * listeners. Deletions come in two ways, as a channel message and as a direct OnDeleted call, and
 * meet in ApplyDeletion. Provider and manager share ownership of the tree, and the manager's mutex
 * guards only its set of listeners.
 */
#include "provider/qevVimoDirectoryTreeProvider.h"

#include <log4cplus/loggingmacros.h>

#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "kesh/TimeoutException.h"
#include "log/QevLogManager.h"
#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoSubscriptionChannel.h"
#include "qevVimoGlobal.h"
#include "qevVimoListenerCall.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::impl {

// Members are initialised in the order of their declaration, so the header must declare
// m_subscriber_uri and m_directory_tree before m_subscription_manager, which is built from both.
QevVimoDirectoryTreeProvider::QevVimoDirectoryTreeProvider()
    : m_logger(zorv::log::QevLogManager::GetLogger("QevVimoDirectoryTreeProvider")),
      m_subscriber_uri(std::string("qev.vimo://") + "/directoryTreeProvider"),
      m_directory_tree(std::make_shared<QevVimoDirectoryTree>()),
      m_subscription_manager(DirectoryTreeSubscriptionManager::Create(m_directory_tree, m_subscriber_uri)) {
    // Creating the manager has not subscribed anything yet, so a failed load throws out of the
    // constructor before any event can arrive.
    FillDirectoryTreeWithDpInConfiguration();
    m_subscription_manager->Subscribe();
}

QevVimoDirectoryTreeProvider::~QevVimoDirectoryTreeProvider() {
    // Drops this object's reference to the manager, whose destructor unsubscribes. A callback that
    // is running at this moment holds a reference of its own, so the manager and the tree it
    // shares last until that callback returns.
    m_subscription_manager.reset();
    m_directory_tree.reset();
}

// Only the path takes part in the lookup: URIs that differ just in scheme or authority give the
// same children.
std::map<std::string, bool> QevVimoDirectoryTreeProvider::GetChildren(const Uri& uri) {
    if (!uri.has_path()) {
        LOG4CPLUS_ERROR(m_logger, "Get children for uri: " << uri.string() << " failed. Uri has no path.");
        throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
    }
    return m_directory_tree->GetChildren(uri.path());
}

std::vector<QevVimoDirectoryTreeProvider::Uri> QevVimoDirectoryTreeProvider::GetDatapointsUris(
    const std::vector<Uri>& uris) {
    return m_directory_tree->GetDatapointsUris(uris);
}

void QevVimoDirectoryTreeProvider::VisitIf(std::function<void(Uri)>& visitor, std::function<bool(Uri)>& predicate) {
    m_directory_tree->VisitIf(visitor, predicate);
}

void QevVimoDirectoryTreeProvider::Subscribe(const std::shared_ptr<QevVimoDirectoryTreeProviderListener>& listener) {
    m_subscription_manager->Subscribe(listener);
}

void QevVimoDirectoryTreeProvider::Unsubscribe(const std::shared_ptr<QevVimoDirectoryTreeProviderListener>& listener) {
    m_subscription_manager->Unsubscribe(listener);
}

// Failures derived from std::exception in the configuration calls are logged and thrown again as
// Vimo exceptions, which leave through the constructor. A prefix that does not exist is an error,
// but one without children just leaves the tree empty.
void QevVimoDirectoryTreeProvider::FillDirectoryTreeWithDpInConfiguration() {
    // Declared outside the try block because the handlers put it into their messages.
    const std::string prefix = QevVimoGlobal::GetTargetConfigDataPointsUriPrefix();
    try {
        LOG4CPLUS_TRACE(m_logger, "Calling configuration GetChildren for " << prefix);
        const auto children = zorv::config::QevConfigClient::GetChildren(Uri(prefix));
        if (children.empty()) {
            LOG4CPLUS_TRACE(m_logger, "Configuration GetChildren returned nothing.");
            return;
        }
        // Each node URI less the data points path (qev.config://remote/vimo/datapoints/a/b gives
        // qev.config://remote/a/b) goes into the tree by its path, /a/b: worked out from the node's
        // path, since the data points path first occurs there in every node below the prefix.
        const std::string data_points_path = QevVimoGlobal::GetTargetConfigDataPointsPath();
        std::string path;
        for (const auto& child : children) {
            path.assign(child.path_view());
            // Only the first occurrence is cut. With "/vimo/datapoints" as the data points path,
            // "/vimo/datapoints/x/vimo/datapoints" becomes "/x/vimo/datapoints". A path that does
            // not contain it is inserted unchanged.
            const size_t found = data_points_path.empty() ? std::string::npos : path.find(data_points_path);
            if (found != std::string::npos) path.erase(found, data_points_path.size());
            m_directory_tree->InsertDataPointPath(path);
            LOG4CPLUS_TRACE(m_logger,
                            "FillDirectoryTree: Adding URI " << QevVimoUtil::EraseTargetConfigDataPointsPath(child.string()));
        }
    } catch (const zorv::config::QevPathNotFound& e) {
        // Handlers are tried from top to bottom, so the one for std::exception has to stay last;
        // above the others it would take every exception derived from it.
        LOG4CPLUS_ERROR(m_logger, "Configuration failed. Path " << prefix << " not found: " << e.what());
        throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, prefix);
    } catch (const zorv::config::QevConfigException& e) {
        const std::string text = std::string("Unexpected config exception occurred: ") + e.what();
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, text);
    } catch (const zorv::kesh::TimeoutException& e) {
        const std::string text = "Timeout while trying to connect to config server and  getting the path " + prefix +
                                 " .Check the config service settings";
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoTimeoutException, text);
    } catch (const std::exception& e) {
        const std::string text = std::string("Unknown exception while filling directory tree with data points:") + e.what();
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, text);
    }
}

// --- DirectoryTreeSubscriptionManager --------------------------------------------------------

using Manager = QevVimoDirectoryTreeProvider::DirectoryTreeSubscriptionManager;

// The manager owns its Listener, so a strong pointer back would form a cycle. The manager's
// destructor, which does the unsubscribing, would then never run.
Manager::Listener::Listener(std::weak_ptr<DirectoryTreeSubscriptionManager> manager) : m_manager(std::move(manager)) {}

void Manager::Listener::OnMessage(const std::string& channel, std::string_view message) {
    // The locked pointer keeps the manager alive for the whole call, and an event that comes after
    // its end is dropped. If this turns out to be the last reference, the manager is destroyed on
    // the thread that delivered the event.
    if (auto manager = m_manager.lock()) manager->OnMessage(channel, message);
}

void Manager::Listener::OnDeleted(const Uri& uri) {
    if (auto manager = m_manager.lock()) manager->OnDeleted(uri);
}

// Builds in two steps, because the Listener needs a weak pointer to a manager that a shared_ptr
// already owns, which the constructor cannot supply. The caller still has to call Subscribe() to
// receive events.
std::shared_ptr<Manager> Manager::Create(std::shared_ptr<QevVimoDirectoryTree> tree, const Uri& subscriber_uri) {
    std::shared_ptr<Manager> manager(new Manager(std::move(tree), subscriber_uri));
    manager->m_provider_listener = std::make_shared<Listener>(manager);
    return manager;
}

Manager::DirectoryTreeSubscriptionManager(std::shared_ptr<QevVimoDirectoryTree> tree, const Uri& subscriber_uri)
    : m_logger(zorv::log::QevLogManager::GetLogger("DirectoryTreeSubscriptionManager")),
      m_subscriber_uri(subscriber_uri),
      m_directory_tree(std::move(tree)) {}

Manager::~DirectoryTreeSubscriptionManager() {
    // Has to come before the resets below, since it passes m_provider_listener to the pub/sub
    // provider.
    Unsubscribe();
    m_subscriptions.clear();
    m_provider_listener.reset();
    m_directory_tree.reset();
}

// Connects this manager to the pub/sub provider, whereas the overload with a listener only adds to
// the local set. The factory must already have that provider, or building a
// QevVimoDirectoryTreeProvider fails here.
void Manager::Subscribe() {
    auto pub_sub = QevVimoProviderFactory::GetPubSubDataPointProvider();
    if (!pub_sub) {
        const std::string text = "Data point provider for pub/sub not set. No subscriptions support.";
        LOG4CPLUS_ERROR(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, text);
    }
    pub_sub->Subscribe(m_subscriber_uri, m_provider_listener);
}

// Called from the destructor, where an escaping exception would end the process. It also runs when
// Subscribe() failed or was never called, and a provider that is gone by now is simply skipped.
void Manager::Unsubscribe() {
    LOG4CPLUS_TRACE(m_logger, "Unsubscribing from data point events");
    try {
        if (auto pub_sub = QevVimoProviderFactory::GetPubSubDataPointProvider())
            pub_sub->Unsubscribe(m_subscriber_uri, m_provider_listener);
    } catch (...) {
        // Destruction must go on; the Listener cannot reach this manager any more anyway.
    }
}

// The set holds shared pointers, so a listener stays alive until it is unsubscribed, and adding
// the same one twice still gives one call per event.
void Manager::Subscribe(const ListenerPtr& listener) {
    std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
    m_subscriptions.insert(listener);
}

// InformListeners works on a copy of the set, so a listener can still get a call from a delivery
// under way after this returns.
void Manager::Unsubscribe(const ListenerPtr& listener) {
    std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
    m_subscriptions.erase(listener);
}

// Messages on other channels are ignored. Standard exceptions end in the log here and do not
// travel back to the pub/sub caller.
void Manager::OnMessage(const std::string& channel, std::string_view message) {
    if (channel == QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::CREATED_DPS)) {
        try {
            const std::string text = QevVimoUtil::GetMessageFromGeneralMessage(message);
            LOG4CPLUS_TRACE(m_logger, "Inserting into directory: " << text);
            Uri uri(text);
            // The tree changes first, so a listener that queries it from its callback finds the
            // new data point. If the insertion throws, no listener is told.
            m_directory_tree->InsertDataPointUriInDirectory(uri);
            InformListeners(uri, true);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Inserting into directory tree failed: " << e.what());
        }
    } else if (channel == QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::DELETED_DPS)) {
        // Only the unpacking is guarded here, because ApplyDeletion handles its own failures.
        std::string text;
        try {
            text = QevVimoUtil::GetMessageFromGeneralMessage(message);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Deleting from directory tree failed: " << e.what());
            return;
        }
        ApplyDeletion(text);
    }
}

void Manager::OnDeleted(const Uri& uri) { ApplyDeletion(uri.string()); }

void Manager::ApplyDeletion(const std::string& uri_text) {
    try {
        LOG4CPLUS_TRACE(m_logger, "Deleting from directory: " << uri_text);
        Uri uri(uri_text);
        // Same order as for creation: listeners hear of a deletion only after the tree has carried
        // it out without an exception.
        m_directory_tree->DeleteDataPointUriFromDirectory(uri);
        InformListeners(uri, false);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Deleting from directory tree failed: " << e.what());
    }
}

void Manager::InformListeners(const Uri& uri, bool is_create_event) {
    std::unordered_set<ListenerPtr> listeners;
    {
        std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
        // The calls below run on this copy without the mutex, so a callback may itself subscribe
        // or unsubscribe without a deadlock. The copied pointers also keep each listener alive
        // until the loop ends.
        listeners = m_subscriptions;
    }
    for (const auto& listener : listeners) {
        if (is_create_event)
            CallListener(m_logger, "OnCreated", uri, listener, [&] { listener->OnCreated(uri); });
        else
            CallListener(m_logger, "OnDeleted", uri, listener, [&] { listener->OnDeleted(uri); });
    }
}

}  // namespace zorv::vimo::impl
