// The Redis provider's life-cycle hold and the record steps taken under it (see qevVimoLifeCycle.h).
#include <log4cplus/loggingmacros.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "qevVimoLifeCycle.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoRedisProviderDefinitions.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::impl {

namespace {

constexpr std::chrono::milliseconds kHoldRetryPause{5};

// KEYS[1] the record, KEYS[2] the hold; ARGV[1] the type code, ARGV[2] "any" or "typed-or-none",
// ARGV[3] the record, ARGV[4] PEXPIRE milliseconds or empty, ARGV[5] the hold's token, ARGV[6]
// "1" to release the hold, ARGV[7..] channel, message pairs. -4: the hold is not the caller's
// (it lapsed), nothing done; else as the record write script.
constexpr const char* kHeldRecordWriteScript = R"(
if redis.call('GET', KEYS[2]) ~= ARGV[5] then return -4 end
if ARGV[2] ~= 'any' then
  local found = redis.call('GETRANGE', KEYS[1], '10', '10')
  if found ~= ARGV[1] then
    if found ~= '' then return string.byte(found) end
    if redis.call('EXISTS', KEYS[1]) == 1 then return -3 end
  end
end
redis.call('SET', KEYS[1], ARGV[3])
if ARGV[4] ~= '' then redis.call('PEXPIRE', KEYS[1], ARGV[4]) end
for i = 7, #ARGV, 2 do redis.call('PUBLISH', ARGV[i], ARGV[i + 1]) end
if ARGV[6] == '1' then redis.call('DEL', KEYS[2]) end
return -1)";

// KEYS[1] the record, KEYS[2] the hold; ARGV[1] the hold's token, ARGV[2] "1" to release the
// hold, ARGV[3] "1" when the deletion removed the node, ARGV[4..] channel, message pairs,
// published when the node or the record went. -4: the hold is not the caller's, nothing done;
// else DEL's count.
constexpr const char* kHeldDeleteScript = R"(
if redis.call('GET', KEYS[2]) ~= ARGV[1] then return -4 end
local removed = redis.call('DEL', KEYS[1])
if removed == 1 or ARGV[3] == '1' then
  for i = 4, #ARGV, 2 do redis.call('PUBLISH', ARGV[i], ARGV[i + 1]) end
end
if ARGV[2] == '1' then redis.call('DEL', KEYS[2]) end
return removed)";

constexpr long long kHoldLost = -4;

// A held script's arguments: `fixed`, then each channel and message of `pairs`.
template <class Pairs>
std::vector<std::string_view> ScriptArgs(std::initializer_list<std::string_view> fixed, const Pairs& pairs) {
    std::vector<std::string_view> args(fixed);
    for (const auto& [channel, message] : pairs) {
        args.push_back(channel);
        args.push_back(message);
    }
    return args;
}

// After a held record write whose answer was lost: KEYS[1] the record, KEYS[2] the hold; ARGV[1]
// the write's token, ARGV[2] a new token, ARGV[3] the hold's validity (ms), ARGV[4] the record.
// 0: the write did not run, and the hold, still the write's, is now under the new token, so that
// the write, should it still arrive, changes nothing; 1: the write ran (its record is there; the
// hold, unless it released it, under the new token); 2: the hold lapsed.
constexpr const char* kSettleHeldWriteScript = R"(
local ran = redis.call('GET', KEYS[1]) == ARGV[4]
if redis.call('GET', KEYS[2]) == ARGV[1] then
  redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[3])
  if ran then return 1 end
  return 0
end
if ran then return 1 end
return 2)";

}  // namespace

// Releases the hold when destroyed, unless a held step released it already.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
class QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::RedisHold
    : public LifeCycleHold {
public:
    RedisHold(std::shared_ptr<QevVimoAgnosticRedisDataPointProvider> provider, const Uri& uri)
        : m_provider(std::move(provider)), m_uri(uri) {}
    ~RedisHold() override { m_provider->ReleaseHold(m_uri); }
    bool Lapsed() const override { return m_provider->HoldLapsed(m_uri); }

private:
    const std::shared_ptr<QevVimoAgnosticRedisDataPointProvider> m_provider;
    const Uri m_uri;
};

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                  REDISEXCEPTION>::HoldKey(const Uri& uri) {
    // The record key as hash tag: the hold lives in the record's cluster slot, so that one script
    // sees both.
    std::string key = "{";
    key += ConstructKeyValue(uri);
    key += "}.hold";
    return key;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::unique_ptr<LifeCycleHold> QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                                     REDISEXCEPTION>::HoldLifeCycle(const Uri& uri) {
    const std::string token = QevVimoUtil::NewUUID();
    const std::string key = HoldKey(uri);
    const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
    for (;;) {
        bool taken = false;
        try {
            taken = m_redis_client->set(key, token, kHoldValidity, true);
        } catch (const REDISEXCEPTION& e) {
            // The SET may have run with its reply lost: the hold is let go at once, as far as the
            // server can be reached, so that it keeps nobody waiting until it lapses.
            try {
                m_redis_client->eval_integer(kCompareAndDeleteScript, {key}, {token});
            } catch (const REDISEXCEPTION&) {
            }
            QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                         "Redis error:Redis client error while holding data point uri: " +
                                             uri.string() + HostText() + " What: " + e.what());
        }
        if (taken) break;
        ReachLifeCycleStep(uri, LifeCycleStep::kHoldBusy);
        if (std::chrono::steady_clock::now() >= deadline)
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                                   "Data point uri: " + uri.string() + " is held by another creation or deletion");
        std::this_thread::sleep_for(kHoldRetryPause);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex_holds);
        m_holds[std::string(ConstructKeyValue(uri))] = HoldEntry{token, false};
    }
    auto hold = std::make_unique<RedisHold>(this->shared_from_this(), uri);
    ReachLifeCycleStep(uri, LifeCycleStep::kHoldTaken);
    return hold;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::optional<std::string> QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                                 REDISEXCEPTION>::HeldToken(const Uri& uri) {
    return WithHold(uri, [&](typename HoldEntries::iterator found) -> std::optional<std::string> {
        if (found == m_holds.end() || found->second.released) return std::nullopt;
        return found->second.token;
    });
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::ReleaseHold(
    const Uri& uri) {
    const std::optional<HoldEntry> held = WithHold(uri, [&](typename HoldEntries::iterator found) {
        std::optional<HoldEntry> entry;
        if (found == m_holds.end()) return entry;
        entry = std::move(found->second);
        m_holds.erase(found);
        return entry;
    });
    if (!held || held->released) return;
    const HoldEntry& entry = *held;
    try {
        const std::string key = HoldKey(uri);
        m_redis_client->eval_integer(kCompareAndDeleteScript, {key}, {entry.token});
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "The hold of data point uri: " << uri.string()
                                                                 << " is left to lapse; releasing it failed. What: "
                                                                 << e.what());
    }
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::MarkHoldReleased(const Uri& uri) {
    WithHold(uri, [&](typename HoldEntries::iterator found) {
        if (found != m_holds.end()) found->second.released = true;
    });
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::HoldLapsed(
    const Uri& uri) {
    return WithHold(uri, [&](typename HoldEntries::iterator found) {
        return found != m_holds.end() && found->second.lapsed;
    });
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::RefuseLapsedHold(const Uri& uri) {
    WithHold(uri, [&](typename HoldEntries::iterator found) {
        if (found != m_holds.end()) found->second.lapsed = true;
    });
    QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                           "The hold of data point uri: " + uri.string() +
                               " lapsed before its step; nothing was changed" + HostText());
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
long long
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::StoreHeldRecord(
    const Uri& uri, std::string_view record_args_type, std::string_view mode, std::string_view record,
    std::string_view ttl, const Publications& publications, const std::string& token) {
    const std::string_view key = ConstructKeyValue(uri);
    const std::string hold = HoldKey(uri);
    const bool release = !publications.empty();  // the announcements go with it: the hold's job is done
    const auto args = ScriptArgs({record_args_type, mode, record, ttl, token, release ? "1" : ""}, publications);
    long long outcome = 0;
    try {
        outcome = m_redis_client->eval_integer(kHeldRecordWriteScript, {key, hold}, args);
    } catch (const REDISEXCEPTION& e) {
        // The hold tells whether the write ran, and keeps it from running later once it did not.
        outcome = SettleHeldWrite(uri, record, token, release);
        if (outcome != -1 && outcome != kHoldLost)
            QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                         "Redis error:Redis client error writing data point value for data point uri: " +
                                             uri.string() + HostText() + " What: " + e.what());
    }
    if (outcome == kHoldLost) RefuseLapsedHold(uri);
    if (outcome == -1 && release) MarkHoldReleased(uri);
    return outcome;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
long long
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::SettleHeldWrite(
    const Uri& uri, std::string_view record, const std::string& token, bool release) {
    const std::string fresh = QevVimoUtil::NewUUID();
    const std::string validity = std::to_string(std::chrono::milliseconds(kHoldValidity).count());
    long long settled = 2;
    try {
        settled = m_redis_client->eval_integer(kSettleHeldWriteScript, {ConstructKeyValue(uri), HoldKey(uri)},
                                               {token, fresh, validity, record});
    } catch (const REDISEXCEPTION& e) {
        LOG4CPLUS_WARN(m_logger, "Redis error:Whether the write of data point uri: "
                                     << uri.string() << " ran is unknown." << HostText() << " What: " << e.what());
        return 0;
    }
    if (settled == 2) return kHoldLost;
    WithHold(uri, [&](typename HoldEntries::iterator found) {
        if (found != m_holds.end()) found->second.token = fresh;
    });
    if (settled == 0) return 0;
    // It ran: a write that releases the hold did so; one that keeps it keeps it under the new token.
    if (release) MarkHoldReleased(uri);
    return -1;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
long long
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::DeleteHeldRecord(
    const Uri& uri, const std::string& token, bool node_removed, const Announcements& announcements) {
    const std::string_view key = ConstructKeyValue(uri);
    const std::string hold = HoldKey(uri);
    const bool release = !announcements.empty();
    const auto args = ScriptArgs({token, release ? "1" : "", node_removed ? "1" : ""}, announcements);
    long long outcome = 0;
    try {
        outcome = m_redis_client->eval_integer(kHeldDeleteScript, {key, hold}, args);
    } catch (const REDISEXCEPTION& e) {
        if (!RanDespite(e, uri, [&] { return m_redis_client->exists(key) == 0; }))
            QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                         "Redis error:Redis client error deleting data point uri: " + uri.string() +
                                             HostText() + " What:" + e.what());
        outcome = node_removed ? 0 : 1;  // gone: by this step or before it; announced if it ran
    }
    if (outcome == kHoldLost) RefuseLapsedHold(uri);
    if (release) MarkHoldReleased(uri);
    return outcome;
}

#define QEV_VIMO_INSTANTIATE_LIFE_CYCLE(Provider, Client)                                                          \
    template std::string Provider::HoldKey(const zorv::kesh::Uri&);                                               \
    template std::unique_ptr<LifeCycleHold> Provider::HoldLifeCycle(const zorv::kesh::Uri&);                      \
    template std::optional<std::string> Provider::HeldToken(const zorv::kesh::Uri&);                              \
    template void Provider::ReleaseHold(const zorv::kesh::Uri&);                                                  \
    template void Provider::MarkHoldReleased(const zorv::kesh::Uri&);                                             \
    template bool Provider::HoldLapsed(const zorv::kesh::Uri&);                                                   \
    template void Provider::RefuseLapsedHold(const zorv::kesh::Uri&);                                             \
    template long long Provider::StoreHeldRecord(const zorv::kesh::Uri&, std::string_view, std::string_view,      \
                                                 std::string_view, std::string_view, const Publications&,         \
                                                 const std::string&);                                             \
    template long long Provider::SettleHeldWrite(const zorv::kesh::Uri&, std::string_view, const std::string&,  \
                                                 bool);                                                           \
    template long long Provider::DeleteHeldRecord(const zorv::kesh::Uri&, const std::string&, bool,               \
                                                  const Announcements&);
QEV_VIMO_FOR_EACH_REDIS_PROVIDER(QEV_VIMO_INSTANTIATE_LIFE_CYCLE)

}  // namespace zorv::vimo::impl
