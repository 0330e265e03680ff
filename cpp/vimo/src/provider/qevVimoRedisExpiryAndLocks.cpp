// Expiry of replaced values and the per-data-point lock of the Redis provider.
#include <log4cplus/loggingmacros.h>

#include <string_view>
#include <thread>
#include <vector>

#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoRedisProviderDefinitions.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::impl {

namespace {

constexpr std::chrono::milliseconds kLockRetryPause{5};

// Deletes the lock entry only while it holds the caller's id, in one step on the server.
// 0: no entry, 1: another id holds it, 2: deleted, 3: the deletion did not take effect.
constexpr const char* kUnlockScript = R"(
local holder = redis.call('GET', KEYS[1])
if not holder then return 0 end
if holder ~= ARGV[1] then return 1 end
if redis.call('DEL', KEYS[1]) == 1 then return 2 end
return 3)";

// The old-value operations never raise: a failure is logged at WARN, naming the action ("expire"
// or "delete"), and ends the operation.
template <class RedisError, class Body>
void LoggingFailures(log4cplus::Logger& logger, const char* action, const zorv::kesh::Uri& uri, Body&& body) {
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

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::ExpireSlices(const Uri& uri, const std::string& data_key, int32_t num_of_slices,
                                           std::chrono::milliseconds time_to_live) {
    // A count of 0 names the unsliced value, the single key "_0". Every PEXPIRE goes out in one
    // pipelined step (one round trip per server), not one round trip per slice.
    const int32_t count = SlicesToRelease(uri, data_key, num_of_slices);
    const std::vector<std::string> keys = SliceKeys(data_key, count);
    const std::vector<bool> expired = m_redis_client->pexpire_each(std::vector<std::string_view>(keys.begin(), keys.end()), time_to_live);
    for (int32_t i = 0; i < count; ++i) {
        if (!expired[static_cast<size_t>(i)])
            LOG4CPLUS_WARN(m_logger, " Expiring raw data point uri:" << uri.string() << " value for slice " << i
                                                                     << " from redis not successful");
    }
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::Expire(const Uri& uri, const ExpirePolicy& expire_policy, bool is_key_sliced) {
    if (is_key_sliced)
        ExpireOldSliced(uri, expire_policy);
    else
        ExpireOld(uri, expire_policy);
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::ExpireOldSliced(const Uri& uri, const ExpirePolicy& expire_policy) {
    if (!expire_policy.expire_old) {
        LOG4CPLUS_TRACE(m_logger, "Not expiring old keys for data point uri: " << uri.string());
        return;
    }
    LoggingFailures<REDISEXCEPTION>(m_logger, "expire", uri, [&] {
        const auto current = ReadValue(uri, ReadPolicy{});
        const int32_t slices = current->GetNumberOfSlices();
        if (slices < 0) return;
        ExpireSlices(uri, QevVimoUtil::GetDataKeyFromDataLocationKey(current->GetDataLocationKey()), slices,
                     std::chrono::milliseconds(expire_policy.expire_old_time_ms));
    });
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::ExpireOld(const Uri& uri, const ExpirePolicy& expire_policy) {
    if (!expire_policy.expire_old) {
        LOG4CPLUS_TRACE(m_logger, "Not expiring old keys for data point uri: " << uri.string());
        return;
    }
    LoggingFailures<REDISEXCEPTION>(m_logger, "expire", uri, [&] {
        m_redis_client->pexpire(ConstructKeyValue(uri), std::chrono::milliseconds(expire_policy.expire_old_time_ms));
    });
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::DeleteOld(const Uri& uri) {
    LoggingFailures<REDISEXCEPTION>(m_logger, "delete", uri, [&] { m_redis_client->del(ConstructKeyValue(uri)); });
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
std::string QEV_VIMO_REDIS_PROVIDER::Lock(const Uri& uri, std::chrono::seconds lock_validity_time,
                                          std::chrono::seconds timeout) {
    // A lock without a time to live would block the data point for ever once its holder died.
    if (lock_validity_time.count() <= 0)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException,
                               "Lock validity time must be positive, got " +
                                   std::to_string(lock_validity_time.count()) + " s for data point uri: " +
                                   uri.string());
    const std::string lock_id = QevVimoUtil::NewUUID();
    const std::string key = QevVimoUtil::MakeVimoUri(uri).string();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) throw QEV_CREATE_EXCEPTION(QevVimoTimeoutException, "");
        bool taken = false;
        try {
            taken = m_redis_client->set(key, lock_id, lock_validity_time, true);
        } catch (const REDISEXCEPTION& e) {
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                                   "Redis error:Redis client error while obtaining lock for data point uri: " +
                                       uri.string() + HostText() + " What: " + e.what());
        }
        if (taken) return lock_id;
        std::this_thread::sleep_for(kLockRetryPause);
    }
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
bool QEV_VIMO_REDIS_PROVIDER::Unlock(const Uri& uri, const std::string& lock_id) {
    const std::string key = QevVimoUtil::MakeVimoUri(uri).string();
    long long outcome = 0;
    try {
        outcome = m_redis_client->eval_integer(kUnlockScript, {key}, {lock_id});
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Redis client error while unlocking for data point uri: " + uri.string() +
                                   HostText() + " What: " + e.what());
    }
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

#define QEV_VIMO_INSTANTIATE_EXPIRY_AND_LOCKS(Provider, Client)                                                       \
    template void Provider::ExpireSlices(const zorv::kesh::Uri&, const std::string&, int32_t,                  \
                                         std::chrono::milliseconds);                                           \
    template void Provider::Expire(const zorv::kesh::Uri&, const ExpirePolicy&, bool);                          \
    template void Provider::ExpireOldSliced(const zorv::kesh::Uri&, const ExpirePolicy&);                       \
    template void Provider::ExpireOld(const zorv::kesh::Uri&, const ExpirePolicy&);                             \
    template void Provider::DeleteOld(const zorv::kesh::Uri&);                                                  \
    template std::string Provider::Lock(const zorv::kesh::Uri&, std::chrono::seconds, std::chrono::seconds);    \
    template bool Provider::Unlock(const zorv::kesh::Uri&, const std::string&);
QEV_VIMO_FOR_EACH_REDIS_PROVIDER(QEV_VIMO_INSTANTIATE_EXPIRY_AND_LOCKS)

}  // namespace zorv::vimo::impl
