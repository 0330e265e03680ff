#pragma once
// Stateless helpers of the client library: data point URI rules, time stamps, the text formats
// that travel between processes (general messages, data location keys) and server-info parsing.
// Every operation may run on any thread at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <log4cplus/logger.h>

#include "kesh/Tracing.h"
#include "kesh/Uri.h"
#include "provider/qevVimoSubscriptionChannel.h"
#include "qevVimoDbServerInfo.h"
#include "qevVimoDpQuality.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

class QEV_VIMO_VISIBLE QevVimoUtil {
public:
    using Uri = zorv::kesh::Uri;

    QevVimoUtil() = delete;
    QevVimoUtil(const QevVimoUtil&) = delete;
    QevVimoUtil& operator=(const QevVimoUtil&) = delete;

    static std::string ToUpper(const std::string& str);
    static std::string ToLower(const std::string& str);

    // Nanoseconds since the Unix epoch, from the system clock.
    static int64_t Now();
    static int64_t AddSecondsToTimestamp(int64_t timestamp, int64_t seconds);
    // UTC time of the whole seconds, "%FT%TZ".
    static std::string ToISO8601TimeUTC(int64_t ts);
    // Random (version 4) UUID in its 36-character text form.
    static std::string NewUUID();

    // General message: decimal time stamp, one blank, payload.
    static std::string ConstructGeneralMessage(int64_t timestamp, const std::string& message);
    static std::string GetMessageFromGeneralMessage(std::string_view general_message);
    static std::vector<std::string> GetMultipartMessageFromGeneralMessage(std::string_view general_message);

    // Data location key: server alias, "/", data key.
    static std::string ConstructDataLocationKey(const std::string& server_alias, const std::string& key);
    static std::string GetServerAliasFromDataLocationKey(const std::string& locationKey);
    static std::string GetDataKeyFromDataLocationKey(const std::string& locationKey);

    static std::string EraseTargetConfigDataPointsPath(const std::string& path);
    static std::string ReplaceString(std::string& subject, const std::string& from, const std::string& to);
    static std::string GetSchemaFromPrefix(const std::string& schema_with_prefix);
    static std::string ToQualityStr(QevVimoDpQuality quality);

    // Checks a data point URI and returns its normal (lower-case) form; raises
    // QevVimoInvalidUriException naming the first rule broken.
    static Uri MakeVimoUri(const Uri& uri);
    // A text that parses as a URI is returned as it is; otherwise it is taken as a path.
    static Uri MakeVimoUriFromPath(const std::string& path);
    static Uri UriToLowerCasePath(const Uri& uri);
    static std::string UriToLowerCasePathAsString(const Uri& uri);

    static QevVimoDbServerInfo ParseVimoDbServerInfo(const std::string& vimo_db_server_info);
    static QevVimoExternalDbServerInfo ParseExternalDbServerInfo(const std::string& externaldb_server_info);

    // When the calling thread has an active span: starts a child span named
    // operation_name + "(" + data_point_name + ")" for library_name, ends it at once and returns
    // its serialised context; otherwise an empty text. `kind` does not influence the span.
    static std::string CreateChildSpanContextIfActiveSpan(const std::string& library_name,
                                                          const std::string& operation_name,
                                                          const std::string& data_point_name,
                                                          zorv::kesh::tracing::SpanKind kind);

    // Publishes through the registered publish/subscribe provider; without one, only logs a WARN
    // on `logger`. The message bytes are handed over unchanged; the provider's errors pass through.
    static void PublishMessage(const std::string& channel_name, std::string_view message, log4cplus::Logger& logger);
    static void PublishMessage(QevVimoSubscriptionChannel::ChannelType channel_type, std::string_view message,
                               log4cplus::Logger& logger);
};

}  // namespace zorv::vimo
