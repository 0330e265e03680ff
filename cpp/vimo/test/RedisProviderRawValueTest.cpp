// Raw value slices of the Redis providers, with and without a caller-supplied thread pool, over
// the single server and the cluster.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "LogCapture.h"
#include "RedisProviderTestSupport.h"
#include "TestServers.h"
#include "provider/qevVimoCallContext.h"
#include "support/RoundTrips.h"
#include "thread_pool.h"

namespace zorv::vimo::testing {
namespace {

using ::testing::HasSubstr;
using zorv::kesh::Uri;
using zorv::log::testing::LogCapture;

constexpr int32_t kSliceBatch = impl::RedisSingleProviderBase::kSliceBatch;

// Installs a pool for slice transfers (or none) for the lifetime of the object.
class PoolInUse {
public:
    explicit PoolInUse(bool use) {
        std::shared_ptr<thread_pool> pool = use ? std::make_shared<thread_pool>(3) : nullptr;
        QevVimoCallContext::SetThreadPool(pool);
    }
    ~PoolInUse() {
        std::shared_ptr<thread_pool> none;
        QevVimoCallContext::SetThreadPool(none);
    }
};

// Bytes that differ from their neighbours, so a slice out of place shows.
std::string Patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// Equal bytes, or where they first differ: values of megabytes are not printed whole.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const size_t common = std::min(actual.size(), expected.size());
    const size_t at = static_cast<size_t>(
        std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common), expected.begin()).first -
        actual.begin());
    return ::testing::AssertionFailure() << actual.size() << " bytes, expected " << expected.size()
                                         << "; they differ from byte " << at;
}

// `count` slices of `size` bytes, then one of `last`.
std::vector<size_t> Sizes(size_t count, size_t size, size_t last) {
    std::vector<size_t> sizes(count, size);
    sizes.push_back(last);
    return sizes;
}

class RedisRawValueTest : public RedisProviderTest {
protected:
    void SetUp() override {
        RedisProviderTest::SetUp();
        m_uri = MakeUri("raw");
    }
    // Round trips a pipelined step takes at most: one per server (the test cluster has three).
    uint64_t Nodes() const { return GetParam() == RedisKind::Single ? 1 : 3; }

    Uri m_uri;
};

TEST_P(RedisRawValueTest, SlicesAreWrittenAndJoinedInOrder) {
    struct Case {
        const char* name;
        std::string value;
        size_t slice_size;
        int32_t slices;
        std::vector<size_t> stored;  // bytes of _0, _1, ...
    };
    const std::vector<Case> cases{
        {"ten-by-four", "0123456789", 4, 3, {4, 4, 2}},
        {"many-slices", "abcdefghijklmnopqrstuvwxyz", 3, 9, {3, 3, 3, 3, 3, 3, 3, 3, 2}},
        {"even-slices", "abcdef", 2, 3, {2, 2, 2}},
        {"unsliced", "0123456789", 0, 0, {10}},
        {"exactly-one-slice", "abcd", 4, 1, {4}},
        {"binary", std::string("a\0b\0c", 5), 2, 3, {2, 2, 1}},
        // An empty value is the one empty slice "_0", so it reads back.
        {"empty-sliced", "", 4, 1, {0}},
        {"empty-unsliced", "", 0, 0, {0}},
        // Slices beyond those asked for with the sizes, and slices longer than their share of
        // what is asked for with them.
        {"past-the-first-window", Patterned(199), 2, 100, Sizes(99, 2, 1)},
        {"longer-than-its-share", Patterned((5u << 20) + 1), 2u << 20, 3, {2u << 20, 2u << 20, (1u << 20) + 1}},
    };
    for (bool pooled : {false, true}) {
        PoolInUse pool(pooled);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pooled ? " pooled" : ""));
            const std::string key = RawKey(std::string(c.name) + (pooled ? "-pooled" : ""));
            EXPECT_EQ(m_provider->WriteValueRaw(m_uri, key, c.value.data(), c.value.size(), c.slice_size, {}),
                      c.slices);
            for (size_t i = 0; i < c.stored.size(); ++i)
                EXPECT_EQ(m_check->get(key + "_" + std::to_string(i)).value_or("<absent>").size(), c.stored[i]) << i;
            EXPECT_FALSE(m_check->get(key + "_" + std::to_string(c.stored.size())).has_value());
            EXPECT_TRUE(SameBytes(m_provider->ReadValueRaw(m_uri, key, c.slices, ReadPolicy{1}), c.value));
            // The same bytes received into the caller's memory, sized once.
            std::string received;
            int sized = 0;
            m_provider->ReadValueRawInto(m_uri, key, c.slices, ReadPolicy{1}, [&](size_t size) {
                ++sized;
                received.assign(size, '?');
                return &received[0];
            });
            EXPECT_EQ(sized, 1);
            EXPECT_TRUE(SameBytes(received, c.value));
            if (c.slices <= 1) {
                EXPECT_EQ(m_provider->ReadValueRaw(m_uri, key, 1 - c.slices, ReadPolicy{1}), c.value);
            }
        }
    }
}

TEST_P(RedisRawValueTest, NewSlicesGetTheNewTimeToLive) {
    const std::string key = RawKey("ttl");
    const std::string value(9, 'v');
    ASSERT_EQ(m_provider->WriteValueRaw(m_uri, key, value.data(), value.size(), 4, ExpirePolicy{true, true, 1, 60000}),
              3);
    for (int i = 0; i < 3; ++i) {
        const long long ttl = PttlMs(key + "_" + std::to_string(i));
        EXPECT_GT(ttl, 50000) << i;
        EXPECT_LE(ttl, 60000) << i;
    }
    // Made persistent in one step once a record names them; slices persistent already (a value
    // persisted again by a recovery, or partly persistent) are kept, and the answer tells whether
    // some time to live was taken off; a slice that expired meanwhile refuses the whole value.
    EXPECT_TRUE(m_provider->PersistValueRaw(m_uri, key, 3, {}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(PttlMs(key + "_" + std::to_string(i)), -1) << i;
    EXPECT_FALSE(m_provider->PersistValueRaw(m_uri, key, 3, {}));
    ASSERT_TRUE(m_check->pexpire(key + "_1", std::chrono::milliseconds(60000)));
    EXPECT_TRUE(m_provider->PersistValueRaw(m_uri, key, 3, {}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(PttlMs(key + "_" + std::to_string(i)), -1) << i;
    ASSERT_EQ(m_provider->WriteValueRaw(m_uri, key, value.data(), value.size(), 4, ExpirePolicy{true, true, 1, 60000}),
              3);
    const std::string first_slice = key + "_0";
    ASSERT_EQ(m_check->pipeline({{"PERSIST", first_slice}}).at(0).integer, 1);
    m_check->del(key + "_2");
    try {
        m_provider->PersistValueRaw(m_uri, key, 3, {});
        ADD_FAILURE() << "no exception";
    } catch (const QevVimoStorageError& e) {
        EXPECT_THAT(e.what(), HasSubstr("slice with key: " + key + "_2 "));
    }
}

TEST_P(RedisRawValueTest, BadSliceCountsAndMissingSlices) {
    try {
        m_provider->ReadValueRaw(m_uri, RawKey("any"), -1, ReadPolicy{1});
        ADD_FAILURE() << "no exception";
    } catch (const QevVimoStorageError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Invalid number of slices. Should be >= 0 for data point uri: " + m_uri.string()));
    }

    const std::string key = RawKey("gap");
    const std::string value = "aaaabbbbcc";
    ASSERT_EQ(m_provider->WriteValueRaw(m_uri, key, value.data(), value.size(), 4, {}), 3);
    m_check->del(key + "_1");
    for (bool pooled : {false, true}) {
        PoolInUse pool(pooled);
        LogCapture log("QevVimoRedisDataPointProvider");
        try {
            m_provider->ReadValueRaw(m_uri, key, 3, ReadPolicy{2});
            ADD_FAILURE() << "no exception";
        } catch (const QevVimoDpUndefinedException& e) {
            EXPECT_THAT(e.what(), HasSubstr(m_uri.string()));
        }
        EXPECT_EQ(log.Count(log4cplus::TRACE_LOG_LEVEL, "Value slice with key: " + key + "_1 for data point uri: " +
                                                            m_uri.string() + " in Redis not found"),
                  1u);
        std::string into;
        auto destination = [&](size_t size) {
            into.assign(size, '?');
            return &into[0];
        };
        EXPECT_THROW(m_provider->ReadValueRawInto(m_uri, key, 3, ReadPolicy{1}, destination),
                     QevVimoDpUndefinedException);
    }

    // Slices whose sizes cannot be those of one value are refused, never read past or short.
    struct Broken {
        const char* name;
        std::vector<std::string> slices;
    };
    for (const Broken& b : std::vector<Broken>{{"short-middle", {"aaaa", "bb", "cc"}},
                                               {"long-middle", {"aaaa", "bbbbbb", "cc"}},
                                               {"long-last", {"aaaa", "bbbb", "ccccc"}}}) {
        const std::string broken = RawKey(b.name);
        for (size_t i = 0; i < b.slices.size(); ++i) m_check->mset({{broken + "_" + std::to_string(i), b.slices[i]}});
        for (bool pooled : {false, true}) {
            PoolInUse pool(pooled);
            std::string into;
            EXPECT_THROW(m_provider->ReadValueRawInto(m_uri, broken, 3, ReadPolicy{1},
                                                      [&](size_t size) {
                                                          into.assign(size, '?');
                                                          return &into[0];
                                                      }),
                         QevVimoStorageError)
                << b.name << (pooled ? " pooled" : "");
        }
    }

    // A slice that is no string is named, whichever it is: the read of its size is refused.
    for (int32_t wrong = 0; wrong < 3; ++wrong) {
        const std::string typed = RawKey("wrong-type-" + std::to_string(wrong));
        const std::string wrong_slice = typed + "_" + std::to_string(wrong);
        for (int32_t i = 0; i < 3; ++i) m_check->mset({{typed + "_" + std::to_string(i), i == 2 ? "cc" : "aaaa"}});
        m_check->del(wrong_slice);
        ASSERT_EQ(m_check->pipeline({{"HSET", wrong_slice, "field", "aaaa"}}).at(0).integer, 1);
        for (bool pooled : {false, true}) {
            SCOPED_TRACE(wrong_slice + (pooled ? " pooled" : ""));
            PoolInUse pool(pooled);
            try {
                m_provider->ReadValueRaw(m_uri, typed, 3, ReadPolicy{1});
                ADD_FAILURE() << "no exception";
            } catch (const QevVimoStorageError& e) {
                EXPECT_THAT(e.what(), HasSubstr("Value slice with key: " + wrong_slice + " for data point uri: " +
                                                m_uri.string() + " cannot be read: WRONGTYPE"));
            }
        }
    }
}

// A count from a record or message that no value of slice 0's length can have is refused before
// anything more is fetched, reserved or looped over (it would otherwise reserve petabytes or send
// billions of commands).
TEST_P(RedisRawValueTest, ImpossibleSliceCountsAreRefusedUpFront) {
    constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* name;
        std::string first_slice;
        int32_t slices;
        std::string told;  // after the key, which is told before it
    };
    const std::string too_many = " slices, more than a value of at most 2147483647 bytes with a first slice of ";
    const std::vector<Case> cases{
        {"max-count", std::string(16, 'a'), MAX, " names " + std::to_string(MAX) + too_many + "16 bytes can have"},
        // bound: ceil(MAX / 1000)
        {"one-above-the-bound", std::string(1000, 'b'), MAX / 1000 + 2,
         " names " + std::to_string(MAX / 1000 + 2) + too_many + "1000 bytes can have"},
        // a sliced value has no empty slice
        {"empty-first-slice", "", 2, " names 2 slices, but its first slice <key>_0 is empty"},
    };
    for (bool pooled : {false, true}) {
        PoolInUse pool(pooled);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pooled ? " pooled" : ""));
            const std::string key = RawKey(std::string(c.name) + (pooled ? "-pooled" : ""));
            for (const char* slice : {"_0", "_1"}) m_check->mset({{key + slice, c.first_slice}});
            try {
                m_provider->ReadValueRaw(m_uri, key, c.slices, ReadPolicy{1});
                ADD_FAILURE() << "no exception";
            } catch (const QevVimoStorageError& e) {
                std::string told = c.told;
                if (const size_t at = told.find("<key>"); at != std::string::npos) told.replace(at, 5, key);
                EXPECT_THAT(e.what(),
                            HasSubstr("Value of data point uri: " + m_uri.string() + " under key " + key + told));
            }
            bool sized = false;
            EXPECT_THROW(m_provider->ReadValueRawInto(m_uri, key, c.slices, ReadPolicy{1},
                                                      [&](size_t) -> char* {
                                                          sized = true;
                                                          return nullptr;
                                                      }),
                         QevVimoStorageError);
            EXPECT_FALSE(sized);
            // A release sends one batch of commands: the slices that are there expire, and the
            // missing ones of the batch end it.
            LogCapture log("QevVimoRedisDataPointProvider");
            EXPECT_LE(RoundTripsOf([&] { m_provider->DeleteValueRaw(m_uri, key, c.slices, 60000); }), Nodes());
            EXPECT_GT(PttlMs(key + "_1"), 0);
            const int32_t missing = std::min(c.slices, kSliceBatch) - 2;
            const auto warnings = log.Messages(log4cplus::WARN_LOG_LEVEL);
            if (missing == 0) {
                EXPECT_TRUE(warnings.empty());
            } else {
                ASSERT_EQ(warnings.size(), 1u);
                EXPECT_THAT(warnings[0], HasSubstr(" value for slice 2 from redis not successful (" +
                                                   std::to_string(missing) + " slices missing)"));
            }
        }
    }
    // The bound itself is a count a value can have: the read goes on and finds the last slice missing.
    const std::string key = RawKey("at-the-bound");
    m_check->mset({{key + "_0", std::string(1000, 'c')}});
    EXPECT_THROW(m_provider->ReadValueRawInto(m_uri, key, MAX / 1000 + 1, ReadPolicy{1}, [](size_t) -> char* { return nullptr; }),
                 QevVimoDpUndefinedException);
}

// A count that slices of one value could have, of which only the first and the last exist: the
// sizes of all are known before the value is sized, so nothing is allocated for it.
TEST_P(RedisRawValueTest, MissingSlicesCostNoMemory) {
    for (bool pooled : {false, true}) {
        PoolInUse pool(pooled);
        const std::string key = RawKey(pooled ? "holes-pooled" : "holes");
        m_check->mset({{key + "_0", std::string(1000, 'a')}});
        m_check->mset({{key + "_2046", std::string(1000, 'z')}});
        bool sized = false;
        EXPECT_THROW(m_provider->ReadValueRawInto(m_uri, key, 2047, ReadPolicy{1},
                                                  [&](size_t) -> char* {
                                                      sized = true;
                                                      return nullptr;
                                                  }),
                     QevVimoDpUndefinedException);
        EXPECT_FALSE(sized) << (pooled ? "pooled" : "");
    }
}

// Each step of a large transfer is one round trip (one per node of a cluster), whatever the number
// of slices: slices and the replaced value's release written together, the new slices made
// persistent with the release's grace time, and a read's sizes with its slices (on a cluster the
// sizes, then the slices).
TEST_P(RedisRawValueTest, EachStepOfATransferIsOneRoundTrip) {
    const std::string old_key = RawKey("replaced");
    const std::string new_key = RawKey("replacing");
    const std::string old_value(20, 'o');
    const std::string new_value(38, 'n');
    ASSERT_EQ(m_provider->WriteValueRaw(m_uri, old_key, old_value.data(), old_value.size(), 4, {}), 5);

    EXPECT_LE(RoundTripsOf([&] {
                  EXPECT_EQ(m_provider->WriteValueRawReleasing(m_uri, new_key, new_value.data(), new_value.size(), 4,
                                                               ExpirePolicy{false, true, 0, 120000},
                                                               {old_key, 5, 120000}),
                            10);
              }),
              Nodes());
    for (int i = 0; i < 10; ++i) EXPECT_GT(PttlMs(new_key + "_" + std::to_string(i)), 100000) << i;
    for (int i = 0; i < 5; ++i) EXPECT_GT(PttlMs(old_key + "_" + std::to_string(i)), 100000) << i;

    std::string received;
    auto into = [&](size_t size) {
        received.assign(size, '?');
        return &received[0];
    };
    EXPECT_LE(RoundTripsOf([&] { EXPECT_TRUE(m_provider->ReadValueRawInto(m_uri, new_key, 10, ReadPolicy{1}, into)); }),
              GetParam() == RedisKind::Single ? 1 : 2 * Nodes());
    EXPECT_EQ(received, new_value);

    EXPECT_LE(RoundTripsOf([&] { m_provider->PersistValueRaw(m_uri, new_key, 10, {old_key, 5, 3000}); }), Nodes());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(PttlMs(new_key + "_" + std::to_string(i)), -1) << i;
    for (int i = 0; i < 5; ++i) {
        EXPECT_GT(PttlMs(old_key + "_" + std::to_string(i)), 0) << i;
        EXPECT_LE(PttlMs(old_key + "_" + std::to_string(i)), 3000) << i;
    }
    EXPECT_FALSE(m_provider->ReadValueRawInto(m_uri, new_key, 10, ReadPolicy{1}, into));
    EXPECT_EQ(received, new_value);
    EXPECT_TRUE(m_provider->ReadValueRawInto(m_uri, old_key, 5, ReadPolicy{1}, into));
    EXPECT_EQ(received, old_value);
}

// A value of one slice (most external values) is read in one round trip, its time to live with it;
// a missing one costs one round trip per attempt.
TEST_P(RedisRawValueTest, AValueOfOneSliceIsReadInOneRoundTrip) {
    struct Case {
        const char* name;
        size_t slice_size;
        ExpirePolicy expire_policy;
        bool expiring;
    };
    const std::vector<Case> cases{
        {"unsliced", 0, {}, false},
        {"unsliced-expiring", 0, ExpirePolicy{true, true, 1, 60000}, true},
        {"one-slice", 64, {}, false},
        {"one-slice-expiring", 64, ExpirePolicy{true, true, 1, 60000}, true},
    };
    const std::string value(40, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = RawKey(c.name);
        const int32_t slices =
            m_provider->WriteValueRaw(m_uri, key, value.data(), value.size(), c.slice_size, c.expire_policy);
        std::string received;
        EXPECT_EQ(RoundTripsOf([&] {
                      EXPECT_EQ(m_provider->ReadValueRawInto(m_uri, key, slices, ReadPolicy{1},
                                                             [&](size_t size) {
                                                                 received.assign(size, '?');
                                                                 return &received[0];
                                                             }),
                                c.expiring);
                  }),
                  1u);
        EXPECT_EQ(received, value);
    }
    EXPECT_EQ(RoundTripsOf([&] {
                  EXPECT_THROW(m_provider->ReadValueRaw(m_uri, RawKey("none"), 1, ReadPolicy{2}),
                               QevVimoDpUndefinedException);
              }),
              2u);
}

// A slice that grows between the step that sizes the value and its read (a concurrent or hostile
// writer) ends the read with the slice's error, and the read's memory does not grow with what the
// server now holds: on every read path.
TEST_P(RedisRawValueTest, ASliceGrownBeforeItsReadCostsNoMemory) {
    constexpr size_t kGrown = 128u << 20;
    struct Case {
        const char* name;
        bool pooled;
        int32_t slices;
        size_t slice_size;
        int32_t grown;
    };
    const std::vector<Case> cases{
        {"after-the-first-window", false, 65, 1024, 64},
        {"rest-of-a-slice-of-the-first-window", false, 65, 100 * 1024, 10},
        {"thread-pool", true, 65, 1024, 64},
        {"more-slices-than-one-batch", false, kSliceBatch + 1, 1, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolInUse pool(c.pooled);
        const std::string key = RawKey(std::string("grown-") + c.name);
        const std::string value(c.slice_size * static_cast<size_t>(c.slices), 'v');
        ASSERT_EQ(m_provider->WriteValueRaw(m_uri, key, value.data(), value.size(), c.slice_size, {}), c.slices);
        const std::string grown = key + "_" + std::to_string(c.grown);
        std::string into;
        std::string error;  // of the last read
        auto read = [&](const std::function<void()>& on_sizes) {
            error.clear();
            return zorv::redis::testing::peak_memory_growth([&] {
                try {
                    m_provider->ReadValueRawInto(m_uri, key, c.slices, ReadPolicy{1}, [&](size_t size) {
                        on_sizes();
                        into.assign(size, '?');
                        return &into[0];
                    });
                } catch (const QevVimoStorageError& e) {
                    error = e.what();
                }
            });
        };
        // What the read itself costs (the value, the bookkeeping of thousands of slices), then the
        // same read with the slice grown once the sizes are known.
        const size_t intact = read([] {});
        EXPECT_EQ(error, "");
        EXPECT_TRUE(into == value);
        const size_t growth = read([&] {
            // Made by the server (SETRANGE pads with zero bytes): this process never holds it.
            m_check->pipeline({{"SETRANGE", grown, std::to_string(kGrown - 1), "z"}});
        });
        EXPECT_THAT(error, HasSubstr("Value slice with key: " + grown + " for data point uri: " + m_uri.string() +
                                     " holds "));
        // Half the grown slice: the bookkeeping of thousands of slices varies by tens of megabytes
        // between two reads under the address sanitizer.
        EXPECT_LT(growth, intact + kGrown / 2);
        m_check->del(grown);
    }
}

TEST_P(RedisRawValueTest, DeleteRemovesOrExpiresEverySlice) {
    struct Case {
        const char* name;
        int32_t slices;
        int64_t expire_ms;
        long long min_ttl;  // exclusive bounds of the remaining time to live of every slice
        long long max_ttl;
    };
    const std::vector<Case> cases{
        {"delete-sliced", 3, 0, -3, -1},
        {"delete-unsliced", 0, 0, -3, -1},
        {"expire-sliced", 3, 600000, 590000, 600001},
        // Short and unsliced grace times expire too: never turned into a deletion at once.
        {"expire-short", 3, 500, 0, 501},
        {"expire-unsliced", 0, 600000, 590000, 600001},
        {"negative-count", -1, 0, -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = RawKey(c.name);
        const std::string value(9, 'd');
        const int32_t written = m_provider->WriteValueRaw(m_uri, key, value.data(), value.size(), c.slices ? 4 : 0, {});
        m_provider->DeleteValueRaw(m_uri, key, c.slices, c.expire_ms);
        for (int32_t i = 0; i < std::max(written, 1); ++i) {
            const long long ttl = PttlMs(key + "_" + std::to_string(i));
            EXPECT_GT(ttl, c.min_ttl) << i;
            EXPECT_LT(ttl, c.max_ttl) << i;
        }
    }
}

// One WARN per release however many slices are missing: a damaged count costs one line, not one
// per slice of the batch.
TEST_P(RedisRawValueTest, DeletingAbsentSlicesWarnsOnce) {
    LogCapture log("QevVimoRedisDataPointProvider");
    const std::string key = RawKey("absent");
    const std::string uri = m_uri.string();
    m_provider->DeleteValueRaw(m_uri, key, 0, 0);
    m_provider->DeleteValueRaw(m_uri, key, 2, 0);
    m_provider->DeleteValueRaw(m_uri, key, 0, 1000);
    m_provider->DeleteValueRaw(m_uri, key, 2, 1000);
    m_provider->DeleteValueRaw(m_uri, key, 3 * kSliceBatch, 0);
    const std::string value(5, 'p');
    ASSERT_EQ(m_provider->WriteValueRaw(m_uri, key, value.data(), value.size(), 2, {}), 3);
    m_provider->DeleteValueRaw(m_uri, key, 6, 1000);  // slices 0 to 2 there, 3 to 5 not
    EXPECT_EQ(log.Messages(log4cplus::WARN_LOG_LEVEL),
              (std::vector<std::string>{
                  "Deleting raw data point uri:" + uri + " value from redis not successful",
                  "Deleting raw data point uri:" + uri + " value for slice 0 from redis not successful (2 slices missing)",
                  " Expiring raw data point uri:" + uri + " value for slice 0 from redis not successful",
                  " Expiring raw data point uri:" + uri + " value for slice 0 from redis not successful (2 slices missing)",
                  "Deleting raw data point uri:" + uri + " value for slice 0 from redis not successful (" +
                      std::to_string(kSliceBatch) + " slices missing)",
                  " Expiring raw data point uri:" + uri + " value for slice 3 from redis not successful (3 slices missing)",
              }));
    EXPECT_GT(PttlMs(key + "_2"), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RedisRawValueTest, ::testing::Values(RedisKind::Single, RedisKind::Cluster),
                         KindName);

}  // namespace
}  // namespace zorv::vimo::testing
