#pragma once
// The directory provider over a tree in memory: filled at construction with every data point of
// the configuration service (the children of the data points prefix), then kept current from the
// "CREATED_DPS" and "DELETED_DPS" announcements of the publish/subscribe provider, which must be
// registered before construction. Directory listeners are told about each change; one that raises
// is logged at WARN and the others are still told.
//
// Ownership: the provider alone owns its subscription manager; the publish/subscribe provider
// holds only the manager's Listener, which reaches the manager through a weak reference, so a
// publish/subscribe provider that outlives the directory provider (replaced in the registry,
// say) never calls into a destroyed manager.
//
// Threading: construction on the caller's thread; announcements arrive on the publish/subscribe
// provider's subscription thread, which also calls the directory listeners (outside the
// listener set's mutex, so a listener may subscribe or unsubscribe); queries on any thread.

#include <log4cplus/logger.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "provider/qevVimoDataPointProvider.h"
#include "provider/qevVimoDirectoryProvider.h"
#include "provider/qevVimoDirectoryTree.h"

namespace zorv::vimo::impl {

class QEV_VIMO_VISIBLE QevVimoDirectoryTreeProvider : public QevVimoDirectoryProvider {
public:
    // Follows the announcements for one tree and informs the directory listeners.
    class QEV_VIMO_VISIBLE DirectoryTreeSubscriptionManager
        : public QevVimoDataPointProviderListener,
          public std::enable_shared_from_this<DirectoryTreeSubscriptionManager> {
    public:
        using ListenerPtr = std::shared_ptr<QevVimoDirectoryTreeProviderListener>;

        // What the publish/subscribe provider holds: forwards to the manager while it lives.
        class QEV_VIMO_VISIBLE Listener : public QevVimoDataPointProviderListener {
        public:
            explicit Listener(std::weak_ptr<DirectoryTreeSubscriptionManager> manager);
            void OnMessage(const std::string& channel, std::string_view message) override;
            void OnDeleted(const Uri& uri) override;

        private:
            std::weak_ptr<DirectoryTreeSubscriptionManager> m_manager;
        };

        // The manager with its Listener (which needs a weak reference to the finished manager).
        static std::shared_ptr<DirectoryTreeSubscriptionManager> Create(std::shared_ptr<QevVimoDirectoryTree> tree,
                                                                        const Uri& subscriber_uri);
        // Unsubscribes the Listener from the publish/subscribe provider registered now.
        ~DirectoryTreeSubscriptionManager() override;

        // Registers the Listener with the registered publish/subscribe provider; none raises
        // QevVimoStorageError.
        void Subscribe();
        // Removes it from the registered publish/subscribe provider, if any; never raises.
        void Unsubscribe();
        void Subscribe(const ListenerPtr& listener);
        void Unsubscribe(const ListenerPtr& listener);

        void OnMessage(const std::string& channel, std::string_view message) override;
        void OnDeleted(const Uri& uri) override;

    private:
        DirectoryTreeSubscriptionManager(std::shared_ptr<QevVimoDirectoryTree> tree, const Uri& subscriber_uri);
        void InformListeners(const Uri& uri, bool is_create_event);
        void ApplyDeletion(const std::string& uri_text);

        log4cplus::Logger m_logger;
        const Uri m_subscriber_uri;
        std::shared_ptr<QevVimoDirectoryTree> m_directory_tree;
        std::shared_ptr<QevVimoDataPointProviderListener> m_provider_listener;
        std::unordered_set<ListenerPtr> m_subscriptions;
        std::mutex m_mutex_subscriptions;
    };

    // Fills the tree and subscribes; fill failures (QevVimoDpUndefinedException for a missing
    // prefix, QevVimoStorageError, QevVimoTimeoutException) and a missing publish/subscribe
    // provider raise.
    QevVimoDirectoryTreeProvider();
    ~QevVimoDirectoryTreeProvider() override;

    std::map<std::string, bool> GetChildren(const Uri& uri) override;
    std::vector<Uri> GetDatapointsUris(const std::vector<Uri>& uris) override;
    void VisitIf(std::function<void(Uri)>& visitor, std::function<bool(Uri)>& predicate) override;
    void Subscribe(const std::shared_ptr<QevVimoDirectoryTreeProviderListener>& listener) override;
    void Unsubscribe(const std::shared_ptr<QevVimoDirectoryTreeProviderListener>& listener) override;

private:
    void FillDirectoryTreeWithDpInConfiguration();

    log4cplus::Logger m_logger;
    const Uri m_subscriber_uri;
    std::shared_ptr<QevVimoDirectoryTree> m_directory_tree;
    std::shared_ptr<DirectoryTreeSubscriptionManager> m_subscription_manager;
};

}  // namespace zorv::vimo::impl
