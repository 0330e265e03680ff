/*
 * Carries out the client's node and metadata operations by turning each into a document id and one
 * call on a store built for that call. Each operation first gives an injected failure its chance
 * to be raised; operations on a single node then open a StepScope that lasts through the store
 * call. Writes serialize the object into a text the store asks for by version, and reads parse the
 * text the store returns. The only state kept here is the process-wide write switch.
 */
#include "config/QevConfigClient.h"

#include <algorithm>
#include <atomic>

#include "DocumentNames.h"
#include "InjectedFailures.h"
#include "config/QevConfigExceptions.h"
#include "config/QevConfigStore.h"
#include "config/QevDataPointMetadataBase.h"
#include "config/QevNodeContainer.h"
#include "config/Serialization.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config {
namespace {
// A function-local static is initialized on first use, so the switch also works when called from
// another static initializer. It starts off.
std::atomic<bool>& WriteSwitch() {
    static std::atomic<bool> enabled{false};
    return enabled;
}

// The store of the environment's root, looked up on every call so that a changed QEV_CONFIG_DIR
// takes effect at once.
QevConfigStore environmentStore() { return QevConfigStore(QevConfigStore::rootFromEnvironment()); }

// Stops a null pointer with an error that names the operation, before anything dereferences it.
// The reference is valid only while the caller's pointer keeps the object alive.
template <class T>
const T& required(const std::shared_ptr<T>& object, const char* operation) {
    if (!object) throw QEV_CREATE_EXCEPTION(QevConfigException, std::string(operation) + ": no object given");
    return *object;
}

// The metadata document as stored under `version`.
QevConfigStore::TextOfVersion metadataText(const QevDataPointMetadataBase& metadata) {
    // Serialized once, here; the store then passes in the version and only that field is set again
    // before the text is made. The lambda is mutable because it changes its captured tree.
    auto tree = serialization::serializeMetadata(metadata);
    return [tree](int32_t version) mutable {
        serialization::setInstanceVersion(tree, version);
        return serialization::toJson(tree);
    };
}

// A node's document, the same in every version, with the class it names.
QevConfigStore::TextOfVersion nodeText(const std::shared_ptr<QevNodeContainer>& node, const char* operation) {
    // The null check must precede both the serialization and getClassName(). The text is captured
    // by value, so the result does not depend on the node living on.
    const QevNodeContainer& given = required(node, operation);
    return {[text = serialization::nodeToJson(given)](int32_t) { return text; }, given.getClassName()};
}

}  // namespace

// The switch is atomic, so threads may set and read it without a lock.
void QevConfigClient::SetWriteEnabled(bool enable) { WriteSwitch().store(enable); }
bool QevConfigClient::IsWriteEnabled() { return WriteSwitch().load(); }

std::size_t QevConfigClient::LongestNodePath(std::size_t depth) { return detail::longestNodePath(depth); }

// The failure check comes before the step scope, so a call that fails there never reports a begun
// step. The scope refers to the caller's uri, which outlives it.
std::shared_ptr<QevNodeContainer> QevConfigClient::RetrieveConfig(const Uri& uri, int32_t version) {
    detail::raiseInjectedFailure("RetrieveConfig");
    detail::StepScope step("RetrieveConfig", uri);
    auto id = QevConfigStore::nodeDocument(uri);
    return serialization::nodeFromJson(environmentStore().read(id, version));
}

// Leaves the failure check and the step scope to the overload, so that one save counts as one call
// for both hooks.
void QevConfigClient::SaveTargetConfig(const Uri& uri, const std::shared_ptr<QevNodeContainer>& node) {
    SaveTargetConfig(uri, node, "");
}

// The step scope must still exist during create(), because the store reports its locked step
// through it. A null node raises before create() runs.
void QevConfigClient::SaveTargetConfig(const Uri& uri, const std::shared_ptr<QevNodeContainer>& node,
                                       const std::string& owner) {
    detail::raiseInjectedFailure("SaveTargetConfig");
    detail::StepScope step("SaveTargetConfig", uri);
    auto id = QevConfigStore::nodeDocument(uri);
    environmentStore().create(id, nodeText(node, "SaveTargetConfig"), owner);
}

std::string QevConfigClient::RetrieveOwner(const Uri& uri) {
    detail::raiseInjectedFailure("RetrieveOwner");
    detail::StepScope step("RetrieveOwner", uri);
    return environmentStore().owner(QevConfigStore::nodeDocument(uri));
}

// The given version goes to the store as the one to replace; the node's text itself carries no
// version number.
void QevConfigClient::UpdateConfig(const Uri& uri, int32_t version, const std::shared_ptr<QevNodeContainer>& node) {
    detail::raiseInjectedFailure("UpdateConfig");
    detail::StepScope step("UpdateConfig", uri);
    auto id = QevConfigStore::nodeDocument(uri);
    environmentStore().replace(id, version, nodeText(node, "UpdateConfig"));
}

void QevConfigClient::DeleteConfig(const Uri& uri, int32_t version) {
    detail::raiseInjectedFailure("DeleteConfig");
    detail::StepScope step("DeleteConfig", uri);
    environmentStore().remove(QevConfigStore::nodeDocument(uri), version);
}

// Passes on the store's answer, so the caller learns whether the removal took place, where
// DeleteConfig returns nothing.
bool QevConfigClient::DeleteConfigOwnedBy(const Uri& uri, const std::string& owner) {
    detail::raiseInjectedFailure("DeleteConfigOwnedBy");
    detail::StepScope step("DeleteConfigOwnedBy", uri);
    return environmentStore().removeOwnedBy(QevConfigStore::nodeDocument(uri), owner);
}

// Lists only nodes of the data point class, and opens no step scope. The uri itself is taken out
// because the store's listing may include it when it is such a node.
std::vector<QevConfigClient::Uri> QevConfigClient::GetChildren(const Uri& uri) {
    detail::raiseInjectedFailure("GetChildren");
    auto children = environmentStore().nodesOfClass(uri, QevConfigStore::DATA_POINT_CLASS);
    // Below, not at, the prefix.
    children.erase(std::remove(children.begin(), children.end(), uri), children.end());
    return children;
}

// No metadata operation opens a step scope, since a scope is tied to a node's uri.
std::shared_ptr<QevDataPointMetadataBase> QevConfigClient::RetrieveMetadata(const std::string& storage,
                                                                           const std::string& instance_name,
                                                                           int32_t version) {
    detail::raiseInjectedFailure("RetrieveMetadata");
    auto id = QevConfigStore::metadataDocument(storage, instance_name);
    int32_t version_read = 0;
    auto metadata = serialization::metadataFromJson(environmentStore().read(id, version, &version_read));
    // Sets the version the store reports having read, whatever number the document text holds.
    metadata->setInstanceVersion(version_read);
    return metadata;
}

// The document is found by the instance name inside the object, so the null check has to come
// before the id is built.
void QevConfigClient::SaveMetadata(const std::string& storage, const std::shared_ptr<QevDataPointMetadataBase>& metadata) {
    detail::raiseInjectedFailure("SaveMetadata");
    const auto& definition = required(metadata, "SaveMetadata");
    auto id = QevConfigStore::metadataDocument(storage, definition.getInstanceName());
    environmentStore().create(id, metadataText(definition));
}

// Changing the object's instance name before this call addresses another document instead of
// renaming the first. The version argument selects what is replaced; the object's own version
// number is overwritten in the stored text.
void QevConfigClient::UpdateMetadata(const std::string& storage, int32_t version,
                                     const std::shared_ptr<QevDataPointMetadataBase>& metadata) {
    detail::raiseInjectedFailure("UpdateMetadata");
    const auto& definition = required(metadata, "UpdateMetadata");
    auto id = QevConfigStore::metadataDocument(storage, definition.getInstanceName());
    environmentStore().replace(id, version, metadataText(definition));
}

}  // namespace zorv::config
