// Expiry of replaced values and the data point lock of the Redis providers, over the single
// server and the cluster; the lock also across two processes.

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "LogCapture.h"
#include "RedisProviderTestSupport.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;
using zorv::kesh::Uri;
using zorv::log::testing::LogCapture;

class RedisExpiryLockTest : public RedisProviderTest {
protected:
    // The provider writes only records of data points: each is seeded with its configuration first.
    void WriteRecord(const Uri& uri) {
        SeedConfiguration(uri);
        const double value = 1.0;
        m_provider->WriteValue(uri, QevBasicDataType::DOUBLE, &value, sizeof value, 1, QevVimoDataLocation::VALUE, "",
                               ExpirePolicy{});
    }
    // A record pointing at `slices` raw slices of data key k (location key "alias/" + k).
    std::string WriteSlicedValue(const Uri& uri, const std::string& name, size_t slice_size) {
        const std::string key = RawKey(name);
        const std::string value(9, 's');
        const int32_t slices = m_provider->WriteValueRaw(uri, key, value.data(), value.size(), slice_size, {});
        SeedConfiguration(uri, QevBasicDataType::STRING);
        m_provider->WriteValueDataLocationKey(uri, "alias/" + key, 1, QevVimoDpQuality::OK, QevBasicDataType::STRING,
                                              QevVimoDataLocation::EXTERNALDB, "", slices, RecordWrite::kUpdate);
        return key;
    }
};

TEST_P(RedisExpiryLockTest, OldRecordExpiresAfterItsMilliseconds) {
    // Neither 2500 ms nor 999 ms may be cut to whole seconds (999 ms would be deleted at once).
    for (const long long expire_ms : {2500LL, 999LL}) {
        const Uri uri = MakeUri("old-" + std::to_string(expire_ms));
        WriteRecord(uri);
        ExpectExpiresAfter(Key(uri), expire_ms, [&] {
            m_provider->Expire(uri, ExpirePolicy{true, false, static_cast<size_t>(expire_ms), 0}, false);
        });
    }
    // Without "expire old" the record keeps living.
    const Uri uri = MakeUri("old-kept");
    WriteRecord(uri);
    m_provider->Expire(uri, ExpirePolicy{false, false, 1, 0}, false);
    EXPECT_EQ(PttlMs(Key(uri)), -1);
}

// The check of the tests above: a key that never expires fails it, also after an operation slower
// than the time to live (where the lower bound is off); one that expires passes, also when it
// expired while the operation was slow.
TEST_P(RedisExpiryLockTest, ExpiryCheckFailsOnlyWhereTheKeyNeverExpires) {
    struct Case {
        const char* name;
        long long set_ms;     // the key's time to live, 0: none
        long long expect_ms;  // what the check is told
        bool slow;            // the operation lasts longer than expect_ms
        bool fails;
    };
    for (const Case& c : {Case{"never-expires", 0, 60000, false, true}, Case{"never-expires-slow", 0, 5, true, true},
                          Case{"expires", 60000, 60000, false, false}, Case{"expired-slow", 5, 5, true, false}}) {
        SCOPED_TRACE(c.name);
        const std::string key = RawKey(c.name);
        auto operation = [&] {
            if (c.set_ms > 0)
                m_check->pipeline({{"SET", key, "v", "PX", std::to_string(c.set_ms)}});
            else
                m_check->mset({{key, "v"}});
            if (c.slow) std::this_thread::sleep_until(std::chrono::steady_clock::now() + 2ms * c.expect_ms);
        };
        if (c.fails)
            EXPECT_NONFATAL_FAILURE(ExpectExpiresAfter(key, c.expect_ms, operation), key + " never expires");
        else
            ExpectExpiresAfter(key, c.expect_ms, operation);
    }
}

TEST_P(RedisExpiryLockTest, OldSlicesNamedByTheRecordExpire) {
    struct Case {
        const char* name;
        size_t slice_size;
        int32_t keys;
    };
    // An unsliced old value expires like a sliced one: its grace time is kept.
    for (const Case& c : {Case{"sliced", 4, 3}, Case{"unsliced", 0, 1}}) {
        const Uri uri = MakeUri(c.name);
        const std::string key = WriteSlicedValue(uri, c.name, c.slice_size);
        m_provider->Expire(uri, ExpirePolicy{true, false, 600000, 0}, true);
        for (int32_t i = 0; i < c.keys; ++i) {
            const long long ttl = PttlMs(key + "_" + std::to_string(i));
            EXPECT_GT(ttl, 590000) << c.name << " " << i;
            EXPECT_LE(ttl, 600000) << c.name << " " << i;
        }
        EXPECT_EQ(PttlMs(Key(uri)), -1) << c.name;  // the record itself stays
    }
}

TEST_P(RedisExpiryLockTest, ExpiryFailuresAreOnlyLogged) {
    LogCapture log("QevVimoRedisDataPointProvider");
    const Uri value_record = MakeUri("inline");
    WriteRecord(value_record);
    m_provider->ExpireOldSliced(value_record, ExpirePolicy{true, false, 1000, 0});
    EXPECT_EQ(log.Messages(log4cplus::WARN_LOG_LEVEL),
              std::vector<std::string>{"Redis client error while trying to expire old data point value for data point uri: " +
                                       value_record.string() + " What: location key invalid. Could not extract data key"});

    log.Clear();
    const Uri uri = MakeUri("not-expired");
    m_provider->ExpireOldSliced(uri, ExpirePolicy{false, false, 1000, 0});
    m_provider->ExpireOld(uri, ExpirePolicy{false, false, 1000, 0});
    EXPECT_EQ(log.Count(log4cplus::TRACE_LOG_LEVEL, "Not expiring old keys for data point uri: " + uri.string()), 2u);

    WriteRecord(uri);
    m_provider->DeleteOld(uri);
    EXPECT_EQ(m_check->exists(Key(uri)), 0);
    m_provider->DeleteOld(uri);  // nothing there: no warning
    EXPECT_TRUE(log.Messages(log4cplus::WARN_LOG_LEVEL).empty());
}

TEST_P(RedisExpiryLockTest, LockIsExclusiveUntilUnlockedOrExpired) {
    const Uri uri = MakeUri("motors/A0");
    const Uri same = MakeUri("motors/a0");
    const std::string entry = "qev.vimo:///" + Key(same).substr(1);
    EXPECT_THROW(m_provider->Lock(uri, 10s, 0s), QevVimoTimeoutException);
    EXPECT_EQ(m_check->exists(entry), 0);  // a zero time-out sends no SET
    // A lock that never expires is refused: it would block the data point for ever.
    for (auto validity : {0s, -5s}) {
        EXPECT_THROW(m_provider->Lock(uri, validity, 1s), QevVimoException) << validity.count();
        EXPECT_EQ(m_check->exists(entry), 0);
    }

    const std::string id = m_provider->Lock(uri, 10s, 1s);
    EXPECT_EQ(m_check->get(entry), id);
    const auto start = std::chrono::steady_clock::now();
    try {
        m_provider->Lock(same, 10s, 1s);  // same entry, any case
        ADD_FAILURE() << "a second lock was taken";
    } catch (const QevVimoTimeoutException& e) {
        // The text names the data point, the wait and the server that holds the lock.
        EXPECT_EQ(std::string(e.what()), "The lock of data point uri: " + same.string() +
                                             " stayed taken by another holder for the whole wait of 1 s. Host:" +
                                             m_check->server_of(entry));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

    EXPECT_FALSE(m_provider->Unlock(uri, "another-id"));
    EXPECT_EQ(m_check->get(entry), id);
    EXPECT_TRUE(m_provider->Unlock(same, id));
    EXPECT_FALSE(m_provider->Unlock(uri, id));

    // A lock never released ends with its validity.
    m_provider->Lock(uri, 1s, 1s);
    const std::string later = m_provider->Lock(uri, 10s, 5s);
    EXPECT_EQ(m_check->get(entry), later);
    EXPECT_TRUE(m_provider->Unlock(uri, later));
}

// The record comes with the lock, at once or after another holder let go; a read of it failing
// once the lock was taken leaves the lock free (the caller never learns its id).
TEST_P(RedisExpiryLockTest, LockAndReadValueReadsTheGuardedRecordOrLeavesTheLockFree) {
    const Uri uri = MakeUri("guarded");
    const std::string entry = "qev.vimo:///" + Key(uri).substr(1);
    WriteRecord(uri);
    for (const bool contended : {false, true}) {
        SCOPED_TRACE(contended ? "after another holder" : "at once");
        if (contended) m_provider->Lock(uri, 1s, 1s);  // ends with its validity
        std::shared_ptr<QevVimoDpValueBase> current;
        const std::string id = m_provider->LockAndReadValue(uri, 10s, 5s, current);
        ASSERT_TRUE(current);
        EXPECT_EQ(current->GetTimestamp(), 1);
        EXPECT_TRUE(m_provider->Unlock(uri, id));
    }
    // A record the GET refuses (a key of another type).
    m_check->del(Key(uri));
    const auto hset = m_check->pipeline({{"HSET", Key(uri), "field", "value"}});
    ASSERT_EQ(hset.at(0).type, zorv::redis::Reply::Type::Integer);
    for (const bool contended : {false, true}) {
        SCOPED_TRACE(contended ? "after another holder" : "at once");
        if (contended) m_provider->Lock(uri, 1s, 1s);
        std::shared_ptr<QevVimoDpValueBase> current;
        EXPECT_THROW(m_provider->LockAndReadValue(uri, 10s, 5s, current), QevVimoStorageError);
        EXPECT_EQ(m_check->exists(entry), 0);
    }
    m_check->del(Key(uri));
}

TEST_P(RedisExpiryLockTest, UnlockTellsWhyItFailed) {
    LogCapture log("QevVimoRedisDataPointProvider");
    const Uri uri = MakeUri("why");
    const std::string id = m_provider->Lock(uri, 10s, 1s);
    m_provider->Unlock(uri, "stale");
    m_provider->Unlock(uri, id);
    m_provider->Unlock(uri, id);
    const std::string prefix = "Unlocking data point:" + uri.string();
    EXPECT_EQ(log.Count(log4cplus::TRACE_LOG_LEVEL,
                        prefix + " not possible since lock exists but has different lock id: another client obtain a lock"),
              1u);
    EXPECT_EQ(log.Count(log4cplus::TRACE_LOG_LEVEL, prefix + " successful."), 1u);
    EXPECT_EQ(log.Count(log4cplus::TRACE_LOG_LEVEL, prefix + " not possible since no lock exists"), 1u);
}

// Counters in memory shared by the two processes.
struct SharedCounters {
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> acquisitions{0};
    std::atomic<int> failed_unlocks{0};
};

// Takes and releases the lock `rounds` times, recording whether anyone else held it meanwhile.
void ContendForLock(QevVimoDataPointProvider& provider, const Uri& uri, int rounds, SharedCounters& counters) {
    for (int i = 0; i < rounds; ++i) {
        const std::string id = provider.Lock(uri, 10s, 30s);
        if (counters.holders.fetch_add(1) != 0) counters.overlaps.fetch_add(1);
        counters.acquisitions.fetch_add(1);
        std::this_thread::sleep_for(2ms);  // hold it a little, so the other process must wait
        counters.holders.fetch_sub(1);
        if (!provider.Unlock(uri, id)) counters.failed_unlocks.fetch_add(1);
    }
}

TEST_P(RedisExpiryLockTest, TwoProcessesNeverHoldTheLockTogether) {
    void* memory = ::mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* counters = new (memory) SharedCounters();
    const Uri uri = MakeUri("contended");
    constexpr int kRounds = 40;

    m_provider.reset();  // the child makes its own provider and connections
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        try {
            ContendForLock(*NewProvider(), uri, kRounds, *counters);
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    ContendForLock(*NewProvider(), uri, kRounds, *counters);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(counters->acquisitions.load(), 2 * kRounds);
    EXPECT_EQ(counters->overlaps.load(), 0);
    EXPECT_EQ(counters->failed_unlocks.load(), 0);
    ::munmap(memory, sizeof(SharedCounters));

    // The id of a lock that expired and was taken by another holder no longer releases it.
    auto first = NewProvider();
    auto second = NewProvider();
    const std::string stale = first->Lock(uri, 1s, 1s);
    const std::string current = second->Lock(uri, 10s, 5s);
    EXPECT_FALSE(first->Unlock(uri, stale));
    EXPECT_TRUE(second->Unlock(uri, current));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RedisExpiryLockTest, ::testing::Values(RedisKind::Single, RedisKind::Cluster),
                         KindName);

}  // namespace
}  // namespace zorv::vimo::testing
