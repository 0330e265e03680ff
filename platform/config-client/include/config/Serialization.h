#pragma once
// The serialisable form of configuration nodes and metadata instances, for the store.
//
// Node: its class name (QevNodeContainer::getClassName) plus its tree (QevNodeContainer tree form:
// every key's value and the full tree of the metadata attached to each entry). deserializeNode
// makes a fresh node of the class through QevNodeFactory and fills it with from_ptree.
// Metadata: its tree alone (QevDataPointMetadataBase and MdBase tree forms); it names the instance,
// the class and the type text, so deserializeMetadata rebuilds it through
// QevDataPointMetadataFactory::getNewMetadataInstance(instance name, class name, type text) and
// from_ptree: default, limits (while checked), allowed values, checked flag, maximum size, units
// and every attribute with its value type and metadata come back.
// JSON: boost::property_tree::json_parser; every value is a JSON string, lists are JSON arrays.
// Texts must be valid UTF-8 to pass through JSON (toJson refuses others); byte data belongs in
// BINARY values, whose elements are decimal numbers.
// Every failure to rebuild (unknown class, malformed tree, malformed JSON, a value its metadata
// rejects) raises QevConfigException (or one derived from it).
//
// Threading: stateless; callers own the nodes and metadata they pass.

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "config/ConfigExport.h"

namespace zorv::config {
class QevNodeContainer;
class QevDataPointMetadataBase;
}  // namespace zorv::config

namespace zorv::config::serialization {

struct SerializedNode {
    std::string class_name;
    boost::property_tree::ptree tree;
};

QEV_CONFIG_VISIBLE SerializedNode serializeNode(const QevNodeContainer& node);
QEV_CONFIG_VISIBLE std::shared_ptr<QevNodeContainer> deserializeNode(const std::string& class_name,
                                                                     const boost::property_tree::ptree& tree);

QEV_CONFIG_VISIBLE boost::property_tree::ptree serializeMetadata(const QevDataPointMetadataBase& metadata);
QEV_CONFIG_VISIBLE std::shared_ptr<QevDataPointMetadataBase> deserializeMetadata(const boost::property_tree::ptree& tree);

// JSON text of a tree (indented) and back.
QEV_CONFIG_VISIBLE std::string toJson(const boost::property_tree::ptree& tree);
QEV_CONFIG_VISIBLE boost::property_tree::ptree fromJson(const std::string& text);

// Whole documents: a node as {"className": ..., "node": <tree>}, a metadata instance as its tree.
QEV_CONFIG_VISIBLE std::string nodeToJson(const QevNodeContainer& node);
QEV_CONFIG_VISIBLE std::shared_ptr<QevNodeContainer> nodeFromJson(const std::string& text);
QEV_CONFIG_VISIBLE std::string metadataToJson(const QevDataPointMetadataBase& metadata);
QEV_CONFIG_VISIBLE std::shared_ptr<QevDataPointMetadataBase> metadataFromJson(const std::string& text);

// Sets the "instanceVersion" of a metadata tree: the store stamps the version it keeps it as.
QEV_CONFIG_VISIBLE void setInstanceVersion(boost::property_tree::ptree& metadata_tree, int32_t version);

// Keys whose values are secrets ("largeStorageAccessKey", "largeStorageSecretKey", "redisPassword",
// "redisPasswordExternal"): never logged or echoed.
QEV_CONFIG_VISIBLE bool isSecretKey(const std::string& key);
// Replaces the value of every secret entry of a node or metadata document (at any depth, so
// attribute nodes too) by "****". Works on the tree alone: no class needs to be registered.
QEV_CONFIG_VISIBLE void maskSecrets(boost::property_tree::ptree& document);
// The node document for logs and consoles: nodeToJson with every secret value masked.
QEV_CONFIG_VISIBLE std::string nodeToDisplayJson(const QevNodeContainer& node);

}  // namespace zorv::config::serialization
