#pragma once
// Stateless helpers of the client library: data point URI rules, time stamps, the text formats
// that travel between processes (general messages, data location keys) and server-info parsing.
// Every operation may run on any thread at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <log4cplus/logger.h>

#include "QevVimoDataPointInfo.h"
#include "config/QevConfigExceptions.h"
#include "config/QevDataPointMetadataBase.h"
#include "kesh/Tracing.h"
#include "meta/MdVimo.h"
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
    // UTC time of the second the time stamp falls in, "%FT%TZ": before 1970 too (-1 ns is
    // 1969-12-31T23:59:59Z), over the whole int64_t range.
    static std::string ToISO8601TimeUTC(int64_t ts);
    // Random (version 4) UUID in its 36-character text form.
    static std::string NewUUID();

    // General message: decimal time stamp, one blank, payload.
    static std::string ConstructGeneralMessage(int64_t timestamp, const std::string& message);
    static std::string GetMessageFromGeneralMessage(std::string_view general_message);
    static std::vector<std::string> GetMultipartMessageFromGeneralMessage(std::string_view general_message);
    // A metadata instance name is announced as the payload of a general message, which receivers
    // split at blanks. Every operation that takes a name to store, create with, set or announce
    // checks it here first: an empty name, or one holding a blank or a control character, raises
    // QevVimoException naming it (Printable) and why. Names already stored are read as they are.
    static void CheckMetadataInstanceName(const std::string& name);
    // The text with every control character shown as \xNN, for messages that quote a caller's text.
    static std::string Printable(const std::string& text);

    // Data location key: server alias, "/", data key.
    static std::string ConstructDataLocationKey(const std::string& server_alias, const std::string& key);
    static std::string GetServerAliasFromDataLocationKey(const std::string& locationKey);
    static std::string GetDataKeyFromDataLocationKey(const std::string& locationKey);

    static std::string EraseTargetConfigDataPointsPath(const std::string& path);
    static std::string ReplaceString(std::string& subject, const std::string& from, const std::string& to);
    static std::string GetSchemaFromPrefix(const std::string& schema_with_prefix);
    static std::string ToQualityStr(QevVimoDpQuality quality);
    // The name of a type code ("INT64"); the number of a code outside the known ones.
    static std::string ToTypeStr(zorv::common::QevBasicDataType type);
    // The texts of QevVimoUndefinedMetadataException for a metadata instance that is not defined,
    // and of QevVimoInvalidTypeException: `subject` (what has the wrong type, naming the data
    // point), the type found and the one expected.
    static std::string UndefinedMetadataText(const std::string& instance_name, const Uri& uri);
    static std::string InvalidTypeText(const std::string& subject, zorv::common::QevBasicDataType expected,
                                       zorv::common::QevBasicDataType found);

    // Checks a data point URI and returns its normal (lower-case) form; raises
    // QevVimoInvalidUriException naming the first rule broken.
    static Uri MakeVimoUri(const Uri& uri);
    // MakeVimoUri for a data point about to be created: also refuses (QevVimoInvalidUriException)
    // a path longer than LongestDataPointPath allows at its depth, which no data point can have.
    static Uri MakeNewVimoUri(const Uri& uri);
    // The longest path (its "/" counted) that a data point of `depth` levels may have: the
    // configuration service must be able to name its node, whose path is the data points path
    // followed by the data point's (QevConfigClient::LongestNodePath).
    static size_t LongestDataPointPath(size_t depth);
    // A text that parses as a URI is returned as it is; otherwise it is taken as a path.
    static Uri MakeVimoUriFromPath(const std::string& path);
    static Uri UriToLowerCasePath(const Uri& uri);
    static std::string UriToLowerCasePathAsString(const Uri& uri);

    static QevVimoDbServerInfo ParseVimoDbServerInfo(const std::string& vimo_db_server_info);
    static QevVimoExternalDbServerInfo ParseExternalDbServerInfo(const std::string& externaldb_server_info);

    // --- Configuration service: one data point's configuration node and metadata ---------------
    // The configuration URI of a data point is QevVimoGlobal::GetTargetConfigDataPointsUriPrefix()
    // + its path. Failures of the configuration service are translated into the library's
    // exceptions (written at DEBUG on `logger` first): a missing node or instance becomes
    // QevVimoUndefinedMetadataException naming the data point (and the instance), a time-out
    // QevVimoTimeoutException.
    using MetadataPtr = std::shared_ptr<zorv::config::QevDataPointMetadataBase>;
    using DataPointInfoPtr = std::shared_ptr<zorv::config::classes::QevVimoDataPointInfo>;

    // Creates the node of a data point that has none (QevVimoDpExistsException otherwise) and
    // returns it as read back (empty when absent or of another class).
    // Makes the data point's node exclusively (QevVimoDpExistsException when there is one), naming
    // `owner` (the creating operation) in it.
    static DataPointInfoPtr CreateDataPointConfiguration(const Uri& vimo_uri,
                                                         zorv::config::QevDataPointMetadataBase& definition,
                                                         log4cplus::Logger& logger, const std::string& owner);
    // The node; empty when the service returns none or a node of another class.
    static DataPointInfoPtr RetrieveConfiguration(const Uri& uri, log4cplus::Logger& logger);
    // The metadata instance (latest version) that the data point's node names.
    static MetadataPtr RetrieveMetadata(const Uri& uri, log4cplus::Logger& logger);
    // The same for the node `node` of the data point `uri`, read already.
    static MetadataPtr RetrieveMetadataOf(const zorv::config::classes::QevVimoDataPointInfo& node, const Uri& uri,
                                          log4cplus::Logger& logger);
    static void RemoveDataPointConfiguration(const Uri& uri, log4cplus::Logger& logger);
    // The owner named in the data point's node ("" for a node made before owners were kept);
    // empty when there is no node.
    static std::optional<std::string> RetrieveNodeOwner(const Uri& uri, log4cplus::Logger& logger);
    // Removes the data point's node only while it names `owner`, in one step of the store: false
    // (nothing changed) when it is gone or another's.
    static bool RemoveDataPointConfigurationOwnedBy(const Uri& uri, const std::string& owner,
                                                    log4cplus::Logger& logger);
    // Stores a metadata instance, updating an existing one of the same name; one whose name
    // CheckMetadataInstanceName refuses is not stored.
    static void SaveOrUpdateMetadata(zorv::config::QevDataPointMetadataBase& definition);
    // The node's "serverAlias"; empty when it has none.
    static std::string GetServerAlias(zorv::config::classes::QevVimoDataPointInfo& data_point_info);

    // --- Formulas ----------------------------------------------------------------------------
    // The names inside every "${...}" of a formula, in order of appearance, duplicates included.
    static std::vector<std::string> FindDependencies(const std::string& formula);
    // Raises QevVimoCyclicDependencyException (after an ERROR line) when the formula leads back to
    // vimo_uri directly or through the formulas of dependencies whose metadata is an MdVimo<U>.
    // Each dependency path is followed once per check, so side cycles end. A dependency without
    // configuration raises QevVimoDpUndefinedException naming its configuration URI; a dependency
    // name that breaks the data point URI rules raises QevVimoInvalidUriException.
    template <class U>
    static void DetectCyclicDependencies(const std::string& formula, const Uri& vimo_uri, log4cplus::Logger& logger,
                                         int configuration_version) {
        std::unordered_set<std::string> followed;
        DetectCyclicDependenciesOf(
            formula, vimo_uri, logger, configuration_version,
            [](const zorv::config::QevDataPointMetadataBase& metadata) {
                return dynamic_cast<const zorv::config::classes::meta::MdVimo<U>*>(&metadata) != nullptr;
            },
            followed);
    }

    // Writes the metadata's "formula" with every dependency name in lower case (a formula that is
    // missing or empty is left alone).
    template <class T>
    static void NormalizeFormula(zorv::config::classes::meta::MdVimo<T>& definition) {
        try {
            std::string formula = definition.get_formula();
            if (formula.empty()) return;
            for (const auto& dependency : FindDependencies(formula)) ReplaceString(formula, dependency, ToLower(dependency));
            definition.set_formula(formula);
        } catch (const zorv::config::QevPathNotFound&) {
        }
    }

    // Whether the calling thread has an active span: cheap, so that callers skip building the
    // arguments of CreateChildSpanContextIfActiveSpan on every write without one.
    [[gnu::hot]] static bool HasActiveSpan();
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
    // The same for several messages, in order, handed to the provider together.
    static void PublishMessages(const std::vector<std::pair<std::string, std::string_view>>& messages,
                                log4cplus::Logger& logger);

private:
    // Whether a dependency's metadata is of the value type whose formulas are followed.
    using MetadataKindTest = std::function<bool(const zorv::config::QevDataPointMetadataBase&)>;
    static void DetectCyclicDependenciesOf(const std::string& formula, const Uri& vimo_uri, log4cplus::Logger& logger,
                                           int configuration_version, const MetadataKindTest& is_followed_kind,
                                           std::unordered_set<std::string>& followed);
};

}  // namespace zorv::vimo
