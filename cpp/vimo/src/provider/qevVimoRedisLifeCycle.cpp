// The Redis provider's life-cycle lease and the record steps taken under it (see qevVimoLifeCycle.h).
#include <log4cplus/loggingmacros.h>

#include <algorithm>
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

constexpr std::chrono::milliseconds kLeaseRetryFirst{5};

std::string Milliseconds(std::chrono::milliseconds duration) { return std::to_string(duration.count()); }

// KEYS[1] the hold; ARGV[1] the token it must hold, ARGV[2] the token it gets, ARGV[3] the
// validity (ms). 1: moved (and its validity set anew); 0: it holds something else or nothing.
constexpr const char* kMoveLeaseScript = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
return 1)";

// KEYS[1] the record, KEYS[2] the hold, KEYS[3] the marker; ARGV[1] the type code, ARGV[2] "any"
// or "typed-or-none", ARGV[3] the record, ARGV[4] PEXPIRE milliseconds or empty, ARGV[5] the
// lease's token, ARGV[6] "1" to release the lease, ARGV[7] the step's marker, ARGV[8] the
// marker's validity (ms), ARGV[9..] channel, message pairs. kLeaseLost: nothing done; else as the
// record write script. A stored record leaves the marker before the announcements: a refused
// announcement ends the script with an error reply, the record stored.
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
redis.call('SET', KEYS[3], ARGV[7], 'PX', ARGV[8])
for i = 9, #ARGV, 2 do redis.call('PUBLISH', ARGV[i], ARGV[i + 1]) end
if ARGV[6] == '1' then redis.call('DEL', KEYS[2]) end
return -1)";

// KEYS as above; ARGV[1] the lease's token, ARGV[2] "1" to release the lease, ARGV[3] "1" when
// the deletion removed the node, ARGV[4] the step's marker, ARGV[5] its validity (ms), ARGV[6..]
// channel, message pairs, published when the node or the record went. kLeaseLost: nothing done;
// else the record removed, or 0 when there was none.
constexpr const char* kHeldDeleteScript = R"(
if redis.call('GET', KEYS[2]) ~= ARGV[1] then return -4 end
local record = redis.call('GET', KEYS[1])
redis.call('DEL', KEYS[1])
redis.call('SET', KEYS[3], ARGV[4], 'PX', ARGV[5])
if record or ARGV[3] == '1' then
  for i = 6, #ARGV, 2 do redis.call('PUBLISH', ARGV[i], ARGV[i + 1]) end
end
if ARGV[2] == '1' then redis.call('DEL', KEYS[2]) end
if record then return record end
return 0)";

// After a held step whose answer was lost: KEYS[1] the hold, KEYS[2] the marker; ARGV[1] the
// step's marker, ARGV[2] the lease's token, ARGV[3] a new token, ARGV[4] the validity (ms).
// 1: the step ran; 0: it did not, and the lease, still the operation's, is now under the new token,
// so the step, should it still arrive, does nothing; 2: it did not run and the lease is lost.
constexpr const char* kSettleHeldStepScript = R"(
if redis.call('GET', KEYS[2]) == ARGV[1] then return 1 end
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 2 end
redis.call('SET', KEYS[1], ARGV[3], 'PX', ARGV[4])
return 0)";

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

// The leases this thread holds: each belongs to the operation that runs on it, and is found by
// that operation's steps alone.
struct ThreadLease {
    const void* provider;
    std::string key;
    void* lease;
};
thread_local std::vector<ThreadLease> t_leases;

// A key beside the record: the record key as hash tag puts it in the record's cluster slot, so
// that one script sees both.
std::string BesideRecord(std::string_view record_key, std::string_view suffix) {
    std::string key = "{";
    key += record_key;
    key += "}";
    key += suffix;
    return key;
}

bool IsTimeout(const std::exception& failure) { return dynamic_cast<const zorv::redis::TimeoutError*>(&failure); }

}  // namespace

// The lease of one operation, on its thread.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
class QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::RedisLease
    : public LifeCycleHold {
public:
    RedisLease(std::shared_ptr<QevVimoAgnosticRedisDataPointProvider> provider, const Uri& uri, std::string turn,
               std::shared_ptr<LeaseKeeper::Lease> state)
        : provider(std::move(provider)), uri(uri), turn(std::move(turn)), state(std::move(state)) {
        t_leases.push_back(ThreadLease{this->provider.get(), this->state->key, this});
    }
    ~RedisLease() override {
        t_leases.erase(std::remove_if(t_leases.begin(), t_leases.end(),
                                      [&](const ThreadLease& held) { return held.lease == this; }),
                       t_leases.end());
        provider->EndLease(*this);
    }
    bool Lapsed() const override {
        const LeaseKeeper::Lease::State now = state->Current();
        return now == LeaseKeeper::Lease::State::kLost || now == LeaseKeeper::Lease::State::kUnknown;
    }
    void Confirm(const std::string& changed) override { provider->ConfirmLease(*this, changed); }
    std::shared_ptr<QevVimoDpValueBase> RemovedValue() const override { return removed; }

    // The marker of the next held step: the token and the step's number.
    std::string NextMarker() { return state->Token() + "#" + std::to_string(++steps); }

    const std::shared_ptr<QevVimoAgnosticRedisDataPointProvider> provider;
    const Uri uri;
    const std::string turn;  // its turn among the process's threads
    const std::shared_ptr<LeaseKeeper::Lease> state;
    std::shared_ptr<QevVimoDpValueBase> removed;
    int steps = 0;
};

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                  REDISEXCEPTION>::HoldKey(const Uri& uri) {
    return BesideRecord(ConstructKeyValue(uri), ".hold");
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                  REDISEXCEPTION>::MarkerKey(const Uri& uri) {
    return BesideRecord(ConstructKeyValue(uri), ".done");
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::unique_ptr<LifeCycleHold> QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                                     REDISEXCEPTION>::HoldLifeCycle(const Uri& uri) {
    const std::string key = HoldKey(uri);
    const std::string turn = LeaseTurnsApart() ? key + "#apart" : key;
    const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
    std::optional<std::string> left;
    if (!m_leases->BeginTurn(turn, deadline, [&] { ReachLifeCycleStep(uri, LifeCycleStep::kHoldBusy); }, left))
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                               "Data point uri: " + uri.string() + " is held by another creation or deletion");
    auto state = std::make_shared<LeaseKeeper::Lease>(key, LeaseServer(key));
    state->SetToken(QevVimoUtil::NewUUID());
    try {
        TakeLease(uri, *state, std::move(left), deadline);
    } catch (...) {
        // A SET that may have run is released by the keeper, never waited for here.
        const bool unknown = state->Current() == LeaseKeeper::Lease::State::kUnknown;
        m_leases->EndTurn(turn, unknown ? std::optional<std::string>(state->Token()) : std::nullopt,
                          LeaseNow() + kLeaseValidity);
        throw;
    }
    m_leases->Keep(state);
    auto lease = std::make_unique<RedisLease>(this->shared_from_this(), uri, turn, state);
    ReachLifeCycleStep(uri, LifeCycleStep::kHoldTaken);
    return lease;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::TakeLease(
    const Uri& uri, LeaseKeeper::Lease& lease, std::optional<std::string> left,
    std::chrono::steady_clock::time_point deadline) {
    const std::string token = lease.Token();
    auto pause = kLeaseRetryFirst;
    for (;;) {
        const auto sent = LeaseNow();
        bool taken = false;
        try {
            // A lease of this process whose release did not go is taken over, not waited for.
            if (left) taken = MoveLease(lease.key, *left, token);
            left.reset();
            if (!taken) taken = m_redis_client->set(lease.key, token, kLeaseValidity, true);
        } catch (const REDISEXCEPTION& e) {
            const auto* io = dynamic_cast<const zorv::redis::IoError*>(&e);
            if (io != nullptr && io->maybe_sent()) {
                if (IsTimeout(e)) {
                    lease.Unknown();
                } else {
                    // The server answers again, most likely: the SET that may have run is let go
                    // at once, so that it keeps nobody waiting until it lapses.
                    try {
                        m_redis_client->eval_integer(kCompareAndDeleteScript, {lease.key}, {token});
                    } catch (const REDISEXCEPTION&) {
                        lease.Unknown();
                    }
                }
            }
            QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                         "Redis error:Redis client error while holding data point uri: " +
                                             uri.string() + HostText() + " What: " + e.what());
        }
        if (taken) {
            lease.Confirmed(sent, token);
            return;
        }
        ReachLifeCycleStep(uri, LifeCycleStep::kHoldBusy);
        if (std::chrono::steady_clock::now() >= deadline)
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                                   "Data point uri: " + uri.string() + " is held by another creation or deletion");
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLeaseRetryMax);
    }
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::MoveLease(
    const std::string& key, const std::string& from, const std::string& to) {
    return m_redis_client->eval_integer(kMoveLeaseScript, {key}, {from, to, Milliseconds(kLeaseValidity)}) == 1;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
typename QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                               REDISEXCEPTION>::RedisLease*
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::CurrentLease(
    const Uri& uri) {
    if (t_leases.empty()) return nullptr;
    const std::string key = HoldKey(uri);
    for (auto held = t_leases.rbegin(); held != t_leases.rend(); ++held)
        if (held->provider == this && held->key == key) return static_cast<RedisLease*>(held->lease);
    return nullptr;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
template <class Step>
auto QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::UnderLease(
    const Uri& uri, Step&& step) {
    if (RedisLease* lease = CurrentLease(uri)) return step(*lease);
    const std::unique_ptr<LifeCycleHold> own = HoldLifeCycle(uri);
    return step(static_cast<RedisLease&>(*own));
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::EndLease(
    RedisLease& lease) {
    LeaseKeeper::Lease& state = *lease.state;
    m_leases->Forget(lease.state);
    std::optional<std::string> left;
    const LeaseKeeper::Lease::State now = state.Current();
    if (now == LeaseKeeper::Lease::State::kHeld || now == LeaseKeeper::Lease::State::kUnknown) {
        const std::string token = state.Token();
        if (now == LeaseKeeper::Lease::State::kUnknown) {
            left = token;
        } else {
            try {
                m_redis_client->eval_integer(kCompareAndDeleteScript, {state.key}, {token});
            } catch (const std::exception& e) {
                LOG4CPLUS_WARN(m_logger, "The lease of data point uri: "
                                             << lease.uri.string()
                                             << " is released later; releasing it failed. What: " << e.what());
                left = token;
            }
        }
    }
    m_leases->EndTurn(lease.turn, std::move(left), LeaseNow() + kLeaseValidity);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::ConfirmLease(
    RedisLease& lease, const std::string& changed) {
    LeaseKeeper::Lease& state = *lease.state;
    if (lease.Lapsed()) RefuseLostLease(lease.uri, changed);
    if (state.ValidUntil() - LeaseNow() >= kConfigStepBudget) return;
    const auto sent = LeaseNow();
    const std::string token = state.Token();
    bool ours = false;
    try {
        ours = MoveLease(state.key, token, token);
    } catch (const REDISEXCEPTION& e) {
        if (IsTimeout(e)) state.Unknown();
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     "Redis error:The lease of data point uri: " + lease.uri.string() +
                                         " could not be confirmed; " + changed + HostText() + " What: " + e.what());
    }
    if (ours) state.Confirmed(sent, token);
    if (!ours || state.ValidUntil() - LeaseNow() < kConfigStepBudget) {
        state.Lost();
        RefuseLostLease(lease.uri, changed);
    }
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ConfirmLifeCycleLease(const Uri& uri,
                                                                                  const std::string& changed) {
    if (RedisLease* lease = CurrentLease(uri)) ConfirmLease(*lease, changed);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::RefuseLostLease(const Uri& uri, const std::string& changed) {
    QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                           "The lease of data point uri: " + uri.string() + " lapsed before its step; " + changed +
                               HostText());
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::SettleFailedStep(const Uri& uri, RedisLease& lease,
                                                                             const REDISEXCEPTION& failure,
                                                                             const std::string& marker,
                                                                             const std::string& operation,
                                                                             const std::string& changed) {
    const std::string what = "Redis error:Redis client error " + operation + " data point uri: " + uri.string() +
                             HostText() + " What: " + failure.what();
    const auto* io = dynamic_cast<const zorv::redis::IoError*>(&failure);
    // An error reply is the server's answer; a step surely never sent did not run.
    if (io == nullptr || !io->maybe_sent()) QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, failure, what);
    LeaseKeeper::Lease& state = *lease.state;
    const std::string fresh = QevVimoUtil::NewUUID();
    long long settled = 0;
    try {
        // Bounded: a server that did not answer the step may not answer this either. The step, if it
        // still waits there, runs before this and leaves its marker, or after it and does nothing.
        ReadPolicy bounded;
        bounded.time_limit = kSettleLimit;
        settled = ReadClient(bounded)->eval_integer(kSettleHeldStepScript, {state.key, MarkerKey(uri)},
                                                    {marker, state.Token(), fresh, Milliseconds(kLeaseValidity)});
    } catch (const REDISEXCEPTION& e) {
        state.Unknown();
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     what + "; whether the step ran is unknown (" + e.what() + "); " + changed +
                                         " before it");
    }
    if (settled == 1) {
        LOG4CPLUS_TRACE(m_logger, "The store shows that the step for data point uri: "
                                      << uri.string() << " ran, although its connection was lost." << HostText());
        return;
    }
    if (settled == 0) {
        state.SetToken(fresh);
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError, what + "; the step did not run; " + changed);
    }
    state.Lost();
    RefuseLostLease(uri, changed);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
long long
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::StoreHeldRecord(
    const Uri& uri, std::string_view type_code, std::string_view mode, std::string_view record, std::string_view ttl,
    const Publications& publications, RedisLease& lease, const std::string& changed) {
    LeaseKeeper::Lease& state = *lease.state;
    if (lease.Lapsed()) RefuseLostLease(uri, changed);
    const std::string_view key = ConstructKeyValue(uri);
    const std::string marker_key = MarkerKey(uri);
    const std::string token = state.Token();
    const std::string marker = lease.NextMarker();
    const std::string marker_validity = Milliseconds(MarkerValidity(std::chrono::milliseconds(m_connection_settings->db_socket_timeout_ms)));
    const bool release = !publications.empty();  // the announcements go with it: the lease's job is done
    const auto args = ScriptArgs({type_code, mode, record, ttl, token, release ? "1" : "", marker, marker_validity},
                                 publications);
    long long outcome = kScriptLeaseLost;
    try {
        outcome = m_redis_client->eval_integer(kHeldRecordWriteScript, {key, state.key, marker_key}, args);
    } catch (const REDISEXCEPTION& e) {
        SettleFailedStep(uri, lease, e, marker, "writing data point value for", changed);
        outcome = kScriptStored;
    }
    if (outcome == kScriptLeaseLost) {
        state.Lost();
        RefuseLostLease(uri, changed);
    }
    if (outcome == kScriptStored && release) state.Released();
    return outcome;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::StoreCreationRecord(const Uri& uri,
                                                                                std::string_view type_code,
                                                                                std::string_view record,
                                                                                std::string_view ttl,
                                                                                const Publications& publications) {
    RedisLease* lease = CurrentLease(uri);
    if (lease == nullptr) return false;
    StoreHeldRecord(uri, type_code, kOverAnyRecord, record, ttl, publications, *lease,
                    "its configuration node was made, its first value not written");
    return true;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    StoreRecordUnderLease(const Uri& uri, QevBasicDataType type, std::string_view type_code, std::string_view record,
                          std::string_view ttl, const Publications& publications) {
    UnderLease(uri, [&](RedisLease& lease) {
        const std::string unchanged = "nothing was changed";
        lease.Confirm(unchanged);
        ExpectOwnDataPoint(uri, type, true);
        ReachLifeCycleStep(uri, LifeCycleStep::kNodeRead);
        const long long held =
            StoreHeldRecord(uri, type_code, kAlsoWithoutRecord, record, ttl, publications, lease, unchanged);
        if (held != kScriptStored) RefuseOtherType(uri, held, type);
    });
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::DeleteUnderLease(const Uri& uri, RedisLease& lease,
                                                                             const Announcements& announcements) {
    // The node goes first, on one server or apart: a writer whose record is then gone finds no node
    // (it writes nothing), and one that found the node before stores a record that the held DEL
    // below removes.
    lease.Confirm("nothing was changed");
    const bool node_removed = RemoveNode(uri);
    ReachLifeCycleStep(uri, LifeCycleStep::kNodeRemoved);
    const long long removed = DeleteHeldRecord(uri, lease, node_removed, announcements);
    if (node_removed || removed == 1) return;
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri: " << uri.string() << " not successful, data point not found.");
    throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
long long
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::DeleteHeldRecord(
    const Uri& uri, RedisLease& lease, bool node_removed, const Announcements& announcements) {
    LeaseKeeper::Lease& state = *lease.state;
    const std::string changed = node_removed ? "its configuration node was removed, its record not" : "nothing was changed";
    if (lease.Lapsed()) RefuseLostLease(uri, changed);
    const std::string_view key = ConstructKeyValue(uri);
    const std::string token = state.Token();
    const std::string marker = lease.NextMarker();
    const std::string marker_validity = Milliseconds(MarkerValidity(std::chrono::milliseconds(m_connection_settings->db_socket_timeout_ms)));
    const bool release = !announcements.empty();
    const auto args =
        ScriptArgs({token, release ? "1" : "", node_removed ? "1" : "", marker, marker_validity}, announcements);
    zorv::redis::Reply reply;
    try {
        reply = m_redis_client->eval(kHeldDeleteScript, {key, state.key, MarkerKey(uri)}, args);
    } catch (const REDISEXCEPTION& e) {
        SettleFailedStep(uri, lease, e, marker, "deleting", changed);
        // It ran; what it removed went with the answer.
        if (release) state.Released();
        return node_removed ? 0 : 1;
    }
    if (reply.type == zorv::redis::Reply::Type::Integer && reply.integer == kScriptLeaseLost) {
        state.Lost();
        RefuseLostLease(uri, changed);
    }
    if (release) state.Released();
    if (reply.type != zorv::redis::Reply::Type::String) return 0;
    try {
        lease.removed = DecodeRecord(uri, reply.text);
    } catch (const QevVimoException& e) {
        LOG4CPLUS_WARN(m_logger, "The removed record of data point uri: "
                                     << uri.string() << " cannot be decoded; a value it may name outside itself"
                                     << " is not released. What: " << e.what());
    }
    return 1;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::DeleteDataPoint(const Uri& uri) {
    UnderLease(uri, [&](RedisLease& lease) { DeleteUnderLease(uri, lease, {}); });
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    DeleteDataPointAndPublish(const Uri& uri, QevVimoDataPointProvider& pubsub, const Announcements& announcements) {
    UnderLease(uri, [&](RedisLease& lease) {
        if (SharesServerWith(pubsub)) {
            DeleteUnderLease(uri, lease, announcements);
            return;
        }
        DeleteUnderLease(uri, lease, {});
        ReachLifeCycleStep(uri, LifeCycleStep::kRecordRemoved);
        lease.Confirm("its configuration node and record were removed, the removal not announced");
        pubsub.PublishAll(announcements);
    });
}

#define QEV_VIMO_INSTANTIATE_LIFE_CYCLE(Provider, Client)                                                          \
    template std::string Provider::HoldKey(const zorv::kesh::Uri&);                                               \
    template bool Provider::MoveLease(const std::string&, const std::string&, const std::string&);               \
    template std::string Provider::MarkerKey(const zorv::kesh::Uri&);                                             \
    template class Provider::RedisLease;                                                                           \
    template Provider::RedisLease* Provider::CurrentLease(const zorv::kesh::Uri&);                                \
    template void Provider::TakeLease(const zorv::kesh::Uri&, LeaseKeeper::Lease&, std::optional<std::string>,   \
                                      std::chrono::steady_clock::time_point);                                     \
    template void Provider::EndLease(RedisLease&);                                                                \
    template void Provider::ConfirmLease(RedisLease&, const std::string&);                                       \
    template void Provider::RefuseLostLease(const zorv::kesh::Uri&, const std::string&);                         \
    template void Provider::SettleFailedStep(const zorv::kesh::Uri&, RedisLease&, const zorv::redis::Error&,      \
                                             const std::string&, const std::string&, const std::string&);         \
    template long long Provider::StoreHeldRecord(const zorv::kesh::Uri&, std::string_view, std::string_view,      \
                                                 std::string_view, std::string_view, const Publications&,         \
                                                 RedisLease&, const std::string&);                                \
    template void Provider::DeleteUnderLease(const zorv::kesh::Uri&, RedisLease&, const Announcements&);         \
    template long long Provider::DeleteHeldRecord(const zorv::kesh::Uri&, RedisLease&, bool, const Announcements&); \
    template std::unique_ptr<LifeCycleHold> Provider::HoldLifeCycle(const zorv::kesh::Uri&);                      \
    template void Provider::ConfirmLifeCycleLease(const zorv::kesh::Uri&, const std::string&);                   \
    template bool Provider::StoreCreationRecord(const zorv::kesh::Uri&, std::string_view, std::string_view,      \
                                                std::string_view, const Publications&);                          \
    template void Provider::StoreRecordUnderLease(const zorv::kesh::Uri&, QevBasicDataType, std::string_view,     \
                                                  std::string_view, std::string_view, const Publications&);       \
    template void Provider::DeleteDataPoint(const zorv::kesh::Uri&);                                              \
    template void Provider::DeleteDataPointAndPublish(const zorv::kesh::Uri&, QevVimoDataPointProvider&,          \
                                                      const Announcements&);
QEV_VIMO_FOR_EACH_REDIS_PROVIDER(QEV_VIMO_INSTANTIATE_LIFE_CYCLE)

}  // namespace zorv::vimo::impl
