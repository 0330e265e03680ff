/*
 * Turns node paths, instance names, versions, class names and owners into single file names and
 * reads them back. Encoders raise through refuseInput, while most decoders return nothing or false
 * for text that no encoder would write, so a listing can skip foreign files. Node names share
 * segmentProblem in both directions, which keeps path and name in one-to-one relation; class and
 * owner names share encodeName and decodeName. The functions keep no state between calls.
 */
#include "DocumentNames.h"

#include <climits>
#include <limits>

#include "config/QevConfigExceptions.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config::detail {
namespace {

// Must equal the length of NAME_SEPARATOR, because the splitting loops skip this many bytes after
// each match.
constexpr std::size_t SEPARATOR_LENGTH = 3;
// Digits of the largest version, so a name that fits stays valid for every version.
constexpr std::size_t MAX_VERSION_DIGITS = std::numeric_limits<int32_t>::digits10 + 1;

// The longest document name: room for the separator and any version within NAME_MAX.
constexpr std::size_t MAX_NAME_LENGTH = NAME_MAX - SEPARATOR_LENGTH - MAX_VERSION_DIGITS;

// Applies to node and instance names alike. With a NAME_MAX of 255 the limit is 255 - 3 - 10 = 242
// bytes, counted after "/" has become "___".
void checkLength(const std::string& name, const std::string& described) {
    if (name.size() > MAX_NAME_LENGTH)
        refuseInput(described, "its document name of " + std::to_string(name.size()) + " bytes is too long for the file system (" +
                              std::to_string(MAX_NAME_LENGTH) + " at most)");
}

// Why a node path segment is refused; nullptr when it is accepted.
const char* segmentProblem(std::string_view segment) {
    // Has to come first: back() below is undefined on an empty segment.
    if (segment.empty()) return "empty path segment";
    if (segment == ".") return "path segment \".\"";
    if (segment == "..") return "path segment \"..\"";
    if (segment.find(NAME_SEPARATOR) != std::string_view::npos) return "path segment holds \"___\"";
    // Segments "a_" and "b" would join to "a____b", which splits at the first three underscores
    // and reads back as "/a/_b".
    if (segment.back() == '_') return "path segment ends in \"_\"";
    if (segment.find('\0') != std::string_view::npos) return "path segment holds a NUL byte";
    // Cannot happen for segments nodeNameOfPath cuts at "/"; it matters for names that
    // appendPathOfNodeName gets.
    if (segment.find('/') != std::string_view::npos) return "path segment holds \"/\"";
    return nullptr;
}

}  // namespace

// Never returns, so callers go on after a failed check without a return of their own.
void refuseInput(const std::string& described, const std::string& reason) {
    throw QEV_CREATE_EXCEPTION(QevConfigException, "Invalid " + described + ": " + reason);
}

// Checks each segment before joining it and the length once at the end. The path "/" alone and a
// trailing "/" both leave an empty last segment and are refused.
std::string nodeNameOfPath(const std::string& path, const std::string& described) {
    if (path.empty() || path.front() != '/') refuseInput(described, "the path must start with \"/\"");
    std::string name;
    std::size_t start = 1;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (const char* problem = segmentProblem(segment)) refuseInput(described, problem);
        // No separator before the first segment; an accepted segment is never empty, so an empty
        // name means this is the first.
        if (!name.empty()) name += NAME_SEPARATOR;
        name += segment;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    checkLength(name, described);
    return name;
}

// Depth 1 gives 243 when the name limit is 242: one "/" and 242 bytes. Depth 2 gives 242 + 2 - 3 =
// 241: two "/" and 239 bytes, whose name is again 239 + 3 = 242.
std::size_t longestNodePath(std::size_t depth) {
    if (depth == 0) return 0;
    // The name of a path of length L: its L - depth segment bytes and depth - 1 separators. The
    // shortest path of that depth has segments of one byte.
    const std::size_t room = MAX_NAME_LENGTH + depth;
    const std::size_t separators = (depth - 1) * SEPARATOR_LENGTH;
    // The test adds on the right instead of subtracting first, since the unsigned difference would
    // wrap for a large depth. 2 * depth is the shortest path: a "/" and one byte per segment.
    return room >= separators + 2 * depth ? room - separators : 0;
}

// Splits without checking, so an empty name gives "/" and six underscores in a row give an empty
// segment.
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

// Writes straight into the caller's string and cuts it back to its first length on refusal, so one
// buffer can serve many names. The length is tested before any splitting.
bool appendPathOfNodeName(std::string_view name, std::string& path) {
    if (name.size() > MAX_NAME_LENGTH) return false;
    const std::size_t length = path.size();
    for (std::size_t start = 0;;) {
        std::size_t end = name.find(NAME_SEPARATOR, start);
        std::string_view segment = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segmentProblem(segment)) {
            path.resize(length);
            return false;
        }
        path += '/';
        path += segment;
        if (end == std::string_view::npos) return true;
        start = end + SEPARATOR_LENGTH;
    }
}

// Runs the full decoding and drops the path, so both functions agree on what a node name is.
bool isNodeName(std::string_view name) {
    std::string path;
    return appendPathOfNodeName(name, path);
}

// Unlike a node segment, an instance name may hold "___" or end in "_", because it is never split
// into segments.
void checkInstanceName(const std::string& name, const std::string& described) {
    if (name.empty()) refuseInput(described, "empty name");
    if (name == "." || name == "..") refuseInput(described, "name \"" + name + "\"");
    if (name.find('/') != std::string::npos) refuseInput(described, "the name holds \"/\"");
    if (name.find('\0') != std::string::npos) refuseInput(described, "the name holds a NUL byte");
    checkLength(name, described);
}

bool isInstanceName(const std::string& name) {
    try {
        checkInstanceName(name, "instance name");
        return true;
    } catch (const QevConfigException&) {
        return false;
    }
}

// "a___b" lies below "a", but "ab" does not. The size test comes first so that compare never
// starts past the end of the name, and it demands at least one byte after the separator.
bool isAtOrBelow(std::string_view name, std::string_view prefix) {
    if (prefix.empty() || name == prefix) return true;
    // Segments never end in "_", so a separator right after the prefix ends its last segment.
    return name.size() > prefix.size() + SEPARATOR_LENGTH && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(prefix.size(), SEPARATOR_LENGTH, NAME_SEPARATOR) == 0;
}

std::string versionFileName(int32_t version) { return std::to_string(version); }

std::optional<int32_t> parseVersionFileName(std::string_view file_name) {
    // Exactly the texts versionFileName writes: no sign, no leading zero, within int32_t.
    if (file_name.empty() || file_name.size() > MAX_VERSION_DIGITS || file_name.front() == '0') return std::nullopt;
    // Ten digits at most get here, so the sum stays below 10^10 and cannot overflow 64 bits; the
    // int32_t limit is tested afterwards.
    int64_t version = 0;
    for (char c : file_name) {
        if (c < '0' || c > '9') return std::nullopt;
        version = version * 10 + (c - '0');
    }
    if (version > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(version);
}

namespace {

constexpr std::string_view OWNER_PREFIX = "owner.";

// Any text as one file name: every byte but [A-Za-z0-9_] as %XX; refused when too long (with
// `room` bytes to spare) or empty.
std::string encodeName(const std::string& text, const std::string& described, std::size_t room) {
    // Example: "a b" becomes "a%20b". A byte can grow to three, so the length is checked on the
    // encoded name. The loop takes unsigned char because a negative char would index outside HEX.
    static const char HEX[] = "0123456789ABCDEF";
    if (text.empty()) refuseInput(described, "empty");
    std::string name;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += HEX[c >> 4];
            name += HEX[c & 0xF];
        }
    }
    if (name.size() + room > NAME_MAX) refuseInput(described + " \"" + text + "\"", "too long for a file name");
    return name;
}

// The text encodeName gave `name`; nothing for any other name.
std::optional<std::string> decodeName(std::string_view name) {
    // Accepts capital hex digits only, as encodeName writes them.
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string text;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            text += name[i];
            continue;
        }
        // Both digits must exist: "%4" ends too early and is refused, while in "%41" the last
        // digit is at i + 2.
        if (i + 2 >= name.size()) return std::nullopt;
        int high = hexValue(name[i + 1]), low = hexValue(name[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        text += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Only the texts encodeName writes.
    if (text.empty() || encodeName(text, "name", 0) != name) return std::nullopt;
    // The round trip above has refused spellings such as "%41", since "A" is written plainly;
    // hence no two file names decode to the same text.
    return text;
}

}  // namespace

std::string classFolderName(const std::string& class_name) { return encodeName(class_name, "class name", 0); }

std::optional<std::string> classOfFolderName(const std::string& folder_name) { return decodeName(folder_name); }

// Reserves the prefix's six bytes, so that prefix and encoded owner together stay within NAME_MAX.
std::string ownerFileName(const std::string& owner) {
    return std::string(OWNER_PREFIX) + encodeName(owner, "owner", OWNER_PREFIX.size());
}

// A name shorter than the prefix just compares unequal, and the bare prefix leaves an empty text
// that decodeName refuses.
std::optional<std::string> ownerOfFileName(std::string_view file_name) {
    if (file_name.substr(0, OWNER_PREFIX.size()) != OWNER_PREFIX) return std::nullopt;
    return decodeName(file_name.substr(OWNER_PREFIX.size()));
}

// Searches from the end because the name itself may hold separators: "a___b___3" gives "a___b" and
// 3. For "a____3" the last match starts at the second underscore, giving "a_" and 3.
std::optional<VersionedName> parseVersionedName(const std::string& file_name) {
    std::size_t separator = file_name.rfind(NAME_SEPARATOR);
    if (separator == std::string::npos || separator == 0) return std::nullopt;
    auto version = parseVersionFileName(file_name.substr(separator + SEPARATOR_LENGTH));
    if (!version) return std::nullopt;
    return VersionedName{file_name.substr(0, separator), *version};
}

}  // namespace zorv::config::detail
