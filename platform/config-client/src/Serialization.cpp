/*
 * Turns nodes and metadata into property trees and JSON text, and back. A JSON node is a document
 * of class name plus node tree; the class name selects the factory product, which then loads the
 * tree itself. Text is checked in both JSON directions: nesting depth before parsing, UTF-8
 * validity before writing. Errors of the property tree library are turned into configuration
 * errors on the way, and display output works on a masked copy of the tree.
 */
#include "config/Serialization.h"

// json_parser includes boost/bind.hpp, which otherwise prints a deprecation note on every build.
#ifndef BOOST_BIND_GLOBAL_PLACEHOLDERS
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#endif
#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "config/QevConfigExceptions.h"
#include "config/QevDataPointMetadataBase.h"
#include "config/QevDataPointMetadataFactory.h"
#include "config/QevNodeContainer.h"
#include "config/QevNodeFactory.h"
#include "config/ValueCodec.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config::serialization {
namespace {

using boost::property_tree::ptree;

constexpr const char* SECRET_MASK = "****";

// The JSON reader and the tree's own destructor recurse once per level: a document nested deeper
// than this would overflow the stack of every reader, so it is refused before it is parsed.
constexpr std::size_t MAX_JSON_DEPTH = 512;

// Scans brackets outside strings; the parser itself reports any other malformation.
void requireBoundedDepth(const std::string& text) {
    std::size_t depth = 0, line = 1;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (c == '\n') ++line;
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // Depth 512 passes and the 513th open bracket throws; the check comes before the
            // parser has recursed at all.
            if (++depth > MAX_JSON_DEPTH)
                throw QEV_CREATE_EXCEPTION(QevConfigException, "Malformed JSON: nested deeper than " +
                                                                   std::to_string(MAX_JSON_DEPTH) + " levels at line " +
                                                                   std::to_string(line));
        } else if ((c == '}' || c == ']') && depth > 0) {
            // A stray closing bracket at depth 0 is skipped, since going below zero would wrap the
            // unsigned counter.
            --depth;
        }
    }
}

// Runs `f`, turning the property tree's errors into configuration errors for the store.
template <class F>
auto translatingTreeErrors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const boost::property_tree::ptree_error& e) {
        throw QEV_CREATE_EXCEPTION(QevConfigException, std::string("Malformed configuration tree: ") + e.what());
    }
}

bool isValidUtf8(const std::string& text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = byte(i);
        std::size_t count;
        unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
        if (lead < 0x80) {
            count = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            count = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            count = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            count = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
        } else {
            // Reached for stray continuation bytes 80 to BF, for C0 and C1, which could begin only
            // overlong forms, and for F5 and above.
            return false;
        }
        // i is inside the text, so the subtraction cannot wrap. For E2 82 at the end of a text,
        // one byte is left and two are needed, so it is rejected.
        if (text.size() - i - 1 < count) return false;
        for (std::size_t k = 1; k <= count; ++k) {
            unsigned char next = byte(i + k);
            // The narrowed range applies to the first continuation byte alone: E0 80 80 fails at k
            // = 1 because 80 is below A0.
            unsigned char min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
            if (next < min || next > max) return false;
        }
        i += count + 1;
    }
    return true;
}

// Names the offending key path only: the text itself may be a secret.
void requireUtf8(const ptree& tree, const std::string& path) {
    if (!isValidUtf8(tree.data()))
        throw QEV_CREATE_EXCEPTION(QevConfigException, "Text is not valid UTF-8 and cannot be written as JSON at: " + path);
    for (const auto& [key, child] : tree) {
        // Grows from the empty root, so bad text in a node's name is reported at /node/name.
        std::string child_path = path + "/" + key;
        if (!isValidUtf8(key)) throw QEV_CREATE_EXCEPTION(QevConfigException, "Key is not valid UTF-8 under: " + path);
        requireUtf8(child, child_path);
    }
}

ptree nodeDocument(const QevNodeContainer& node) {
    SerializedNode serialized = serializeNode(node);
    ptree document;
    document.push_back(ptree::value_type("className", ptree(serialized.class_name)));
    document.push_back(ptree::value_type("node", std::move(serialized.tree)));
    return document;
}

}  // namespace

SerializedNode serializeNode(const QevNodeContainer& node) { return {node.getClassName(), node.get_property_tree()}; }

std::shared_ptr<QevNodeContainer> deserializeNode(const std::string& class_name, const ptree& tree) {
    auto node = QevNodeFactory::createNode(class_name);
    translatingTreeErrors([&] { node->from_ptree(tree); });
    return node;
}

ptree serializeMetadata(const QevDataPointMetadataBase& metadata) { return metadata.get_property_tree(); }

std::shared_ptr<QevDataPointMetadataBase> deserializeMetadata(const ptree& tree) {
    return translatingTreeErrors([&] {
        // className and typeName must be present, for the object cannot be chosen without them; a
        // missing instanceName becomes empty.
        auto metadata = QevDataPointMetadataFactory::getNewMetadataInstance(
            tree.get<std::string>("instanceName", ""), tree.get<std::string>("className"), tree.get<std::string>("typeName"));
        metadata->from_ptree(tree);
        return metadata;
    });
}

std::string toJson(const ptree& tree) {
    requireUtf8(tree, "");
    std::ostringstream out;
    // write_json also refuses a tree node holding both text and children, which arrives here as a
    // tree error. Values come out as quoted strings, numbers included.
    translatingTreeErrors([&] { boost::property_tree::write_json(out, tree, true); });
    return out.str();
}

ptree fromJson(const std::string& text) {
    requireBoundedDepth(text);
    std::istringstream in(text);
    ptree tree;
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        throw QEV_CREATE_EXCEPTION(QevConfigException, "Malformed JSON: " + e.message() + " at line " + std::to_string(e.line()));
    }
    return tree;
}

std::string nodeToJson(const QevNodeContainer& node) { return toJson(nodeDocument(node)); }

std::shared_ptr<QevNodeContainer> nodeFromJson(const std::string& text) {
    ptree document = fromJson(text);
    auto [class_name, tree] = translatingTreeErrors(
        [&] { return std::make_pair(document.get<std::string>("className"), document.get_child("node")); });
    return deserializeNode(class_name, tree);
}

std::string metadataToJson(const QevDataPointMetadataBase& metadata) { return toJson(serializeMetadata(metadata)); }

std::shared_ptr<QevDataPointMetadataBase> metadataFromJson(const std::string& text) {
    return deserializeMetadata(fromJson(text));
}

void setInstanceVersion(ptree& metadata_tree, int32_t version) {
    // Replaces an existing child; push_back would add a second one that lookups by key pass over.
    metadata_tree.put_child("instanceVersion", ptree(codec::formatScalar(version)));
}

bool isSecretKey(const std::string& key) {
    // Names compare exactly, case included; maskSecrets hides an entry's value only if its key is
    // listed here.
    return key == "largeStorageAccessKey" || key == "largeStorageSecretKey" || key == "redisPassword" ||
           key == "redisPasswordExternal";
}

void maskSecrets(ptree& document) {
    for (auto& [key, child] : document) {
        if (key == "entries") {
            for (auto& [entry_key, entry] : child) {
                if (!isSecretKey(entry_key)) continue;
                // Assigning a whole new tree drops the children of the value too, so a structured
                // value leaves nothing behind.
                if (auto value = entry.get_child_optional("value")) *value = ptree(SECRET_MASK);
            }
        }
        // Recurses into entries as well, because an entry's metadata holds attributes that are a
        // node with entries of their own.
        maskSecrets(child);
    }
}

std::string nodeToDisplayJson(const QevNodeContainer& node) {
    ptree document = nodeDocument(node);
    maskSecrets(document);
    return toJson(document);
}

}  // namespace zorv::config::serialization
