/*
 * Checks client configuration in two passes, limits and providers. Each pass first runs its key
 * table through CheckDeclaredType, and only then reads the values through the class's getters to
 * test ranges and server entries. Every refusal goes through Refuse(), which throws, so only the
 * first problem found is reported.
 */
#include "qevVimoClientConfigurationCheck.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/QevConfigExceptions.h"
#include "config/QevDataPoint.h"
#include "config/Serialization.h"
#include "config/ValueCodec.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::detail {
namespace {

using zorv::config::QevDataPoint;
using zorv::config::classes::QevVimoConfigClass;

// Selects both the test in CheckDeclaredType and the wording in Described, so a new enumerator
// needs a case in each.
enum class Declared { kInteger, kText, kTextList };

struct DeclaredKey {
    const char* key;
    Declared type;
};

constexpr DeclaredKey kLimitKeys[] = {
    {"valueSizeLimitRedisExt", Declared::kInteger},
    {"valueSizeLimitHDFS", Declared::kInteger},
    {"extRedisKeyExpireTime", Declared::kInteger},
};

// The names must match the configuration's keys exactly: CheckDeclaredType treats a key it cannot
// find as missing and accepts it, so a misspelt entry would silently switch its check off.
constexpr DeclaredKey kProviderKeys[] = {
    {"redisServers", Declared::kTextList},          {"redisServersExternal", Declared::kTextList},
    {"pubSubServerInfo", Declared::kText},          {"redisUser", Declared::kText},
    {"redisPassword", Declared::kText},             {"redisUserExternal", Declared::kText},
    {"redisPasswordExternal", Declared::kText},     {"largeStorageLocation", Declared::kText},
    {"largeStorageEndpoint", Declared::kText},      {"largeStorageAccessKey", Declared::kText},
    {"largeStorageSecretKey", Declared::kText},     {"largeStorageBucketName", Declared::kText},
};

// The phrases are written to follow "is not" and "does not read as" in the refusals.
const char* Described(Declared type) {
    switch (type) {
        case Declared::kInteger: return "a 32-bit integer";
        case Declared::kText: return "a text";
        case Declared::kTextList: return "a list of texts";
    }
    return "";
}

// The key, with its value unless the key is a secret.
std::string Named(const std::string& key, const std::string& value) {
    if (zorv::config::serialization::isSecretKey(key)) return "\"" + key + "\"";
    return "\"" + key + "\" = \"" + value + "\"";
}

// Being [[noreturn]], it lets callers carry on without a return or else after a refused value.
[[noreturn]] void Refuse(log4cplus::Logger& logger, const std::string& what) {
    QEV_VIMO_LOG_AND_RAISE(logger, QevVimoException, "Invalid client configuration: " + what);
}

// The key's entry holds a value of the declared type, or one whose text converts to it exactly.
void CheckDeclaredType(const QevVimoConfigClass& configuration, const DeclaredKey& declared,
                       log4cplus::Logger& logger) {
    std::shared_ptr<const zorv::config::QevDataPointBase> entry;
    try {
        entry = configuration.getDataPointBase(declared.key);
    } catch (const zorv::config::QevPathNotFound&) {
        // Only a key that is not found counts as missing; other exceptions from the lookup pass
        // through to the caller.
        return;
    }
    const std::string key = declared.key;
    // Must come first: the tests below look at the entry as it was read, which says little if the
    // stored value did not read properly.
    if (!entry->readExactly())
        Refuse(logger, "\"" + key + "\" holds a stored value that does not read as " + Described(declared.type));
    // In this tree a scalar sits in data() and list elements are children, so value.empty() means
    // "no children", not "no text".
    const auto value = entry->toPtree(std::numeric_limits<size_t>::max()).get_child("value");
    const std::string& text = value.data();
    switch (declared.type) {
        case Declared::kInteger:
            // An entry already held as the declared type needs no look at its text. Otherwise the
            // text decides: "2048" passes and "abc" is refused.
            if (std::dynamic_pointer_cast<const QevDataPoint<int32_t>>(entry)) return;
            if (!value.empty() || !zorv::config::codec::parseScalar<int32_t>(text))
                Refuse(logger, Named(key, text) + " is not " + Described(declared.type));
            return;
        case Declared::kText:
            // Any scalar counts as text here, so a number such as 12 passes.
            if (!value.empty()) Refuse(logger, "\"" + key + "\" is a list, not a text");
            // What a JSON null becomes; a secret may hold any text.
            if (text == "null" && !zorv::config::serialization::isSecretKey(key))
                Refuse(logger, "\"" + key + "\" is null, not a text");
            return;
        case Declared::kTextList:
            if (std::dynamic_pointer_cast<const QevDataPoint<std::vector<std::string>>>(entry)) return;
            // Starts true only for blank text. A blank value without elements thus passes as an
            // empty list, while a plain "a" is refused; in the loop, an element with children of
            // its own, such as a nested list, makes it false.
            bool list_of_texts = zorv::config::codec::detail::trimBlanks(text).empty();
            for (const auto& element : value) list_of_texts = list_of_texts && element.second.empty();
            if (!list_of_texts) Refuse(logger, Named(key, text) + " is not " + Described(declared.type));
            return;
    }
}

// Parses one server info with `parse`; a refusal starts with `named` (the key and the text).
template <class Parse>
void CheckServerInfo(const std::string& named, const std::string& text, Parse parse, log4cplus::Logger& logger) {
    // The optional lets the result be built inside the try block and used after it, and decltype
    // lets both parsers share this function whatever type they return.
    std::optional<decltype(parse(text))> info;
    try {
        info.emplace(parse(text));
    } catch (const QevVimoException& e) {
        Refuse(logger, named + ": " + e.what());
    } catch (const std::logic_error& e) {  // from std::stoul: std::invalid_argument, std::out_of_range
        Refuse(logger, named + ": a number in it does not convert (" + e.what() + ")");
    }
    // Both handlers above end in Refuse(), so `info` holds a value whenever this line is reached.
    if (info->host_name.empty()) Refuse(logger, named + ": no host name");
    if (info->port == 0) Refuse(logger, named + ": port 0 cannot be connected to");
}

}  // namespace

void CheckClientConfigurationLimits(const QevVimoConfigClass& configuration, log4cplus::Logger& logger) {
    for (const auto& declared : kLimitKeys) CheckDeclaredType(configuration, declared, logger);
    const int32_t slice_size = configuration.get_valueSizeLimitRedisExt();
    // The sign is tested before the cast, since a negative number turned into size_t becomes huge
    // and would pass the minimum. So -1 and 1023 are refused, while 0 and 1024 pass.
    if (slice_size < 0 || (slice_size > 0 && static_cast<size_t>(slice_size) < kMinimumSliceSize))
        Refuse(logger, "\"valueSizeLimitRedisExt\" = " + std::to_string(slice_size) +
                           ": a slice size is 0 (values unsliced) or at least " + std::to_string(kMinimumSliceSize) +
                           " bytes");
    const std::pair<const char*, int32_t> not_negative[] = {
        {"valueSizeLimitHDFS", configuration.get_valueSizeLimitHDFS()},
        {"extRedisKeyExpireTime", configuration.get_extRedisKeyExpireTime()},
    };
    for (const auto& [key, value] : not_negative)
        if (value < 0) Refuse(logger, "\"" + std::string(key) + "\" = " + std::to_string(value) + ": it is negative");
}

void CheckClientConfigurationProviders(const QevVimoConfigClass& configuration, log4cplus::Logger& logger) {
    for (const auto& declared : kProviderKeys) CheckDeclaredType(configuration, declared, logger);
    // Every data point lives on a regular server: without one, start-up would succeed and every
    // data point operation fail.
    if (configuration.get_redisServers().empty())
        Refuse(logger, "\"redisServers\" names no server: data points need at least one regular Redis server");
    for (const auto& entry : configuration.get_redisServers())
        CheckServerInfo("\"redisServers\" entry \"" + entry + "\"", entry, QevVimoUtil::ParseVimoDbServerInfo, logger);
    // An empty external list is accepted: the loop simply does not run, whereas the regular list
    // must have an entry.
    for (const auto& entry : configuration.get_redisServersExternal())
        CheckServerInfo("\"redisServersExternal\" entry \"" + entry + "\"", entry,
                        QevVimoUtil::ParseExternalDbServerInfo, logger);
    // Checked even if the key is missing, in which case the default the getter returns has to
    // parse as well.
    const std::string pub_sub = configuration.get_pubSubServerInfo();
    CheckServerInfo(Named("pubSubServerInfo", pub_sub), pub_sub, QevVimoUtil::ParseVimoDbServerInfo, logger);
}

}  // namespace zorv::vimo::detail
