#pragma once
// Client of the configuration service: configuration nodes by URI and version, metadata instances
// by storage and instance name.
//
// Node URIs are "qev.config://" + storage + path, storage one of "cache", "local", "remote".
// Version -1 is the latest, 1 the first. Nodes come back as objects of the class registered under
// their class name (QevNodeFactory), metadata as objects of the registered metadata class
// (QevDataPointMetadataFactory), freshly made on every call.
//
// Failures: a missing node or instance raises QevPathNotFound; a refused deletion
// QevConfigDeleteException; any other failure (writes while the write switch is off, a store
// that cannot be reached or read, an existing node on save) QevConfigException; a service that
// does not answer zorv::kesh::TimeoutException (the file store: a node whose lock another process
// held for 30 s, nothing changed; tests provoke every failure through
// config/QevConfigClientTestHook.h).
//
// The store (config/QevConfigStore.h) is the one under the root the environment names, looked up
// on every call. Threading: every operation may run on any thread at once; the store is shared by
// every process of the machine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigExport.h"
#include "kesh/Uri.h"

namespace zorv::config {

class QevNodeContainer;
class QevDataPointMetadataBase;

class QEV_CONFIG_VISIBLE QevConfigClient {
public:
    using Uri = zorv::kesh::Uri;

    // Writes to the configuration service are refused until a program turns this on.
    static void SetWriteEnabled(bool enable);
    static bool IsWriteEnabled();

    static std::shared_ptr<QevNodeContainer> RetrieveConfig(const Uri& uri, int32_t version);
    // Stores a new node as version 1; a node that exists already is refused (QevConfigException).
    // Its owner is "".
    static void SaveTargetConfig(const Uri& uri, const std::shared_ptr<QevNodeContainer>& node);
    // The same, made by the operation `owner` (a text naming that operation alone, a UUID say; 80
    // bytes or fewer always fit, a longer one may be refused): the node is never seen without its
    // owner, and keeps it through every update.
    static void SaveTargetConfig(const Uri& uri, const std::shared_ptr<QevNodeContainer>& node, const std::string& owner);
    // The owner the node was saved with ("" for a node saved without one); QevPathNotFound when
    // there is no node.
    static std::string RetrieveOwner(const Uri& uri);
    // Replaces the stored version (-1: the latest) of an existing node.
    static void UpdateConfig(const Uri& uri, int32_t version, const std::shared_ptr<QevNodeContainer>& node);
    // Removes one version, or with -1 the whole node (every version).
    static void DeleteConfig(const Uri& uri, int32_t version);
    // Removes the whole node only while its owner is `owner`, checked and done by the store in one
    // atomic step: a removal that lands late never takes a node another operation made. False,
    // and nothing changed, when the node is gone or has another owner; other failures as for
    // DeleteConfig.
    static bool DeleteConfigOwnedBy(const Uri& uri, const std::string& owner);
    // Node URIs of every data point below the prefix (recursively; the prefix itself excluded),
    // sorted; empty when there are none. A data point is a node of class "QevVimoDataPointInfo".
    static std::vector<Uri> GetChildren(const Uri& uri);

    // The longest node path of `depth` segments (its "/" counted) that the service can name: a
    // node URI with a longer path is refused as invalid (QevConfigException). The store names a
    // node after its path, each "/" after the first written as "___", in one file name.
    static std::size_t LongestNodePath(std::size_t depth);

    // Its instance version is the version read.
    static std::shared_ptr<QevDataPointMetadataBase> RetrieveMetadata(const std::string& storage,
                                                                      const std::string& instance_name,
                                                                      int32_t version);
    // Stores a new metadata instance (version 1) under its instance name.
    static void SaveMetadata(const std::string& storage, const std::shared_ptr<QevDataPointMetadataBase>& metadata);
    // Replaces the stored version (-1: the latest) of an existing instance.
    static void UpdateMetadata(const std::string& storage, int32_t version,
                               const std::shared_ptr<QevDataPointMetadataBase>& metadata);

    // The node as T; an empty pointer when the node is of another class.
    template <class T>
    static std::shared_ptr<T> GetConfigData(const Uri& uri, int32_t version) {
        return std::dynamic_pointer_cast<T>(RetrieveConfig(uri, version));
    }
};

}  // namespace zorv::config
