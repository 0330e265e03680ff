/*
 * Gathers the static helpers that build, check and take apart the texts the library works with:
 * time stamps, general messages, location keys, data point URIs and server-info entries. Nothing
 * is kept between calls; the configured data points path is read from QevVimoGlobal when needed.
 * The parsing functions share one splitter that keeps empty parts, so counting the parts is enough
 * to tell a well-formed text from a broken one. Data point URIs pass through MakeVimoUri, which
 * applies the rules one by one and hands back a lower-case URI. Broken input is mostly reported as
 * a QevVimoException or its invalid-URI counterpart.
 */
#include "qevVimoUtil.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include "qevVimoExceptions.h"
#include "qevVimoGlobal.h"
#include "qevVimoValueTypes.h"

namespace zorv::vimo {
namespace {

// The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there, below 0x20, and
// would count as a control character.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Splits at every separator, keeping empty parts ("a::b" gives a, "", b).
std::vector<std::string> SplitKeepEmpty(std::string_view text, char separator) {
    // The result is never empty: n separators give n + 1 parts, and an empty text gives one empty
    // part. The callers' exact size checks rely on this.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, found - start));
        // After a trailing separator start equals the size of the text, which substr still
        // accepts: "a:" ends with start 2 and adds a last empty part.
        start = found + 1;
    }
}

// Port and type of a server-info entry, shared by both parsers; failures name the parser.
struct PortAndType {
    uint16_t port;
    QevVimoDbClientType type;
};

// The type is matched without regard to case, so "8080" and "cluster" give port 8080 and CLUSTER.
// Text that does not begin with a number makes std::stoul throw its own standard exception, which
// is not translated here. The caller passes its name and line so that the exception points at the
// parser and not at this helper.
PortAndType ParsePortAndType(const std::string& port_text, const std::string& type_text, const char* port_error,
                             const char* parser, int line) {
    using zorv::error::details::CreateExceptionObject;
    unsigned long port = std::stoul(port_text);
    // The check must come before the cast to 16 bits, which would turn 65616 into 80. It also
    // catches "-1", which std::stoul wraps to a huge unsigned value.
    if (port > 65535) throw CreateExceptionObject<QevVimoException>(0, __FILE__, line, parser, port_error);
    std::string type = QevVimoUtil::ToUpper(type_text);
    if (type == "SINGLE") return {static_cast<uint16_t>(port), QevVimoDbClientType::SINGLE};
    if (type == "CLUSTER") return {static_cast<uint16_t>(port), QevVimoDbClientType::CLUSTER};
    throw CreateExceptionObject<QevVimoException>(
        0, __FILE__, line, parser, "Vimo db server info is invalid. Type should be 'SINGLE' or 'CLUSTER'");
}

}  // namespace

// Works byte by byte in the current C locale. The lambda takes an unsigned char because
// std::toupper is undefined for negative values other than EOF.
std::string QevVimoUtil::ToUpper(const std::string& str) {
    std::string result(str);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
}

std::string QevVimoUtil::ToLower(const std::string& str) {
    std::string result(str);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Nanoseconds since 1970 from the system clock, which can be set back, so a later call may return
// a smaller value.
int64_t QevVimoUtil::Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Saturates at the ends of the range: a stamp from the wire may be anything, and a saturated
// result compares with any real clock reading exactly as the true sum would.
int64_t QevVimoUtil::AddSecondsToTimestamp(int64_t timestamp, int64_t seconds) {
    int64_t nanoseconds = 0, sum = 0;
    // The sign of seconds alone picks the end of the range, because the sum can only overflow in
    // the direction in which seconds moves it. For example, 10000000000 seconds are 10^19
    // nanoseconds, above the int64_t limit of about 9.22 * 10^18, so the result is the maximum.
    if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &nanoseconds) ||
        __builtin_add_overflow(timestamp, nanoseconds, &sum))
        return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return sum;
}

std::string QevVimoUtil::ToISO8601TimeUTC(int64_t ts) {
    // Division truncates toward zero; a time before 1970 belongs to the second that began earlier.
    constexpr int64_t NS_PER_SECOND = 1000000000;
    // For ts = -1 the quotient is 0 and the remainder -1, so seconds becomes -1 and the text
    // 1969-12-31T23:59:59Z. For exactly -1000000000 the remainder is 0 and nothing more is
    // subtracted.
    std::time_t seconds = static_cast<std::time_t>(ts / NS_PER_SECOND - (ts % NS_PER_SECOND < 0 ? 1 : 0));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    size_t length = std::strftime(text, sizeof(text), "%FT%TZ", &utc);
    return std::string(text, length);
}

std::string QevVimoUtil::NewUUID() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters of UUID text plus the terminating zero that uuid_unparse_lower writes; the
    // returned string leaves the zero out.
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text, 36);
}

// The readers below split at every blank, so a blank inside the message becomes a further part:
// "17 a b" is refused by GetMessageFromGeneralMessage but read as "a" and "b" by the multipart
// reader.
std::string QevVimoUtil::ConstructGeneralMessage(int64_t timestamp, const std::string& message) {
    return std::to_string(timestamp) + " " + message;
}

void QevVimoUtil::CheckMetadataInstanceName(const std::string& name) {
    std::string why;
    if (name.empty())
        why = "it is empty";
    else if (name.find(' ') != std::string::npos)
        why = "it holds a blank, at which the receivers of its announcements would split it";
    else if (std::any_of(name.begin(), name.end(), IsControl))
        why = "it holds a control character";
    // Only the first broken rule is reported. The name goes through Printable so that its control
    // characters do not reach the message raw.
    if (!why.empty())
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Invalid metadata instance name \"" + Printable(name) + "\": " + why);
}

std::string QevVimoUtil::Printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        if (IsControl(c)) {
            // Room for a backslash, an x, two hex digits and the terminating zero: a newline is
            // shown as \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

// Needs exactly one blank: "17 hello" gives "hello", and "17 " gives an empty message rather than
// an error.
std::string QevVimoUtil::GetMessageFromGeneralMessage(std::string_view general_message) {
    auto parts = SplitKeepEmpty(general_message, ' ');
    if (parts.size() != 2)
        throw QEV_CREATE_EXCEPTION(QevVimoException, "General message invalid. Could not extract msg");
    return parts[1];
}

std::vector<std::string> QevVimoUtil::GetMultipartMessageFromGeneralMessage(std::string_view general_message) {
    auto parts = SplitKeepEmpty(general_message, ' ');
    if (parts.size() != 2 && parts.size() != 3)
        throw QEV_CREATE_EXCEPTION(QevVimoException,
                                   "General message invalid. Could not extract msg (invalid number of elements)");
    // Drops the time stamp and keeps the one or two parts after it.
    return std::vector<std::string>(parts.begin() + 1, parts.end());
}

// The two getters below accept exactly one slash, so a key can only be taken apart again if
// neither the alias nor the data key holds one.
std::string QevVimoUtil::ConstructDataLocationKey(const std::string& server_alias, const std::string& key) {
    return server_alias + "/" + key;
}

// "srv1/k7" gives "srv1"; a text with no slash or with several is refused.
std::string QevVimoUtil::GetServerAliasFromDataLocationKey(const std::string& locationKey) {
    auto parts = SplitKeepEmpty(locationKey, '/');
    if (parts.size() != 2)
        throw QEV_CREATE_EXCEPTION(QevVimoException, "location invalid. Could not extract server alias");
    return parts[0];
}

std::string QevVimoUtil::GetDataKeyFromDataLocationKey(const std::string& locationKey) {
    auto parts = SplitKeepEmpty(locationKey, '/');
    if (parts.size() != 2)
        throw QEV_CREATE_EXCEPTION(QevVimoException, "location key invalid. Could not extract data key");
    return parts[1];
}

// Removes the first occurrence only; a path that does not hold the configured part comes back
// unchanged.
std::string QevVimoUtil::EraseTargetConfigDataPointsPath(const std::string& path) {
    std::string data_points_path = QevVimoGlobal::GetTargetConfigDataPointsPath();
    std::string result(path);
    if (data_points_path.empty()) return result;
    auto found = result.find(data_points_path);
    if (found != std::string::npos) result.erase(found, data_points_path.size());
    return result;
}

// Changes subject in place and also returns a copy of the result.
std::string QevVimoUtil::ReplaceString(std::string& subject, const std::string& from, const std::string& to) {
    // An empty search text is found at every position, so the loop below would not finish.
    if (from.empty()) return subject;
    size_t position = 0;
    while ((position = subject.find(from, position)) != std::string::npos) {
        subject.replace(position, from.size(), to);
        // Continues behind the inserted text, so replacing "a" by "aa" does not match its own
        // output again.
        position += to.size();
    }
    return subject;
}

std::string QevVimoUtil::GetSchemaFromPrefix(const std::string& schema_with_prefix) {
    if (schema_with_prefix.empty()) return std::string();
    auto found = schema_with_prefix.find("://");
    if (found == std::string::npos) throw QEV_CREATE_EXCEPTION(QevVimoException, "Schema prefix is missing prefix");
    return schema_with_prefix.substr(0, found);
}

std::string QevVimoUtil::ToQualityStr(QevVimoDpQuality quality) {
    switch (quality) {
        case QevVimoDpQuality::OK: return "OK";
        case QevVimoDpQuality::SUSPECT: return "SUSPECT";
        case QevVimoDpQuality::BAD: return "BAD";
    }
    // Reached only by a value outside the named enumerators, such as one cast from an integer.
    throw QEV_CREATE_EXCEPTION(QevVimoException, "Quality not known");
}

// A type without a known name is shown as its number, so an error text can still be built for it.
std::string QevVimoUtil::ToTypeStr(QevBasicDataType type) {
    return IsKnownType(type) ? zorv::common::basicDataTypeToString(type) : std::to_string(static_cast<int>(type));
}

std::string QevVimoUtil::UndefinedMetadataText(const std::string& instance_name, const Uri& uri) {
    return "Metadata instance: " + instance_name + " is not defined for data point uri: " + uri.string();
}

std::string QevVimoUtil::InvalidTypeText(const std::string& subject, QevBasicDataType expected,
                                         QevBasicDataType found) {
    return subject + " is of type " + ToTypeStr(found) + ", expected " + ToTypeStr(expected);
}

// The rules are tested in order and the first broken one is reported. An authority that is present
// but empty is accepted, and the scheme is compared without regard to case. The result is lower
// case: qev.vimo:/Plant/Pump becomes qev.vimo:/plant/pump.
QevVimoUtil::Uri QevVimoUtil::MakeVimoUri(const Uri& uri) {
    const std::string text = uri.string();
    // Made here, not by the macro inside the lambda: the exception names this function.
    auto fail = [&text](const char* rule, int line) {
        return zorv::error::details::CreateExceptionObject<QevVimoInvalidUriException>(0, __FILE__, line, "MakeVimoUri",
                                                                                        rule + text);
    };
    if (!uri.has_path()) throw fail("URI has no path defined:", __LINE__);
    const std::string path(uri.path());
    if (path.empty() || path[0] != '/') throw fail("URI path is not absolute:", __LINE__);
    if (uri.has_authority() && !uri.authority().empty()) throw fail("VIMO URI must not define authority:", __LINE__);
    if (!uri.has_scheme() || uri.scheme().empty()) throw fail("URI has no schema defined:", __LINE__);
    if (ToLower(std::string(uri.scheme())) != GetSchemaFromPrefix("qev.vimo://"))
        throw fail("URI scheme invalid:", __LINE__);
    if (path.find("___") != std::string::npos) throw fail("URI path contains triple underscores:", __LINE__);
    if (path.find('.') != std::string::npos) throw fail("URI must not contain a dot (.) character:", __LINE__);
    if (path.find("//") != std::string::npos) throw fail("URI path contains double slashes:", __LINE__);
    return UriToLowerCasePath(uri);
}

// Text that parses as a URI is returned as parsed, without the rules of MakeVimoUri; only a URI
// built from a bare path goes through them. Callers that need the rules in both cases must apply
// MakeVimoUri themselves.
QevVimoUtil::Uri QevVimoUtil::MakeVimoUriFromPath(const std::string& path) {
    try {
        return Uri(path);
    } catch (const zorv::kesh::uri_syntax_error&) {
        // Not a URI: take the text as the path of a data point URI.
    }
    Uri built = zorv::kesh::UriBuilder().scheme(GetSchemaFromPrefix("qev.vimo://")).authority("").path(path).uri();
    return MakeVimoUri(built);
}

QevVimoUtil::Uri QevVimoUtil::UriToLowerCasePath(const Uri& uri) {
    if (!uri.has_path()) return uri;
    // Lowers the whole text, scheme and any query included, and parses it again; a URI without a
    // path has already been returned unchanged.
    const std::string lowered = ToLower(uri.string());
    try {
        return Uri(lowered);
    } catch (const zorv::kesh::uri_syntax_error& e) {
        throw QEV_CREATE_EXCEPTION(QevVimoException, "Uri syntax error for uri: " + lowered + " what:" + e.what());
    }
}

std::string QevVimoUtil::UriToLowerCasePathAsString(const Uri& uri) {
    return std::string(UriToLowerCasePath(uri).path());
}

// "1:db1:8080:single" gives order 1, host db1, port 8080 and type SINGLE. A host name that itself
// holds colons changes the number of parts and is refused.
QevVimoDbServerInfo QevVimoUtil::ParseVimoDbServerInfo(const std::string& vimo_db_server_info) {
    auto parts = SplitKeepEmpty(vimo_db_server_info, ':');
    if (parts.size() != 4)
        throw QEV_CREATE_EXCEPTION(QevVimoException,
                                   "Vimo server db info is invalid. Needs 4 elements, order:host_name:port:type");
    size_t order = std::stoul(parts[0]);
    auto port_and_type =
        ParsePortAndType(parts[2], parts[3], "Vimo db server info is invalid. Port should be between 0 and 65535",
                                          __func__, __LINE__);
    return QevVimoDbServerInfo(order, parts[1], port_and_type.port, port_and_type.type);
}

// Same layout as above, except that the first part is an alias, taken as written, instead of a
// number.
QevVimoExternalDbServerInfo QevVimoUtil::ParseExternalDbServerInfo(const std::string& externaldb_server_info) {
    auto parts = SplitKeepEmpty(externaldb_server_info, ':');
    if (parts.size() != 4)
        throw QEV_CREATE_EXCEPTION(QevVimoException,
                                   "Vimo db server info is invalid. Needs 4 elements, alias:host_name:port:type");
    auto port_and_type =
        ParsePortAndType(parts[2], parts[3], "External db server info is invalid. Port should be between 0 and 65535",
                         __func__, __LINE__);
    return QevVimoExternalDbServerInfo(parts[0], parts[1], port_and_type.port, port_and_type.type);
}

}  // namespace zorv::vimo
