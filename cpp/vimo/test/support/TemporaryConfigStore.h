#pragma once
// A configuration store of its own for one test: a fresh directory as QEV_CONFIG_DIR, writes
// enabled, no injected failures; everything undone at the end.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "QevVimoDataPointInfo.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigClientTestHook.h"
#include "config/QevDataPointMetadataFactory.h"
#include "qevVimoGlobal.h"

namespace zorv::vimo::testing {

class TemporaryConfigStore {
public:
    TemporaryConfigStore() {
        char pattern[] = "/tmp/vimo-config-XXXXXX";
        m_root = ::mkdtemp(pattern);
        ::setenv("QEV_CONFIG_DIR", m_root.c_str(), 1);
        QevVimoGlobal::SetWriteEnabled(true);
        zorv::config::testing::ResetInjectedFailures();
    }
    ~TemporaryConfigStore() {
        zorv::config::testing::ResetInjectedFailures();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    TemporaryConfigStore(const TemporaryConfigStore&) = delete;
    TemporaryConfigStore& operator=(const TemporaryConfigStore&) = delete;

    const std::string& Root() const { return m_root; }

    // Saves a metadata instance under its own name in the current storage.
    static void SaveMetadata(const std::shared_ptr<zorv::config::QevDataPointMetadataBase>& metadata) {
        zorv::config::QevConfigClient::SaveMetadata(QevVimoGlobal::GetTargetConfigStorage(), metadata);
    }

    // Saves the configuration node of a data point naming the metadata instance.
    static void SaveDataPointNode(const zorv::kesh::Uri& uri, const std::string& instance_name,
                                  const std::string& server_alias = "", bool notification_only = false) {
        auto node = std::make_shared<zorv::config::classes::QevVimoDataPointInfo>();
        node->set_uri(uri.string());
        node->set_metaDataInstanceName(instance_name);
        node->set_serverAlias(server_alias);
        node->set_isSubscriptionNotificationOnly(notification_only);
        zorv::config::QevConfigClient::SaveTargetConfig(ConfigUri(uri), node);
    }

    static zorv::kesh::Uri ConfigUri(const zorv::kesh::Uri& uri) {
        return zorv::kesh::Uri(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix() + uri.path());
    }

private:
    std::string m_root;
};

}  // namespace zorv::vimo::testing
