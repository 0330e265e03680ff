#pragma once
// Names in the store: a node path or an instance name as one file name, a version as a file name,
// a class name as a folder name; and back.
//
// A node path "/a/b" is named "a___b". So that every name decodes to exactly one path, a segment
// must not be empty, "." or "..", must not hold "___" and must not end in "_" (then the first
// three underscores of every run of three or more are the separator). An instance name is any
// text without "/" and NUL other than "", "." and "..". Names keep the length the earlier layout
// allowed (room for "___" and any version within NAME_MAX), so that every store can be upgraded.
// Names that break a rule raise QevConfigException saying why.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::config::detail {

constexpr const char* NAME_SEPARATOR = "___";

// Raises QevConfigException "Invalid " + described + ": " + reason.
[[noreturn]] void refuseInput(const std::string& described, const std::string& reason);

// "/a/b" -> "a___b". `described` names the caller's input in the error text.
std::string nodeNameOfPath(const std::string& path, const std::string& described);
// The longest node path of `depth` segments (its "/" counted) whose name nodeNameOfPath accepts:
// each "/" after the first becomes "___" in the name. 0 when none fits.
std::size_t longestNodePath(std::size_t depth);
// "a___b" -> "/a/b", for any text (use isNodeName to know whether it names a node).
std::string pathOfNodeName(const std::string& name);
// Appends the path of `name` to `path` when nodeNameOfPath gives this name for some path; else
// leaves `path` as it was and returns false. For listings: no text is made for a name refused.
bool appendPathOfNodeName(std::string_view name, std::string& path);
// Whether nodeNameOfPath gives this name for some path.
bool isNodeName(std::string_view name);
void checkInstanceName(const std::string& name, const std::string& described);
// Whether checkInstanceName accepts the name.
bool isInstanceName(const std::string& name);

// Whether the node named `name` is the node `prefix` or lies below it (an empty prefix: the root).
bool isAtOrBelow(std::string_view name, std::string_view prefix);

// A version's file name: its decimal text, "1" and up.
std::string versionFileName(int32_t version);
// The version a file name gives; nothing for any other text (signs, leading zeros, beyond int32_t).
std::optional<int32_t> parseVersionFileName(std::string_view file_name);

// The folder name of a class: the name with every byte but [A-Za-z0-9_] written as %XX, so that
// any class text is one safe file name ("" is refused); and back (nothing for any other text).
std::string classFolderName(const std::string& class_name);
std::optional<std::string> classOfFolderName(const std::string& folder_name);

// The empty file in a document's folder that names its owner: "owner." + the owner written as a
// class folder name is (so that any text is one file name; a text too long for one is refused,
// "" too); and back (nothing for any other name).
std::string ownerFileName(const std::string& owner);
std::optional<std::string> ownerOfFileName(std::string_view file_name);

// The earlier layout's document file names, "<name>___<version>": the name and version of one,
// nothing for any other file name.
struct VersionedName {
    std::string name;
    int32_t version;
};
std::optional<VersionedName> parseVersionedName(const std::string& file_name);

}  // namespace zorv::config::detail
