#pragma once
// Names of the store's documents: a node path or an instance name as one file name, and back.
//
// A node path "/a/b" is named "a___b"; a file holds one version: "a___b___1". So that every name
// decodes to exactly one path, a segment must not be empty, "." or "..", must not hold "___" and
// must not end in "_" (then the first three underscores of every run of three or more are the
// separator). An instance name is any text without "/" and NUL other than "", "." and "..".
// Names that break a rule, and names too long for a file name once versioned (NAME_MAX), raise
// QevConfigException saying why.

#include <cstdint>
#include <optional>
#include <string>

namespace zorv::config::detail {

constexpr const char* NAME_SEPARATOR = "___";

// Raises QevConfigException "Invalid " + described + ": " + reason.
[[noreturn]] void refuseInput(const std::string& described, const std::string& reason);

// "/a/b" -> "a___b". `described` names the caller's input in the error text.
std::string nodeNameOfPath(const std::string& path, const std::string& described);
// "a___b" -> "/a/b", for any text (use isNodeName to know whether it names a node).
std::string pathOfNodeName(const std::string& name);
// Whether nodeNameOfPath gives this name for some path.
bool isNodeName(const std::string& name);
void checkInstanceName(const std::string& name, const std::string& described);

// Whether the node named `name` is the node `prefix` or lies below it (an empty prefix: the root).
bool isAtOrBelow(const std::string& name, const std::string& prefix);

// "<name>___<version>".
std::string versionedName(const std::string& name, int32_t version);
// The name and version of a file named by versionedName; nothing for any other file name.
struct VersionedName {
    std::string name;
    int32_t version;
};
std::optional<VersionedName> parseVersionedName(const std::string& file_name);

}  // namespace zorv::config::detail
