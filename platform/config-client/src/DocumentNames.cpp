#include "DocumentNames.h"

#include <climits>
#include <limits>

#include "config/QevConfigExceptions.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config::detail {
namespace {

constexpr std::size_t SEPARATOR_LENGTH = 3;
// Digits of the largest version, so a name that fits stays valid for every version.
constexpr std::size_t MAX_VERSION_DIGITS = std::numeric_limits<int32_t>::digits10 + 1;

void checkLength(const std::string& name, const std::string& described) {
    std::size_t longest = name.size() + SEPARATOR_LENGTH + MAX_VERSION_DIGITS;
    if (longest > NAME_MAX)
        refuseInput(described, "its document name of " + std::to_string(name.size()) + " bytes is too long for the file system (" +
                              std::to_string(NAME_MAX - SEPARATOR_LENGTH - MAX_VERSION_DIGITS) + " at most)");
}

void checkSegment(const std::string& segment, const std::string& described) {
    if (segment.empty()) refuseInput(described, "empty path segment");
    if (segment == "." || segment == "..") refuseInput(described, "path segment \"" + segment + "\"");
    if (segment.find(NAME_SEPARATOR) != std::string::npos) refuseInput(described, "path segment holds \"___\"");
    if (segment.back() == '_') refuseInput(described, "path segment ends in \"_\"");
    if (segment.find('\0') != std::string::npos) refuseInput(described, "path segment holds a NUL byte");
}

}  // namespace

void refuseInput(const std::string& described, const std::string& reason) {
    throw QEV_CREATE_EXCEPTION(QevConfigException, "Invalid " + described + ": " + reason);
}

std::string nodeNameOfPath(const std::string& path, const std::string& described) {
    if (path.empty() || path.front() != '/') refuseInput(described, "the path must start with \"/\"");
    std::string name;
    std::size_t start = 1;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        checkSegment(segment, described);
        if (!name.empty()) name += NAME_SEPARATOR;
        name += segment;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    checkLength(name, described);
    return name;
}

std::string pathOfNodeName(const std::string& name) {
    std::string path;
    std::size_t start = 0;
    while (true) {
        std::size_t end = name.find(NAME_SEPARATOR, start);
        path += '/';
        path += name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) break;
        start = end + SEPARATOR_LENGTH;
    }
    return path;
}

bool isNodeName(const std::string& name) {
    try {
        return nodeNameOfPath(pathOfNodeName(name), "node name") == name;
    } catch (const QevConfigException&) {
        return false;
    }
}

void checkInstanceName(const std::string& name, const std::string& described) {
    if (name.empty()) refuseInput(described, "empty name");
    if (name == "." || name == "..") refuseInput(described, "name \"" + name + "\"");
    if (name.find('/') != std::string::npos) refuseInput(described, "the name holds \"/\"");
    if (name.find('\0') != std::string::npos) refuseInput(described, "the name holds a NUL byte");
    checkLength(name, described);
}

bool isAtOrBelow(const std::string& name, const std::string& prefix) {
    if (prefix.empty() || name == prefix) return true;
    // Segments never end in "_", so a separator right after the prefix ends its last segment.
    return name.size() > prefix.size() + SEPARATOR_LENGTH && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(prefix.size(), SEPARATOR_LENGTH, NAME_SEPARATOR) == 0;
}

std::string versionedName(const std::string& name, int32_t version) {
    return name + NAME_SEPARATOR + std::to_string(version);
}

std::optional<VersionedName> parseVersionedName(const std::string& file_name) {
    std::size_t separator = file_name.rfind(NAME_SEPARATOR);
    if (separator == std::string::npos || separator == 0) return std::nullopt;
    std::string digits = file_name.substr(separator + SEPARATOR_LENGTH);
    // Exactly the texts versionedName writes: no sign, no leading zero, within int32_t.
    if (digits.empty() || digits.size() > MAX_VERSION_DIGITS || digits.front() == '0') return std::nullopt;
    int64_t version = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        version = version * 10 + (c - '0');
    }
    if (version > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return VersionedName{file_name.substr(0, separator), static_cast<int32_t>(version)};
}

}  // namespace zorv::config::detail
