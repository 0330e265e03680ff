/*
 * Keeps data points under string keys in an ordered map and converts the whole node to and from a
 * property tree. Writing puts each entry's metadata beside its value tree, because reading first
 * needs the metadata to create the right kind of entry and then lets that entry load itself.
 * Lookups return shared pointers to the stored entries, so a change made through the non-const one
 * is seen by the node.
 */
#include "config/QevNodeContainer.h"

#include <limits>

#include "config/QevDataPointMetadataBase.h"
#include "config/Serialization.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config {

using boost::property_tree::ptree;

QevNodeContainer::QevNodeContainer() = default;
QevNodeContainer::~QevNodeContainer() = default;

std::string QevNodeContainer::getClassName() const { return "QevNodeContainer"; }

ptree QevNodeContainer::get_property_tree() const {
    ptree entries;
    for (const auto& [key, entry] : data_points_) {
        ptree entry_tree = entry->toPtree(std::numeric_limits<std::size_t>::max());
        entry_tree.push_back(ptree::value_type("metadata", serialization::serializeMetadata(*entry->getMetadata())));
        entries.push_back(ptree::value_type(key, std::move(entry_tree)));
    }
    ptree tree;
    tree.push_back(ptree::value_type("name", ptree(name_)));
    tree.push_back(ptree::value_type("entries", std::move(entries)));
    return tree;
}

void QevNodeContainer::from_ptree(const ptree& tree) {
    // Built aside and swapped in, so a tree that fails leaves the node as it was.
    std::map<std::string, std::shared_ptr<QevDataPointBase>> entries;
    if (auto entry_trees = tree.get_child_optional("entries")) {
        for (const auto& [key, entry_tree] : *entry_trees) {
            // A missing "metadata" child throws ptree_bad_path here, which abandons the load
            // before any member has changed.
            auto entry = QevDataPointBase::createFor(serialization::deserializeMetadata(entry_tree.get_child("metadata")));
            entry->fromPtree(entry_tree);
            // A tree may repeat a key; the last occurrence replaces the earlier ones.
            entries[key] = std::move(entry);
        }
    }
    // Fetched after the entries have all loaded; once the name is set, the remaining swap cannot
    // fail.
    name_ = tree.get<std::string>("name", "");
    data_points_.swap(entries);
}

std::shared_ptr<const QevDataPointBase> QevNodeContainer::getDataPointBase(const std::string& key) const {
    auto it = data_points_.find(key);
    if (it == data_points_.end()) throw QEV_CREATE_EXCEPTION(QevPathNotFound, "Key not found: " + key);
    return it->second;
}

std::shared_ptr<QevDataPointBase> QevNodeContainer::getDataPointBase(const std::string& key) {
    auto it = data_points_.find(key);
    if (it == data_points_.end()) throw QEV_CREATE_EXCEPTION(QevPathNotFound, "Key not found: " + key);
    return it->second;
}

// The reader is consulted only when the key is absent, so an existing entry is returned even if
// its metadata differs from the name given.
std::shared_ptr<QevDataPointBase> QevNodeContainer::getDataPointBase(const std::string& key,
                                                                     const std::string& metadata_name,
                                                                     const QevDataProviderReader& reader) {
    auto it = data_points_.find(key);
    if (it != data_points_.end()) return it->second;
    return getDataPointBase(key, QevDataPointMetadataFactory::getMetadataInstance(metadata_name, reader));
}

std::shared_ptr<QevDataPointBase> QevNodeContainer::getDataPointBase(
    const std::string& key, const std::shared_ptr<QevDataPointMetadataBase>& metadata) {
    auto it = data_points_.find(key);
    if (it != data_points_.end()) return it->second;
    auto entry = QevDataPointBase::createFor(metadata);
    // Stored after creation succeeds; assigning straight into operator[] could leave a null entry
    // behind if createFor threw.
    data_points_[key] = entry;
    return entry;
}

void QevNodeContainer::setDataPointBase(const std::string& key, std::shared_ptr<QevDataPointBase> entry) {
    // get_property_tree dereferences both the entry and its metadata, so neither may be null in
    // the map.
    if (!entry || !entry->getMetadata())
        throw QEV_CREATE_EXCEPTION(QevConfigException, "A configuration entry needs a metadata: " + key);
    data_points_[key] = std::move(entry);
}

bool QevNodeContainer::removeDataPoint(const std::string& key) { return data_points_.erase(key) > 0; }

std::vector<std::string> QevNodeContainer::getKeys() const {
    std::vector<std::string> keys;
    keys.reserve(data_points_.size());
    for (const auto& entry : data_points_) keys.push_back(entry.first);
    return keys;
}

}  // namespace zorv::config
