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

// The held scripts below check the lease's token first and leave the step's marker, "<step>|",
// under a key of the token's own ("{<record key>}.done.<token>"): a later operation never
// overwrites it, so a step whose answer was lost is settled exactly (kSettleHeldStepScript).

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
// else the record removed, or 0 when there was none. The marker keeps the removed record after
// it, so that a lost answer loses none of it.
constexpr const char* kHeldDeleteScript = R"(
if redis.call('GET', KEYS[2]) ~= ARGV[1] then return -4 end
local record = redis.call('GET', KEYS[1])
redis.call('DEL', KEYS[1])
redis.call('SET', KEYS[3], ARGV[4] .. (record or ''), 'PX', ARGV[5])
if record or ARGV[3] == '1' then
  for i = 6, #ARGV, 2 do redis.call('PUBLISH', ARGV[i], ARGV[i + 1]) end
end
if ARGV[2] == '1' then redis.call('DEL', KEYS[2]) end
if record then return record end
return 0)";

// A deletion's read of the record. KEYS[1] the record, KEYS[2] the hold; ARGV[1] the lease's token,
// ARGV[2] the validity (ms). kLeaseLost: the lease is not the operation's; else the record, or nil,
// the lease renewed: it held all the while since it was taken, as a token once gone never returns.
constexpr const char* kHeldReadScript = R"(
if redis.call('GET', KEYS[2]) ~= ARGV[1] then return -4 end
redis.call('PEXPIRE', KEYS[2], ARGV[2])
return redis.call('GET', KEYS[1]))";

// A failed creation's record step. KEYS as above; ARGV[1] the lease's token, ARGV[2] the record
// its first write sent, ARGV[3] the step's marker, ARGV[4] its validity (ms). kLeaseLost: nothing
// done; 1: that record removed; 0: no record; 2: another record there (another process wrote
// since): kept.
constexpr const char* kHeldRollBackScript = R"(
if redis.call('GET', KEYS[2]) ~= ARGV[1] then return -4 end
local record = redis.call('GET', KEYS[1])
local outcome = 0
if record then
  if record ~= ARGV[2] then return 2 end
  redis.call('DEL', KEYS[1])
  outcome = 1
end
redis.call('SET', KEYS[3], ARGV[3] .. outcome, 'PX', ARGV[4])
return outcome)";

// After a held step whose answer was lost: KEYS[1] the hold, KEYS[2] the step's marker key;
// ARGV[1] the step's marker, ARGV[2] the lease's token, ARGV[3] a new token, ARGV[4] the validity
// (ms). The marker's value: the step ran (what follows the marker is what it left there); 0: it
// did not, and the lease, still the operation's, is now under the new token, so the step, should
// it still arrive, does nothing; 2: it did not run and the lease is lost (the step, checking the
// token, can never run).
constexpr const char* kSettleHeldStepScript = R"(
local found = redis.call('GET', KEYS[2])
if found and string.sub(found, 1, #ARGV[1]) == ARGV[1] then return found end
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 2 end
redis.call('SET', KEYS[1], ARGV[3], 'PX', ARGV[4])
return 0)";

// How often a deletion's record step that did not run is sent again under the moved token.
constexpr int kRecordStepAttempts = 3;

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
        // The operation's name: its first token, a name of its own (the token may move later).
        : provider(std::move(provider)), uri(uri), turn(std::move(turn)), state(std::move(state)),
          identity(this->state->Token()) {
        t_leases.push_back(ThreadLease{this->provider.get(), this->state->key, this});
    }
    ~RedisLease() override {
        t_leases.erase(std::remove_if(t_leases.begin(), t_leases.end(),
                                      [&](const ThreadLease& held) { return held.lease == this; }),
                       t_leases.end());
        provider->EndLease(*this);
    }
    bool Lapsed() const override {
        const auto current = state->Current();
        return current == LeaseKeeper::Lease::State::kLost || current == LeaseKeeper::Lease::State::kUnknown;
    }
    const std::string& Identity() const override { return identity; }
    bool StoreStep(LifeCycleChange done, const std::function<bool()>& step) override {
        provider->ConfirmLease(*this);
        const bool changed = step();
        if (changed) Record(done);
        return changed;
    }
    std::shared_ptr<QevVimoDpValueBase> ReadForDeletion() override { return provider->ReadForDeletion(*this); }
    void Confirm() override { provider->ConfirmLease(*this); }
    std::string Changed() const override { return ChangedText(changes); }
    std::shared_ptr<QevVimoDpValueBase> RemovedValue() const override { return removed; }
    RecordRollBack RollBackRecord() override { return provider->RollBackHeldRecord(*this); }

    void Record(LifeCycleChange change) { changes |= Bit(change); }
    bool Did(LifeCycleChange change) const { return (changes & Bit(change)) != 0; }
    // The marker of the next held step: its number, and the separator from what it leaves after.
    std::string NextMarker() { return std::to_string(++steps) + "|"; }

    const std::shared_ptr<QevVimoAgnosticRedisDataPointProvider> provider;
    const Uri uri;
    const std::string turn;  // its turn among the process's threads
    const std::shared_ptr<LeaseKeeper::Lease> state;
    const std::string identity;
    std::shared_ptr<QevVimoDpValueBase> removed;
    // A deletion's read of the node's owner (nothing: no node), once proved taken under the lease.
    bool owner_proved = false;
    std::optional<std::string> owner;
    // The record a creation's first write sent while it may be stored (a rollback removes it only
    // while the store still holds exactly these bytes); empty once it surely did not run.
    std::string attempted;
    int steps = 0;

private:
    static unsigned Bit(LifeCycleChange change) { return 1u << static_cast<unsigned>(change); }
    static std::string ChangedText(unsigned changes) {
        auto has = [&](LifeCycleChange change) { return (changes & Bit(change)) != 0; };
        const bool node_made = has(LifeCycleChange::kNodeMade) && !has(LifeCycleChange::kNodeRolledBack);
        const bool value_stored = has(LifeCycleChange::kRecordStored) && !has(LifeCycleChange::kRecordRolledBack);
        if (node_made && value_stored)
            return "its configuration node and first value were stored, the creation not announced";
        if (node_made && has(LifeCycleChange::kRecordRolledBack))
            return "its configuration node was made, its first value removed again";
        if (node_made) return "its configuration node was made, its first value not written";
        if (has(LifeCycleChange::kNodeRolledBack)) return "its configuration node was made and removed again";
        const bool node_removed = has(LifeCycleChange::kNodeRemoved);
        const bool record_removed = has(LifeCycleChange::kRecordRemoved);
        if (node_removed && record_removed)
            return "its configuration node and record were removed, the removal not announced";
        if (node_removed)
            return "its configuration node was removed, its record not (the next deletion or creation of the data "
                   "point removes or replaces it)";
        if (record_removed) return "its record was removed, the removal not announced";
        return "nothing was changed";
    }
    unsigned changes = 0;
};

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                  REDISEXCEPTION>::HoldKey(const Uri& uri) {
    return BesideRecord(ConstructKeyValue(uri), ".hold");
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                  REDISEXCEPTION>::MarkerKey(const Uri& uri, const std::string& token) {
    return BesideRecord(ConstructKeyValue(uri), ".done." + token);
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
    // A cluster client knows the key's node once it sent a command to it: the lease's renewals are
    // grouped by that node, not by the seed it may have named before.
    if (const std::string server = LeaseServer(key); server != state->server) {
        auto moved = std::make_shared<LeaseKeeper::Lease>(key, server);
        moved->SetToken(state->Token());
        moved->Confirmed(state->ValidUntil() - kLeaseValidity, state->Token());
        state = std::move(moved);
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
                                             uri.string() + KeyHostText(lease.key) + " What: " + e.what());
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
    const auto current = state.Current();
    if (current == LeaseKeeper::Lease::State::kUnknown) {
        left = state.Token();
    } else if (current == LeaseKeeper::Lease::State::kHeld) {
        const std::string token = state.Token();
        try {
            m_redis_client->eval_integer(kCompareAndDeleteScript, {state.key}, {token});
            state.Released();
        } catch (const std::exception& e) {
            LOG4CPLUS_WARN(m_logger, "The lease of data point uri: "
                                         << lease.uri.string()
                                         << " is released later; releasing it failed. What: " << e.what());
            left = token;
        }
    }
    m_leases->EndTurn(lease.turn, std::move(left), LeaseNow() + kLeaseValidity);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::RenewOnServer(RedisLease& lease) {
    LeaseKeeper::Lease& state = *lease.state;
    const auto sent = LeaseNow();
    const std::string token = state.Token();
    bool ours = false;
    try {
        // Bounded: a server that does not answer at once is not waited for by the operation.
        ReadPolicy bounded;
        bounded.time_limit = kSettleLimit;
        ours = ReadClient(bounded)->eval_integer(kMoveLeaseScript, {state.key},
                                                 {token, token, Milliseconds(kLeaseValidity)}) == 1;
    } catch (const REDISEXCEPTION& e) {
        state.Unknown();
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     "Redis error:The lease of data point uri: " + lease.uri.string() +
                                         " could not be confirmed; " + lease.Changed() + KeyHostText(state.key) +
                                         " What: " + e.what());
    }
    if (ours) state.Confirmed(sent, token);
    return ours && state.ValidUntil() - LeaseNow() >= kConfigStepBudget;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::ConfirmLease(
    RedisLease& lease) {
    LeaseKeeper::Lease& state = *lease.state;
    if (!state.Held()) RefuseLostLease(lease);
    if (state.ValidUntil() - LeaseNow() >= kConfigStepBudget) return;
    if (RenewOnServer(lease)) return;
    state.Lost();
    RefuseLostLease(lease);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::VerifyLease(
    RedisLease& lease) {
    if (!lease.state->Held()) RefuseLostLease(lease);
    if (RenewOnServer(lease)) return;
    lease.state->Lost();
    RefuseLostLease(lease);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ConfirmLifeCycleLease(const Uri& uri) {
    if (RedisLease* lease = CurrentLease(uri)) ConfirmLease(*lease);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::RefuseLostLease(const RedisLease& lease) {
    if (lease.state->Current() == LeaseKeeper::Lease::State::kUnknown)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                               "The server of the lease of data point uri: " + lease.uri.string() +
                                   " did not answer; whether its last step ran is unknown; before it " +
                                   lease.Changed() + KeyHostText(lease.state->key));
    QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                           "The lease of data point uri: " + lease.uri.string() + " lapsed before its step; " +
                               lease.Changed() + KeyHostText(lease.state->key));
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    StepFailureText(const RedisLease& lease, const std::string& operation, const REDISEXCEPTION& failure) {
    return "Redis error:Redis client error " + operation + " data point uri: " + lease.uri.string() +
           KeyHostText(lease.state->key) + " What: " + failure.what();
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::optional<std::string>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::SettleFailedStep(
    RedisLease& lease, const REDISEXCEPTION& failure, const HeldStep& step, const std::string& operation) {
    const std::string what = StepFailureText(lease, operation, failure);
    const auto* io = dynamic_cast<const zorv::redis::IoError*>(&failure);
    // An error reply is the server's answer; a step surely never sent did not run.
    if (io == nullptr || !io->maybe_sent()) QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, failure, what);
    LeaseKeeper::Lease& state = *lease.state;
    const auto marker_validity = MarkerValidity(std::chrono::milliseconds(m_connection_settings->db_socket_timeout_ms));
    const std::string fresh = QevVimoUtil::NewUUID();
    zorv::redis::Reply settled;
    try {
        // Bounded: a server that did not answer the step may not answer this either. The step, if it
        // still waits there, runs before this and leaves its marker, or after it and does nothing.
        ReadPolicy bounded;
        bounded.time_limit = kSettleLimit;
        settled = ReadClient(bounded)->eval(kSettleHeldStepScript, {state.key, step.marker_key},
                                            {step.marker, step.token, fresh, Milliseconds(kLeaseValidity)});
    } catch (const REDISEXCEPTION& e) {
        state.Unknown();
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     what + "; whether the step ran is unknown (" + e.what() + "); before it " +
                                         lease.Changed());
    }
    // A marker gone by expiry proves nothing: past its validity the outcome stays unknown.
    if (LeaseNow() - step.sent >= marker_validity - kSettleLimit) {
        state.Unknown();
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               what + "; whether the step ran is unknown (settled too late); before it " +
                                   lease.Changed());
    }
    if (settled.type == zorv::redis::Reply::Type::String) {
        LOG4CPLUS_TRACE(m_logger, "The store shows that the step for data point uri: "
                                      << lease.uri.string() << " ran, although its connection was lost."
                                      << KeyHostText(state.key));
        return settled.text.substr(step.marker.size());
    }
    if (settled.type == zorv::redis::Reply::Type::Integer && settled.integer == 0) {
        state.SetToken(fresh);
        return std::nullopt;
    }
    state.Lost();
    RefuseLostLease(lease);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
typename QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::HeldStep
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::BeginHeldStep(
    RedisLease& lease) {
    if (!lease.state->Held()) RefuseLostLease(lease);
    HeldStep step;
    step.token = lease.state->Token();
    step.marker_key = MarkerKey(lease.uri, step.token);
    step.marker = lease.NextMarker();
    step.marker_validity =
        Milliseconds(MarkerValidity(std::chrono::milliseconds(m_connection_settings->db_socket_timeout_ms)));
    step.sent = LeaseNow();
    return step;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
long long
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::StoreHeldRecord(
    const Uri& uri, std::string_view type_code, std::string_view mode, std::string_view record, std::string_view ttl,
    const Publications& publications, RedisLease& lease, bool creation) {
    const HeldStep step = BeginHeldStep(lease);
    const std::string_view key = ConstructKeyValue(uri);
    const bool release = !publications.empty();  // the announcements go with it: the lease's job is done
    const auto args = ScriptArgs(
        {type_code, mode, record, ttl, step.token, release ? "1" : "", step.marker, step.marker_validity},
        publications);
    if (creation) lease.attempted.assign(record);  // stored from here on, maybe
    long long outcome = kScriptLeaseLost;
    try {
        outcome = m_redis_client->eval_integer(kHeldRecordWriteScript, {key, lease.state->key, step.marker_key}, args);
    } catch (const REDISEXCEPTION& e) {
        if (!SettleFailedStep(lease, e, step, "writing data point value for")) {
            // The token moved: the write can never land.
            if (creation) lease.attempted.clear();
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                                   StepFailureText(lease, "writing data point value for", e) +
                                       "; the step did not run; " + lease.Changed());
        }
        outcome = kScriptStored;
    }
    if (outcome == kScriptLeaseLost) {
        if (creation) lease.attempted.clear();
        lease.state->Lost();
        RefuseLostLease(lease);
    }
    if (outcome == kScriptStored) {
        if (creation) lease.Record(LifeCycleChange::kRecordStored);
        if (release) lease.state->Released();
    }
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
    StoreHeldRecord(uri, type_code, kOverAnyRecord, record, ttl, publications, *lease, true);
    return true;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    StoreRecordUnderLease(const Uri& uri, QevBasicDataType type, std::string_view type_code, std::string_view record,
                          std::string_view ttl, const Publications& publications) {
    UnderLease(uri, [&](RedisLease& lease) {
        lease.Confirm();
        ExpectOwnDataPoint(uri, type, true);
        ReachLifeCycleStep(uri, LifeCycleStep::kNodeRead);
        const long long held =
            StoreHeldRecord(uri, type_code, kAlsoWithoutRecord, record, ttl, publications, lease, false);
        if (held != kScriptStored) RefuseOtherType(uri, held, type);
    });
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::DeleteUnderLease(const Uri& uri, RedisLease& lease,
                                                                             const Announcements& announcements) {
    // The node goes first, on one server or apart: a writer whose record is then gone finds no node
    // (it writes nothing), and one that found the node before stores a record that the held DEL
    // below removes. The node removed is the one read under the lease, by its owner: a removal
    // that lands late (the process stalled, the lease lost) removes no node made since. The
    // facade's deletion proved its owner read with its record read; any other is proved here.
    if (!lease.owner_proved) {
        ReadNodeOwner(lease);
        VerifyLease(lease);
    }
    bool node_removed = false;
    if (lease.owner) {
        node_removed = lease.StoreStep(LifeCycleChange::kNodeRemoved, [&] {
            return QevVimoUtil::RemoveDataPointConfigurationOwnedBy(uri, *lease.owner, m_logger);
        });
    }
    ReachLifeCycleStep(uri, LifeCycleStep::kNodeRemoved);
    const bool record_removed = DeleteHeldRecord(uri, lease, node_removed, announcements);
    if (node_removed || record_removed) return;
    LOG4CPLUS_TRACE(m_logger, "Deleting data point uri: " << uri.string() << " not successful, data point not found.");
    throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ReadNodeOwner(RedisLease& lease) {
    lease.StoreStep(LifeCycleChange::kNone, [&] {
        lease.owner = QevVimoUtil::RetrieveNodeOwner(lease.uri, m_logger);
        return false;
    });
    ReachLifeCycleStep(lease.uri, LifeCycleStep::kOwnerRead);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::shared_ptr<QevVimoDpValueBase>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                      REDISEXCEPTION>::ReadForDeletion(RedisLease& lease) {
    ReadNodeOwner(lease);
    const Uri& uri = lease.uri;
    const std::string_view key = ConstructKeyValue(uri);
    LeaseKeeper::Lease& state = *lease.state;
    const auto sent = LeaseNow();
    const std::string token = state.Token();
    zorv::redis::Reply reply;
    try {
        reply = m_redis_client->eval(kHeldReadScript, {key, state.key}, {token, Milliseconds(kLeaseValidity)});
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     "Redis error:Redis client error while get key value : " + std::string(key) +
                                         " for data point: " + uri.string() + HostText() + " What:" + e.what());
    }
    if (reply.type == zorv::redis::Reply::Type::Integer && reply.integer == kScriptLeaseLost) {
        state.Lost();
        RefuseLostLease(lease);
    }
    state.Confirmed(sent, token);
    lease.owner_proved = true;
    if (reply.type == zorv::redis::Reply::Type::String) return DecodeRecord(uri, reply.text);
    return DefaultValueOfMissingRecord(uri);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    DeleteHeldRecord(const Uri& uri, RedisLease& lease, bool node_removed, const Announcements& announcements) {
    const std::string_view key = ConstructKeyValue(uri);
    const bool release = !announcements.empty();
    std::optional<std::string> removed;
    // Once the node is gone the record goes too: a step that surely did not run is sent again under
    // the moved token; only a lost lease or a server that stops answering ends it half way.
    for (int attempt = 1;; ++attempt) {
        const HeldStep step = BeginHeldStep(lease);
        const auto args = ScriptArgs(
            {step.token, release ? "1" : "", node_removed ? "1" : "", step.marker, step.marker_validity},
            announcements);
        try {
            const zorv::redis::Reply reply =
                m_redis_client->eval(kHeldDeleteScript, {key, lease.state->key, step.marker_key}, args);
            if (reply.type == zorv::redis::Reply::Type::Integer && reply.integer == kScriptLeaseLost) {
                lease.state->Lost();
                RefuseLostLease(lease);
            }
            if (reply.type == zorv::redis::Reply::Type::String) removed = reply.text;
            break;
        } catch (const REDISEXCEPTION& e) {
            if (auto left = SettleFailedStep(lease, e, step, "deleting")) {
                if (!left->empty()) removed = std::move(*left);
                break;
            }
            if (attempt == kRecordStepAttempts)
                QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                                       StepFailureText(lease, "deleting", e) + "; the step did not run in " +
                                           std::to_string(attempt) + " attempts; " + lease.Changed());
            LOG4CPLUS_DEBUG(m_logger, "Deleting data point uri: " << uri.string()
                                                                  << ": the record step did not run; sent again.");
        }
    }
    if (release) lease.state->Released();
    if (!removed) return false;
    lease.Record(LifeCycleChange::kRecordRemoved);
    try {
        lease.removed = DecodeRecord(uri, *removed);
    } catch (const QevVimoException& e) {
        LOG4CPLUS_WARN(m_logger, "The removed record of data point uri: "
                                     << uri.string() << " cannot be decoded; a value it may name outside itself"
                                     << " is not released. What: " << e.what());
    }
    return true;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
LifeCycleHold::RecordRollBack
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                      REDISEXCEPTION>::RollBackHeldRecord(RedisLease& lease) {
    // Nothing of this creation can be in the store: whatever is there is another's.
    if (lease.attempted.empty()) return LifeCycleHold::RecordRollBack::kNone;
    const std::string_view key = ConstructKeyValue(lease.uri);
    long long outcome = 0;
    for (int attempt = 1;; ++attempt) {
        const HeldStep step = BeginHeldStep(lease);
        try {
            outcome = m_redis_client->eval_integer(kHeldRollBackScript, {key, lease.state->key, step.marker_key},
                                                   {step.token, lease.attempted, step.marker, step.marker_validity});
            break;
        } catch (const REDISEXCEPTION& e) {
            if (auto left = SettleFailedStep(lease, e, step, "rolling back the creation of")) {
                outcome = *left == "1" ? 1 : 0;
                break;
            }
            if (attempt == kRecordStepAttempts)
                QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                                       StepFailureText(lease, "rolling back the creation of", e) +
                                           "; the step did not run in " + std::to_string(attempt) + " attempts");
        }
    }
    if (outcome == kScriptLeaseLost) {
        lease.state->Lost();
        RefuseLostLease(lease);
    }
    if (outcome == 2) return LifeCycleHold::RecordRollBack::kAnothers;
    lease.Record(LifeCycleChange::kRecordRolledBack);
    if (outcome == 0) return LifeCycleHold::RecordRollBack::kNone;
    try {
        lease.removed = DecodeRecord(lease.uri, lease.attempted);
    } catch (const QevVimoException&) {
        // The creation's own record: it decodes, or names nothing outside itself.
    }
    return LifeCycleHold::RecordRollBack::kRemoved;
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
        lease.Confirm();
        pubsub.PublishAll(announcements);
    });
}

#define QEV_VIMO_INSTANTIATE_LIFE_CYCLE(Provider, Client)                                                          \
    template std::string Provider::HoldKey(const zorv::kesh::Uri&);                                               \
    template bool Provider::MoveLease(const std::string&, const std::string&, const std::string&);               \
    template std::string Provider::MarkerKey(const zorv::kesh::Uri&, const std::string&);                         \
    template class Provider::RedisLease;                                                                           \
    template Provider::RedisLease* Provider::CurrentLease(const zorv::kesh::Uri&);                                \
    template void Provider::TakeLease(const zorv::kesh::Uri&, LeaseKeeper::Lease&, std::optional<std::string>,   \
                                      std::chrono::steady_clock::time_point);                                     \
    template void Provider::EndLease(RedisLease&);                                                                \
    template bool Provider::RenewOnServer(RedisLease&);                                                           \
    template void Provider::ConfirmLease(RedisLease&);                                                            \
    template void Provider::VerifyLease(RedisLease&);                                                             \
    template void Provider::RefuseLostLease(const RedisLease&);                                                   \
    template std::string Provider::StepFailureText(const RedisLease&, const std::string&,                        \
                                                   const zorv::redis::Error&);                                    \
    template std::optional<std::string> Provider::SettleFailedStep(RedisLease&, const zorv::redis::Error&,        \
                                                                   const HeldStep&, const std::string&);          \
    template Provider::HeldStep Provider::BeginHeldStep(RedisLease&);                                             \
    template long long Provider::StoreHeldRecord(const zorv::kesh::Uri&, std::string_view, std::string_view,      \
                                                 std::string_view, std::string_view, const Publications&,         \
                                                 RedisLease&, bool);                                              \
    template void Provider::DeleteUnderLease(const zorv::kesh::Uri&, RedisLease&, const Announcements&);         \
    template void Provider::ReadNodeOwner(RedisLease&);                                                           \
    template std::shared_ptr<QevVimoDpValueBase> Provider::ReadForDeletion(RedisLease&);                         \
    template bool Provider::DeleteHeldRecord(const zorv::kesh::Uri&, RedisLease&, bool, const Announcements&);    \
    template LifeCycleHold::RecordRollBack Provider::RollBackHeldRecord(RedisLease&);                             \
    template std::unique_ptr<LifeCycleHold> Provider::HoldLifeCycle(const zorv::kesh::Uri&);                      \
    template void Provider::ConfirmLifeCycleLease(const zorv::kesh::Uri&);                                        \
    template bool Provider::StoreCreationRecord(const zorv::kesh::Uri&, std::string_view, std::string_view,      \
                                                std::string_view, const Publications&);                          \
    template void Provider::StoreRecordUnderLease(const zorv::kesh::Uri&, QevBasicDataType, std::string_view,     \
                                                  std::string_view, std::string_view, const Publications&);       \
    template void Provider::DeleteDataPoint(const zorv::kesh::Uri&);                                              \
    template void Provider::DeleteDataPointAndPublish(const zorv::kesh::Uri&, QevVimoDataPointProvider&,          \
                                                      const Announcements&);
QEV_VIMO_FOR_EACH_REDIS_PROVIDER(QEV_VIMO_INSTANTIATE_LIFE_CYCLE)

}  // namespace zorv::vimo::impl
