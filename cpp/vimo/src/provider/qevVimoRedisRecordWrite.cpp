// The Redis provider's record write: a write lands only on a record of its own type code, checked
// by the server in the write's own step, so an object kept from before its data point was deleted
// (or made again with another value type) by another process cannot damage what is there now. A
// write that finds no record, and a creation's first write, run under the data point's hold (see
// qevVimoLifeCycle.h).
#include <log4cplus/loggingmacros.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "qevVimoDataPointValueUtil.h"
#include "qevVimoLifeCycle.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoRedisProviderDefinitions.h"
#include "qevVimoUtil.h"
#include "redis/Script.h"

namespace zorv::vimo::impl {

// KEYS[1] the record key; ARGV[1] the written type code (one byte, as byte 10 of a record holds
// it); ARGV[2] kOnlyOverRecord, kAlsoWithoutRecord or kOverAnyRecord; ARGV[3] the record; ARGV[4]
// PEXPIRE milliseconds, or empty; ARGV[5..] channel, message pairs. Stores, expires and publishes
// only over a record of the same type code (or over no record, or over anything, when asked). SET
// replaces the record and clears its time to live, as a new record must. Each redis.call costs the
// server several times the command itself, so the common road makes three: GETRANGE, SET, PUBLISH.
// Numbers go to the server as texts: a Lua number would be formatted as a float first.
const zorv::redis::Script& RecordWriteScript() {
    static const zorv::redis::Script script(R"(local found = redis.call('GETRANGE', KEYS[1], '10', '10')
if found ~= ARGV[1] and ARGV[2] ~= 'any' then
  if found ~= '' then return string.byte(found) end
  if redis.call('EXISTS', KEYS[1]) == 1 then return -3 end
  if ARGV[2] ~= 'typed-or-none' then return -2 end
end
redis.call('SET', KEYS[1], ARGV[3])
if ARGV[4] ~= '' then redis.call('PEXPIRE', KEYS[1], ARGV[4]) end
for i = 5, #ARGV, 2 do redis.call('PUBLISH', ARGV[i], ARGV[i + 1]) end
return -1)");
    return script;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::StoreRecord(
    const Uri& uri, QevBasicDataType type, std::string_view record, std::string_view ttl,
    const Publications& publications, RecordWrite kind) {
    const std::string_view key = ConstructKeyValue(uri);
    const char code = static_cast<char>(static_cast<int8_t>(type));
    const std::string_view type_code(&code, 1);
    // A creation's first write, under the lease its creation took: no deletion or creation can come
    // between, and a record there is none of the new data point's values.
    if (kind == RecordWrite::kCreation && StoreCreationRecord(uri, type_code, record, ttl, publications)) return;
    zorv::redis::Command args{type_code, kOnlyOverRecord, record, ttl};
    for (const auto& [channel, message] : publications) {
        args.push_back(channel);
        args.push_back(message);
    }
    const long long outcome = RunRecordScript(uri, key, record, args);
    if (outcome == kScriptStored) return;
    if (outcome != kScriptNoRecord) RefuseOtherType(uri, outcome, type);
    // Without record: the record expired, or the data point is gone or being made. Under the lease
    // no creation or deletion is under way, so the node read now holds until the write is done.
    ReachLifeCycleStep(uri, LifeCycleStep::kRecordMissing);
    StoreRecordUnderLease(uri, type, type_code, record, ttl, publications);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
long long QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                REDISEXCEPTION>::RunRecordScript(const Uri& uri, std::string_view key,
                                                                                 std::string_view record,
                                                                                 const zorv::redis::Command& args) {
    try {
        return m_redis_client->script_integer(RecordWriteScript(), key, args);
    } catch (const REDISEXCEPTION& e) {
        if (!RanDespite(e, uri, [&] { return m_redis_client->get(key) == record; }))
            QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                         "Redis error:Redis client error writing data point value for data point uri: " +
                                             uri.string() + HostText() + " What: " + e.what());
        return kScriptStored;
    }
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ExpectOwnDataPoint(const Uri& uri, QevBasicDataType type,
                                                                               bool check_type) {
    const NodeState node = ReadNode(uri, check_type);
    if (!node.exists || (check_type && !node.metadata)) RefuseMissingDataPoint(uri);
    if (!check_type || node.metadata->getType() == type) return;
    const auto refusal = QevVimoDataPointValueUtil::OtherTypeHeld(uri.string(), node.metadata->getType(), type);
    LOG4CPLUS_DEBUG(m_logger, refusal.what());
    throw refusal;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::RefuseMissingDataPoint(const Uri& uri) {
    LOG4CPLUS_DEBUG(m_logger, "Writing data point uri: " << uri.string() << " refused: the data point does not exist.");
    throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::RefuseOtherType(const Uri& uri, long long outcome,
                                                                            QevBasicDataType type) {
    const auto held = outcome == kScriptUndecodable ? std::nullopt : std::optional<int>(static_cast<int8_t>(outcome));
    const auto refusal = QevVimoDataPointValueUtil::OtherTypeHeld(uri.string(), held, type);
    LOG4CPLUS_DEBUG(m_logger, refusal.what());
    throw refusal;
}

#define QEV_VIMO_INSTANTIATE_RECORD_WRITE(Provider, Client)                                                         \
    template void Provider::StoreRecord(const zorv::kesh::Uri&, QevBasicDataType, std::string_view, std::string_view, \
                                        const Publications&, RecordWrite);                                          \
    template long long Provider::RunRecordScript(const zorv::kesh::Uri&, std::string_view, std::string_view,        \
                                                 const zorv::redis::Command&);                                      \
    template void Provider::ExpectOwnDataPoint(const zorv::kesh::Uri&, QevBasicDataType, bool);                     \
    template void Provider::RefuseMissingDataPoint(const zorv::kesh::Uri&);                                       \
    template void Provider::RefuseOtherType(const zorv::kesh::Uri&, long long, QevBasicDataType);
QEV_VIMO_FOR_EACH_REDIS_PROVIDER(QEV_VIMO_INSTANTIATE_RECORD_WRITE)

}  // namespace zorv::vimo::impl
