// Expiry of replaced values and the per-data-point lock of the Redis provider.
#include <log4cplus/loggingmacros.h>

#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoRedisProviderDefinitions.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::impl {

namespace {

// Pause between two attempts to take a taken lock. A wait of 1 s therefore allows at most about
// 200 attempts, fewer by the time the round trips take.
constexpr std::chrono::milliseconds kLockRetryPause{5};

// The old-value operations never raise: a failure is logged at WARN, naming the action ("expire"
// or "delete"), and ends the operation.
template <class RedisError, class Body>
void LoggingFailures(log4cplus::Logger& logger, const char* action, const zorv::kesh::Uri& uri, Body&& body) {
    // The handlers run from the specific types to std::exception, which would otherwise catch
    // failures meant for the others. The first two log the same text, so only the What part tells
    // a client error from one raised by the provider.
    try {
        body();
    } catch (const RedisError& e) {
        LOG4CPLUS_WARN(logger, "Redis client error while trying to " << action << " old data point value for data point uri: "
                                                                     << uri.string() << " What: " << e.what());
    } catch (const QevVimoException& e) {
        LOG4CPLUS_WARN(logger, "Redis client error while trying to " << action << " old data point value for data point uri: "
                                                                     << uri.string() << " What: " << e.what());
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(logger, "Unknown error while trying to " << action << " old data point value for data point uri: "
                                                                << uri.string() << " What: " << e.what());
    }
}

}  // namespace

// The caller says whether the value is sliced; nothing here checks it against the store. A sliced
// value lies outside its record and has to be found through it, while an unsliced one expires
// together with the record's own key.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::Expire(
    const Uri& uri, const ExpirePolicy& expire_policy, bool is_key_sliced) {
    if (is_key_sliced)
        ExpireOldSliced(uri, expire_policy);
    else
        ExpireOld(uri, expire_policy);
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ExpireOldSliced(const Uri& uri,
                                                                            const ExpirePolicy& expire_policy) {
    if (!expire_policy.expire_old) {
        LOG4CPLUS_TRACE(m_logger, "Not expiring old keys for data point uri: " << uri.string());
        return;
    }
    LoggingFailures<REDISEXCEPTION>(m_logger, "expire", uri, [&] {
        // The record is read to learn the data key and the number of slices, so this releases the
        // value that the record names at the moment of the call. It has to run before a new record
        // replaces the old one, or the new value's slices would be given the expiry.
        const auto current = ReadValue(uri, ReadPolicy{});
        Release(uri, RawValueRelease{QevVimoUtil::GetDataKeyFromDataLocationKey(current->GetDataLocationKey()),
                                     current->GetNumberOfSlices(),
                                     static_cast<int64_t>(expire_policy.expire_old_time_ms)});
    });
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::ExpireOld(
    const Uri& uri, const ExpirePolicy& expire_policy) {
    if (!expire_policy.expire_old) {
        LOG4CPLUS_TRACE(m_logger, "Not expiring old keys for data point uri: " << uri.string());
        return;
    }
    LoggingFailures<REDISEXCEPTION>(m_logger, "expire", uri, [&] {
        // PEXPIRE on a key that does not exist changes nothing and is no error, so a data point
        // without a record passes silently. A later plain SET of the key clears the expiry again.
        m_redis_client->pexpire(ConstructKeyValue(uri), std::chrono::milliseconds(expire_policy.expire_old_time_ms));
    });
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::DeleteOld(
    const Uri& uri) {
    // No policy is consulted here, unlike in the expiry methods. Deleting a missing key is no
    // error in Redis, and the number of removed keys is ignored.
    LoggingFailures<REDISEXCEPTION>(m_logger, "delete", uri, [&] { m_redis_client->del(ConstructKeyValue(uri)); });
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::Lock(
    const Uri& uri, std::chrono::seconds lock_validity_time, std::chrono::seconds timeout) {
    // Without the guaranteed first attempt, a timeout of 0 s raises before any SET is sent,
    // because the deadline has already been reached at the first check.
    return TakeLock(uri, lock_validity_time, timeout, false, nullptr);
}

// Takes the lock and reads the record it guards. The first attempt is made whatever the timeout,
// so 0 s means exactly one try. The caller owns the lock on return, even when current is null, and
// has to release it with the returned id.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::LockAndReadValue(
    const Uri& uri, std::chrono::seconds lock_validity_time, std::chrono::seconds timeout,
    std::shared_ptr<QevVimoDpValueBase>& current) {
    std::optional<std::string> stored;
    const std::string lock_id = TakeLock(uri, lock_validity_time, timeout, true, &stored);
    // Set only once the lock is taken: if TakeLock raises, the caller's pointer keeps its old
    // value. From here on null means that there is no record or that it cannot be decoded; only
    // the second case is logged.
    current = nullptr;
    if (!stored) return lock_id;
    try {
        current = DecodeRecord(uri, *stored);
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Record of data point uri: " << uri.string() << " cannot be decoded. What: " << e.what());
    }
    return lock_id;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::TakeLock(
    const Uri& uri, std::chrono::seconds lock_validity_time, std::chrono::seconds timeout, bool first_attempt_always,
    std::optional<std::string>* record) {
    // A lock without a time to live would block the data point for ever once its holder died.
    if (lock_validity_time.count() <= 0)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException,
                               "Lock validity time must be positive, got " +
                                   std::to_string(lock_validity_time.count()) + " s for data point uri: " +
                                   uri.string());
    // A fresh id for this call marks the lock as its own; Unlock compares it before deleting.
    const std::string lock_id = QevVimoUtil::NewUUID();
    // The lock lives under a key separate from the record's, which ConstructKeyValue gives. Unlock
    // derives it in the same way, and the two must stay alike or locks could not be released.
    const std::string key = QevVimoUtil::MakeVimoUri(uri).string();
    // PX takes milliseconds: a validity of 30 s is sent as "30000".
    const std::string validity_ms = std::to_string(std::chrono::milliseconds(lock_validity_time).count());
    // The steady clock keeps the wait independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    constexpr bool kCluster = std::is_same_v<REDISCLIENT, zorv::redis::RedisCluster>;
    for (bool first = true;; first = false) {
        // Checked before an attempt, never during one: a call begun just before the deadline may
        // still take the lock after it.
        if (!(first && first_attempt_always) && std::chrono::steady_clock::now() >= deadline)
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoTimeoutException,
                                   "The lock of data point uri: " + uri.string() +
                                       " stayed taken by another holder for the whole wait of " +
                                       std::to_string(timeout.count()) + " s." + KeyHostText(key));
        // Declared outside the try block so that the handler can tell whether the lock was already
        // taken when the failure came.
        bool taken = false;
        try {
            // The record's GET goes with the lock's SET only where that saves a round trip: on a
            // single server (a cluster keeps the two keys on other nodes), and on the first attempt
            // (a retry while another holder keeps the lock would fetch the record for nothing).
            if (record && first && !kCluster) {
                // On one connection: once the lock is taken, the record is the one it now guards.
                const std::vector<zorv::redis::Reply> replies = m_redis_client->pipeline(
                    {{"SET", key, lock_id, "PX", validity_ms, "NX"}, {"GET", ConstructKeyValue(uri)}});
                // The pipeline hands back error replies as values, in the order of the commands.
                // They are thrown here so that they take the same path as other client errors.
                if (replies[0].type == zorv::redis::Reply::Type::Error) throw zorv::redis::ReplyError(replies[0].text);
                // SET with NX answers with a status when it stored the key and with nil when the
                // key exists, so nil means that another holder has the lock and leads to a retry.
                taken = replies[0].type == zorv::redis::Reply::Type::Status;
                // At this point taken is already true, so the handler below releases the lock
                // before the error goes on. Without the lock, the GET's reply is ignored
                // altogether, errors included.
                if (taken && replies[1].type == zorv::redis::Reply::Type::Error)
                    throw zorv::redis::ReplyError(replies[1].text);
                // A nil reply leaves the optional empty, which tells the caller that the data
                // point has no record.
                if (taken && replies[1].type == zorv::redis::Reply::Type::String)
                    *record = replies[1].text;
            } else {
                // Used for retries, for a cluster and for calls that want no record. The GET
                // follows only after the lock is taken, so the record read is the one the lock
                // guards.
                taken = m_redis_client->set(key, lock_id, lock_validity_time, true);
                if (taken && record) *record = m_redis_client->get(ConstructKeyValue(uri));
            }
        } catch (const REDISEXCEPTION& e) {
            // The caller never learns the id of a lock taken here: it is released, or the data
            // point stays blocked for the lock's validity.
            if (taken) ReleaseAfterFailure(uri, lock_id);
            QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                         "Redis error:Redis client error while obtaining lock for data point uri: " +
                                             uri.string() + HostText() + " What: " + e.what());
        }
        if (taken) return lock_id;
        std::this_thread::sleep_for(kLockRetryPause);
    }
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ReleaseAfterFailure(const Uri& uri,
                                                                                const std::string& lock_id) {
    // Runs while a Redis failure is being handled. An exception from Unlock is only logged, so
    // that the caller gets the first error; the lock's time to live then frees the data point.
    try {
        Unlock(uri, lock_id);
    } catch (const std::exception& e) {
        LOG4CPLUS_WARN(m_logger, "Lock of data point uri: " << uri.string()
                                                             << " left to expire after a failure. What: " << e.what());
    }
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::Unlock(
    const Uri& uri, const std::string& lock_id) {
    const std::string key = QevVimoUtil::MakeVimoUri(uri).string();
    long long outcome = 0;
    try {
        // Comparing and deleting happen in one script, as a lock could expire and pass to another
        // client between two separate commands. Say A locks for 10 s, B takes the lock at 11 s and
        // A unlocks at 12 s: the ids differ, the outcome is 1 and B keeps its lock.
        outcome = m_redis_client->eval_integer(kCompareAndDeleteScript, {key}, {lock_id});
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     "Redis error:Redis client error while unlocking for data point uri: " +
                                         uri.string() + HostText() + " What: " + e.what());
    }
    // Only outcome 2 means that this call removed the lock. A false result for 0 or 1 tells the
    // holder that its lock was no longer there, for instance because its validity ran out during
    // the work.
    switch (outcome) {
        case 0:
            LOG4CPLUS_TRACE(m_logger, "Unlocking data point:" << uri.string() << " not possible since no lock exists");
            return false;
        case 1:
            LOG4CPLUS_TRACE(m_logger, "Unlocking data point:" << uri.string()
                                                             << " not possible since lock exists but has different lock id:"
                                                             << " another client obtain a lock");
            return false;
        case 2:
            LOG4CPLUS_TRACE(m_logger, "Unlocking data point:" << uri.string() << " successful.");
            return true;
        default:
            LOG4CPLUS_TRACE(m_logger, "Unlocking data point:" << uri.string() << " failed.");
            return false;
    }
}

// The member templates are defined in a source file, so other translation units can link only to
// what is instantiated here. A new member or a changed signature has to be repeated in this list.
// Client is not used in the body; it is there because the macro that applies this one passes two
// arguments.
#define QEV_VIMO_INSTANTIATE_EXPIRY_AND_LOCKS(Provider, Client)                                                       \
    template void Provider::Expire(const zorv::kesh::Uri&, const ExpirePolicy&, bool);                          \
    template void Provider::ExpireOldSliced(const zorv::kesh::Uri&, const ExpirePolicy&);                       \
    template void Provider::ExpireOld(const zorv::kesh::Uri&, const ExpirePolicy&);                             \
    template void Provider::DeleteOld(const zorv::kesh::Uri&);                                                  \
    template std::string Provider::Lock(const zorv::kesh::Uri&, std::chrono::seconds, std::chrono::seconds);    \
    template std::string Provider::LockAndReadValue(const zorv::kesh::Uri&, std::chrono::seconds,               \
                                                    std::chrono::seconds, std::shared_ptr<QevVimoDpValueBase>&); \
    template std::string Provider::TakeLock(const zorv::kesh::Uri&, std::chrono::seconds, std::chrono::seconds, \
                                            bool, std::optional<std::string>*);                                 \
    template void Provider::ReleaseAfterFailure(const zorv::kesh::Uri&, const std::string&);                    \
    template bool Provider::Unlock(const zorv::kesh::Uri&, const std::string&);
QEV_VIMO_FOR_EACH_REDIS_PROVIDER(QEV_VIMO_INSTANTIATE_EXPIRY_AND_LOCKS)

}  // namespace zorv::vimo::impl
