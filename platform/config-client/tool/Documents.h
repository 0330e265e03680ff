#pragma once
// The JSON documents the tool moves between files and the store. The tool works on the text and
// its tree alone, never on node or metadata objects, so it handles every class without having any
// registered. Failures raise std::runtime_error naming the file.

#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <string>

namespace zorv::config::tool {

boost::property_tree::ptree readJsonFile(const std::filesystem::path& file);

// The stored text of a node document: exactly "className" (a non-empty text) and "node" (the tree).
std::string nodeDocumentText(const boost::property_tree::ptree& document, const std::filesystem::path& file);

// The instance name of a metadata document; it must name its instance, class and type.
std::string metadataInstanceName(const boost::property_tree::ptree& document, const std::filesystem::path& file);

// A stored document for the console: every secret value masked.
std::string displayText(const std::string& stored);

// Writes the whole text to a file readable by its owner only (exports may hold secrets).
void writePrivateFile(const std::filesystem::path& file, const std::string& text);

}  // namespace zorv::config::tool
