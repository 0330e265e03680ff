// Raw values of the Redis provider: bytes kept outside a record, cut into slices, transferred one
// after another or on the caller-supplied thread pool.
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "provider/qevVimoCallContext.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoRedisProviderDefinitions.h"
#include "thread_pool.h"

namespace zorv::vimo::impl {

namespace {

const char* YesNo(const std::shared_ptr<thread_pool>& pool) { return pool ? "YES" : "NO"; }

// Waits for every future, whatever happens: pooled tasks may read the caller's buffer.
template <class T>
void WaitForAll(std::vector<std::future<T>>& futures) {
    for (auto& future : futures) future.wait();
}

}  // namespace

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::WriteValueAndExpire(const Uri& uri, const Slices& slices,
                                                  const ExpirePolicy& expire_policy) {
    LOG4CPLUS_TRACE(m_logger, "Writing value slice with key: " << slices.front().first << " (of " << slices.size()
                                                               << ") for data point uri: " << uri.string()
                                                               << " to Redis. Thread id:" << std::this_thread::get_id());
    const auto start = std::chrono::steady_clock::now();
    try {
        // Value and time to live in one command: a slice never exists without its expiry. Every
        // slice goes out in one pipelined step, sent from the caller's bytes.
        const bool with_ttl = expire_policy.expire_new && expire_policy.expire_new_time_ms > 0;
        m_redis_client->set_each(slices, std::chrono::milliseconds(with_ttl ? expire_policy.expire_new_time_ms : 0));
        if (expire_policy.expire_new && !with_ttl) {
            std::vector<std::string_view> keys;
            for (const auto& slice : slices) keys.push_back(slice.first);
            m_redis_client->pexpire_each(keys, std::chrono::milliseconds(0));
        }
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Redis client error writing data point value for data point uri: " +
                                   uri.string() + HostText() + " What: " + e.what());
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    LOG4CPLUS_TRACE(m_logger, "Finished writing value slice with key: "
                                  << slices.front().first << " (of " << slices.size()
                                  << ") for data point uri: " << uri.string()
                                  << " to Redis. Write time(ms): " << elapsed.count()
                                  << " Thread id:" << std::this_thread::get_id());
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
int32_t QEV_VIMO_REDIS_PROVIDER::WriteValueRaw(const Uri& uri, const std::string& key_name, const char* value,
                                               size_t value_size, size_t slice_size,
                                               const ExpirePolicy& expire_policy) {
    if (slice_size == 0) {
        const std::string key = ConstructKeySliceName(key_name, 0);
        WriteValueAndExpire(uri, {{key, REDISSTRINGVIEW(value, value_size)}}, expire_policy);
        return 0;
    }
    // At least one slice: an empty value is the single empty slice "_0", so it reads back.
    const size_t count = std::max<size_t>(1, (value_size + slice_size - 1) / slice_size);
    std::vector<std::string> keys;
    keys.reserve(count);  // the slices view these keys: never reallocated
    Slices slices;
    slices.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t position = i * slice_size;
        keys.push_back(ConstructKeySliceName(key_name, static_cast<int32_t>(i)));
        slices.emplace_back(keys.back(), REDISSTRINGVIEW(value + position, std::min(slice_size, value_size - position)));
    }

    const std::shared_ptr<thread_pool> pool = QevVimoCallContext::GetThreadPool();
    LOG4CPLUS_TRACE(m_logger, "Are we using user provided thread pool for writing for data point uri: "
                                  << uri.string() << " " << YesNo(pool));
    if (!pool) {
        WriteValueAndExpire(uri, slices, expire_policy);
        return static_cast<int32_t>(count);
    }
    std::vector<std::future<bool>> futures;
    try {
        for (size_t i = 0; i < count; ++i) {
            futures.push_back(pool->submit([self = this->shared_from_this(), uri, key = keys[i],
                                            bytes = slices[i].second, expire_policy] {
                self->WriteValueAndExpire(uri, {{key, bytes}}, expire_policy);
            }));
        }
    } catch (...) {
        WaitForAll(futures);
        throw;
    }
    // Only our own tasks are awaited (not the whole pool): no task reads `value` after this.
    WaitForAll(futures);
    for (auto& future : futures) future.get();  // the first failed slice, in slice order
    return static_cast<int32_t>(count);
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::CheckSliceCount(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                                              size_t first_length) const {
    constexpr size_t MAX_VALUE_SIZE = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    const size_t most = first_length == 0 ? 1 : (MAX_VALUE_SIZE + first_length - 1) / first_length;
    if (num_of_slices < 0 || static_cast<size_t>(num_of_slices) > most)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Value of data point uri: " + uri.string() + " under key " + key_name +
                                   " names " + std::to_string(num_of_slices) + " slices, more than a value of at most " +
                                   std::to_string(MAX_VALUE_SIZE) + " bytes with a first slice of " +
                                   std::to_string(first_length) + " bytes can have" + HostText());
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::PersistValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices) {
    const int32_t count = std::max<int32_t>(num_of_slices, 1);
    const std::vector<std::string> keys = SliceKeys(key_name, count);
    std::vector<bool> persisted;
    try {
        persisted = m_redis_client->persist_each(std::vector<std::string_view>(keys.begin(), keys.end()));
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Making the value slices of data point uri: " + uri.string() +
                                   " under key " + key_name + " persistent failed." + HostText() +
                                   " What: " + e.what());
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!persisted[static_cast<size_t>(i)])
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                                   "Redis error:Value slice with key: " + keys[static_cast<size_t>(i)] +
                                       " for data point uri: " + uri.string() +
                                       " expired before the record naming it was stored" + HostText());
    }
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
int32_t QEV_VIMO_REDIS_PROVIDER::SlicesToRelease(const Uri& uri, const std::string& key_name, int32_t num_of_slices) {
    if (num_of_slices < 2) return 1;
    const auto first_length = static_cast<size_t>(m_redis_client->strlen(ConstructKeySliceName(key_name, 0)));
    if (first_length == 0) return 1;
    CheckSliceCount(uri, key_name, num_of_slices, first_length);
    return num_of_slices;
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
std::string QEV_VIMO_REDIS_PROVIDER::ReadValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                                                  ReadPolicy read_policy) {
    if (num_of_slices == 0) {
        const std::string key = ConstructKeySliceName(key_name, 0);
        std::optional<std::string> bytes = ReadWithAttempts(key, uri, read_policy);
        if (!bytes) {
            LOG4CPLUS_TRACE(m_logger, "Value currently missing for data point uri: " << uri.string()
                                                                                    << " in Redis for key slice:" << key);
            throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
        }
        return std::move(*bytes);
    }
    if (num_of_slices < 0)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Invalid number of slices. Should be >= 0 for data point uri: " + uri.string());

    const std::shared_ptr<thread_pool> pool = QevVimoCallContext::GetThreadPool();
    LOG4CPLUS_TRACE(m_logger, "Are we using user provided thread pool for reading for data point uri: "
                                  << uri.string() << " " << YesNo(pool));
    auto present = [&](const std::string& key, std::optional<std::string> bytes) {
        if (!bytes) {
            LOG4CPLUS_TRACE(m_logger, "Value slice with key: " << key << " for data point uri: " << uri.string()
                                                               << " in Redis not found");
            throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
        }
        return std::move(*bytes);
    };
    // Slice 0 first: its length bounds the count before anything else is fetched. Nothing is
    // reserved from the count: the joined value grows with the bytes actually received.
    const std::string first_key = ConstructKeySliceName(key_name, 0);
    std::string joined = present(first_key, ReadWithAttempts(first_key, uri, read_policy));
    CheckSliceCount(uri, key_name, num_of_slices, joined.size());
    if (num_of_slices == 1) return joined;

    if (!pool) {
        for (int32_t i = 1; i < num_of_slices; ++i) {
            const std::string key = ConstructKeySliceName(key_name, i);
            joined += present(key, ReadWithAttempts(key, uri, read_policy));
        }
        return joined;
    }
    // Tasks own what they use: after a failure the remaining ones finish in the background.
    std::vector<std::future<std::optional<std::string>>> futures;
    futures.reserve(static_cast<size_t>(num_of_slices - 1));
    for (int32_t i = 1; i < num_of_slices; ++i) {
        futures.push_back(pool->submit([self = this->shared_from_this(), uri, key = ConstructKeySliceName(key_name, i),
                                        read_policy] { return self->ReadWithAttempts(key, uri, read_policy); }));
    }
    for (int32_t i = 1; i < num_of_slices; ++i) joined += present(ConstructKeySliceName(key_name, i), futures[i - 1].get());
    return joined;
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::ReadSliceInto(const Uri& uri, const std::string& key, ReadPolicy read_policy,
                                            char* destination, size_t expected) {
    std::optional<size_t> length;
    ReadWithAttempts(key, uri, read_policy, [&](REDISCLIENT& client) {
        return (length = client.get_into(key, destination, expected)).has_value();
    });
    if (!length) {
        LOG4CPLUS_TRACE(m_logger, "Value slice with key: " << key << " for data point uri: " << uri.string()
                                                           << " in Redis not found");
        throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
    }
    if (*length != expected)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Value slice with key: " + key + " for data point uri: " + uri.string() +
                                   " holds " + std::to_string(*length) + " bytes, expected " +
                                   std::to_string(expected) + HostText());
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::ReadValueRawInto(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                                               ReadPolicy read_policy,
                                               const std::function<char*(size_t size)>& destination) {
    if (num_of_slices < 2) {
        QevVimoDataPointProviderImplBase::ReadValueRawInto(uri, key_name, num_of_slices, read_policy, destination);
        return;
    }
    // Slices are never rewritten (a new value gets a new key), so the sizes read here hold. A
    // slice of a sliced value is never empty: a length of 0 is a missing slice.
    auto length_of = [&](int32_t slice) {
        const std::string key = ConstructKeySliceName(key_name, slice);
        long long length = 0;
        const bool found =
            ReadWithAttempts(key, uri, read_policy, [&](REDISCLIENT& client) { return (length = client.strlen(key)) > 0; });
        if (!found) {
            LOG4CPLUS_TRACE(m_logger, "Value slice with key: " << key << " for data point uri: " << uri.string()
                                                               << " in Redis not found");
            throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
        }
        return static_cast<size_t>(length);
    };
    const size_t slice_size = length_of(0);
    CheckSliceCount(uri, key_name, num_of_slices, slice_size);
    const size_t last_size = length_of(num_of_slices - 1);
    if (last_size > slice_size)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Value slices of data point uri: " + uri.string() + " under key " +
                                   key_name + " are inconsistent: first " + std::to_string(slice_size) +
                                   " bytes, last " + std::to_string(last_size) + " bytes" + HostText());
    const size_t total = slice_size * static_cast<size_t>(num_of_slices - 1) + last_size;
    char* target = destination(total);
    auto size_of = [&](int32_t slice) { return slice + 1 < num_of_slices ? slice_size : last_size; };

    const std::shared_ptr<thread_pool> pool = QevVimoCallContext::GetThreadPool();
    LOG4CPLUS_TRACE(m_logger, "Are we using user provided thread pool for reading for data point uri: "
                                  << uri.string() << " " << YesNo(pool));
    if (!pool) {
        for (int32_t i = 0; i < num_of_slices; ++i)
            ReadSliceInto(uri, ConstructKeySliceName(key_name, i), read_policy, target + slice_size * i, size_of(i));
        return;
    }
    // The tasks write into the caller's memory: every one has ended before this returns or raises.
    std::vector<std::future<bool>> futures;
    futures.reserve(static_cast<size_t>(num_of_slices));
    try {
        for (int32_t i = 0; i < num_of_slices; ++i) {
            futures.push_back(pool->submit([this, &uri, key = ConstructKeySliceName(key_name, i), read_policy,
                                            place = target + slice_size * i, length = size_of(i)] {
                ReadSliceInto(uri, key, read_policy, place, length);
            }));
        }
    } catch (...) {
        WaitForAll(futures);
        throw;
    }
    WaitForAll(futures);
    for (auto& future : futures) future.get();  // the first failed slice, in slice order
}

QEV_VIMO_REDIS_PROVIDER_TEMPLATE
void QEV_VIMO_REDIS_PROVIDER::DeleteValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                                             int64_t expire_time_ms) {
    if (num_of_slices < 0) return;
    try {
        if (expire_time_ms > 0) {
            // Unsliced values too: a grace time is never turned into a deletion at once.
            ExpireSlices(uri, key_name, num_of_slices, std::chrono::milliseconds(expire_time_ms));
        } else if (num_of_slices == 0) {
            if (m_redis_client->del(ConstructKeySliceName(key_name, 0)) == 0)
                LOG4CPLUS_WARN(m_logger,
                               "Deleting raw data point uri:" << uri.string() << " value from redis not successful");
        } else {
            // Every DEL in one pipelined step (one round trip per server).
            const std::vector<std::string> keys = SliceKeys(key_name, SlicesToRelease(uri, key_name, num_of_slices));
            const std::vector<bool> deleted = m_redis_client->del_each(std::vector<std::string_view>(keys.begin(), keys.end()));
            for (size_t i = 0; i < keys.size(); ++i) {
                if (!deleted[i])
                    LOG4CPLUS_WARN(m_logger, "Deleting raw data point uri:" << uri.string() << " value for slice " << i
                                                                            << " from redis not successful");
            }
        }
    } catch (const REDISEXCEPTION& e) {
        const std::string text = "Error deleting/expiring data point uri: " + uri.string() + " raw values. " +
                                 HostText() + " What:" + e.what();
        LOG4CPLUS_TRACE(m_logger, text);
        throw QEV_CREATE_EXCEPTION(QevVimoStorageError, "Redis error:" + text);
    }
}

#define QEV_VIMO_INSTANTIATE_RAW_VALUES(Provider, Client)                                                                  \
    template void Provider::WriteValueAndExpire(const zorv::kesh::Uri&, const Slices&, const ExpirePolicy&);      \
    template int32_t Provider::WriteValueRaw(const zorv::kesh::Uri&, const std::string&, const char*, size_t, size_t, \
                                             const ExpirePolicy&);                                                   \
    template std::string Provider::ReadValueRaw(const zorv::kesh::Uri&, const std::string&, int32_t, ReadPolicy);    \
    template void Provider::ReadSliceInto(const zorv::kesh::Uri&, const std::string&, ReadPolicy, char*, size_t);     \
    template void Provider::ReadValueRawInto(const zorv::kesh::Uri&, const std::string&, int32_t, ReadPolicy,        \
                                             const std::function<char*(size_t)>&);                                   \
    template void Provider::DeleteValueRaw(const zorv::kesh::Uri&, const std::string&, int32_t, int64_t);      \
    template void Provider::PersistValueRaw(const zorv::kesh::Uri&, const std::string&, int32_t);            \
    template int32_t Provider::SlicesToRelease(const zorv::kesh::Uri&, const std::string&, int32_t);          \
    template void Provider::CheckSliceCount(const zorv::kesh::Uri&, const std::string&, int32_t, size_t) const;
QEV_VIMO_FOR_EACH_REDIS_PROVIDER(QEV_VIMO_INSTANTIATE_RAW_VALUES)

}  // namespace zorv::vimo::impl
