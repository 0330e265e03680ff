// Record operations of the Redis providers, over the single server and the cluster.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>

#include "LogCapture.h"
#include "RedisProviderTestSupport.h"
#include "TestServers.h"
#include "meta/MdVimoNumber.h"
#include "qevVimoDataPoint.h"
#include "qevVimoSerializationUtil.h"
#include "redis/Transaction.h"
#include "support/CommandWatch.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zorv::kesh::Uri;
using zorv::log::testing::LogCapture;

// Runs each storage test against a single server and against a cluster, with the kind taken from
// GetParam(). Operations go through m_provider, while m_check looks at the stored keys directly,
// so a test can tell what was really stored from what the provider reports. The helpers write one
// kind of double record, unwrap a value that was read, and take the number of read attempts from
// the provider's TRACE log. That number is available only if a LogCapture for the provider's
// logger exists before the read starts. Tests that check for an absent configuration rely on
// SeedConfiguration not having been called for their URI.
class RedisStorageTest : public RedisProviderTest {
protected:
    // Quality SUSPECT and the trace text are fixed here, and the round-trip test expects exactly
    // these two back, so change them together. The returned buffer holds the encoded record from
    // its position on, not necessarily from its start.
    std::unique_ptr<ByteBuffer> WriteDouble(const Uri& uri, double value, int64_t timestamp,
                                            const ExpirePolicy& policy = {}) {
        return m_provider->WriteValue(uri, QevBasicDataType::DOUBLE, &value, sizeof value, timestamp,
                                      QevVimoDpQuality::SUSPECT, QevVimoDataLocation::VALUE, "trace", policy,
                                      RecordWrite::kUpdate);
    }

    // The cast is to a reference, so a value of another type throws std::bad_cast and fails the
    // test instead of giving a wrong number. The pointer must not be null.
    static double DoubleOf(const std::shared_ptr<QevVimoDpValueBase>& value) {
        return dynamic_cast<QevVimoDpValue<double>&>(*value).GetValue();
    }

    // "Num of read attempts:" of the last finished read on the provider's log.
    static int LastReadAttempts(const LogCapture& log) {
        static const std::regex attempts("Num of read attempts:([0-9]+) ");
        // -1 means that no finished read was logged, which stays distinct from a read logged with
        // 0 attempts.
        int result = -1;
        for (const auto& message : log.Messages(log4cplus::TRACE_LOG_LEVEL)) {
            std::smatch match;
            // A later match overwrites an earlier one, so a test that reads several times gets the
            // count of its latest read.
            if (std::regex_search(message, match, attempts)) result = std::stoi(match[1]);
        }
        return result;
    }
};

TEST_P(RedisStorageTest, RecordsRoundTripAndSpreadOverTheNodes) {
    std::vector<Uri> uris;
    for (int i = 0; i < 16; ++i) uris.push_back(MakeDataPointUri("dp" + std::to_string(i)));
    for (size_t i = 0; i < uris.size(); ++i) {
        // Value and timestamp differ for each record: uris[3] holds 3.5 at 1003, so a reply or key
        // mixed up with another record shows.
        auto buffer = WriteDouble(uris[i], 0.5 + i, 1000 + i);
        // The returned block, from its position on, is exactly the stored record.
        EXPECT_EQ(m_check->get(Key(uris[i])),
                  std::string(buffer->getBuffer() + buffer->getPosition(), buffer->getRemaining()));
    }
    // Reading starts only after all 16 writes, so a record overwritten by a later one is noticed
    // too.
    for (size_t i = 0; i < uris.size(); ++i) {
        auto value = m_provider->ReadValue(uris[i], ReadPolicy{});
        ASSERT_EQ(value->GetType(), QevBasicDataType::DOUBLE);
        EXPECT_EQ(DoubleOf(value), 0.5 + i);
        EXPECT_EQ(value->GetTimestamp(), static_cast<int64_t>(1000 + i));
        EXPECT_EQ(value->GetQuality(), QevVimoDpQuality::SUSPECT);
        EXPECT_EQ(value->GetDataLocation(), QevVimoDataLocation::VALUE);
        EXPECT_EQ(value->GetTrace(), "trace");
    }
    if (GetParam() == RedisKind::Cluster) {
        // Every master holds some of the records (a node answers MOVED for keys it does not serve).
        for (const auto& node : zorv::redis::testing::parse_addresses(zorv::redis::testing::env("VIMO_TEST_CLUSTER"))) {
            int held = 0;
            for (const auto& uri : uris) {
                auto reply = zorv::redis::testing::admin(node, {"EXISTS", Key(uri)});
                // The type is tested first: an error reply such as MOVED is not an Integer and
                // adds 0, whatever its integer field holds.
                held += reply.type == zorv::redis::Reply::Type::Integer && reply.integer == 1;
            }
            EXPECT_GT(held, 0) << node.host << ":" << node.port;
        }
    }
}

TEST_P(RedisStorageTest, ManyThreadsShareOneProvider) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::vector<Uri> uris;
    // The list is complete before any thread starts, since the workers keep references into it and
    // a growing vector could move its elements.
    for (int t = 0; t < kThreads; ++t) uris.push_back(MakeDataPointUri("thread" + std::to_string(t)));
    std::vector<std::future<int>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [this, t, &uris] {
            const Uri& uri = uris[static_cast<size_t>(t)];
            int mismatches = 0;
            for (int i = 0; i < kRounds; ++i) {
                WriteDouble(uri, t * 1000 + i, i);
                // Each thread has its own data point, so a mismatch points to threads disturbing
                // each other inside the provider. Values do not repeat between threads while
                // kRounds stays at or below 1000: thread 3 in round 7 expects 3007. Whole numbers
                // this small are exact in a double, so != is a valid comparison.
                mismatches += DoubleOf(m_provider->ReadValue(uri, ReadPolicy{1})) != t * 1000 + i;
            }
            return mismatches;
        }));
    }
    // get() also rethrows an exception from a worker, so a failed write or read is not lost.
    for (auto& worker : workers) EXPECT_EQ(worker.get(), 0);
}

TEST_P(RedisStorageTest, LocationRecordCarriesKeyAndSlices) {
    const Uri uri = MakeDataPointUri("external", QevBasicDataType::STRING);
    // Only the record is written, with a slice count of 5 but no slices; reading it back returns
    // the location without fetching any data.
    m_provider->WriteValueDataLocationKey(uri, "alias/data-key", 77, QevVimoDpQuality::OK, QevBasicDataType::STRING,
                                          QevVimoDataLocation::EXTERNALDB, "", 5, RecordWrite::kUpdate);
    auto value = m_provider->ReadValue(uri, ReadPolicy{});
    EXPECT_EQ(value->GetType(), QevBasicDataType::STRING);
    EXPECT_EQ(value->GetDataLocation(), QevVimoDataLocation::EXTERNALDB);
    EXPECT_EQ(value->GetDataLocationKey(), "alias/data-key");
    EXPECT_EQ(value->GetNumberOfSlices(), 5);
    EXPECT_EQ(value->GetTimestamp(), 77);
}

TEST_P(RedisStorageTest, PlainWriteReplacesTheRecordAndClearsItsTimeToLive) {
    const Uri uri = MakeDataPointUri("replace");
    WriteDouble(uri, 1.0, 1, ExpirePolicy{false, true, 0, 60000});
    // Shows that there was a time to live to clear; without this the -1 below would prove nothing.
    EXPECT_GT(PttlMs(Key(uri)), 0);
    WriteDouble(uri, 2.0, 2, ExpirePolicy{true, false, 0, 0});
    // PTTL answers -1 for a key that exists without an expiry.
    EXPECT_EQ(PttlMs(Key(uri)), -1);
    EXPECT_EQ(DoubleOf(m_provider->ReadValue(uri, ReadPolicy{})), 2.0);
}

TEST_P(RedisStorageTest, RecordNeverDisappearsWhileItIsReplaced) {
    // A delete before the write would open a gap that a concurrent reader can fall into.
    const Uri uri = MakeDataPointUri("nogap");
    // The record must exist before the reader starts, or the time before the first write would
    // count as absence.
    WriteDouble(uri, 0.0, 0);
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        int absent = 0;
        while (!done) absent += !m_check->get(Key(uri)).has_value();
        return absent;
    });
    for (int i = 1; i <= 300; ++i) WriteDouble(uri, i, i, ExpirePolicy{true, false, 0, 0});
    // Set only after the last replacement, so the reader polls during all 300 of them.
    done = true;
    EXPECT_EQ(reader.get(), 0);
}

TEST_P(RedisStorageTest, NewRecordExpiresAfterItsMilliseconds) {
    // Neither 1500 ms nor 999 ms may be cut to whole seconds (999 ms would be deleted at once).
    for (const long long expire_ms : {1500LL, 999LL}) {
        // Each duration gets its own key, so the 999 ms case cannot meet the record left by the
        // 1500 ms case.
        const Uri uri = MakeDataPointUri("expire-" + std::to_string(expire_ms));
        ExpectExpiresAfter(Key(uri), expire_ms, [&] {
            WriteDouble(uri, 1.0, 1, ExpirePolicy{false, true, 0, static_cast<size_t>(expire_ms)});
        });
    }
    // 0 keeps meaning "at once".
    const Uri uri = MakeDataPointUri("expire-0");
    WriteDouble(uri, 1.0, 1, ExpirePolicy{false, true, 0, 0});
    // PTTL answers -2 for a key that does not exist; -1 would mean that the record was kept
    // forever.
    EXPECT_EQ(PttlMs(Key(uri)), -2);
}

TEST_P(RedisStorageTest, ReadAttemptsFollowThePolicy) {
    LogCapture log("QevVimoRedisDataPointProvider");
    const Uri uri = MakeUri("attempts");
    const std::string key = RawKey("missing");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(m_provider->ReadValueRaw(uri, key, 0, ReadPolicy{}), QevVimoDpUndefinedException);
    // Twelve attempts have eleven pauses between them, so the read takes at least 660 ms. Only
    // this lower bound is checked, as a loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 11 * 60ms);  // 12 GETs, 60 ms apart
    EXPECT_EQ(LastReadAttempts(log), 12);

    EXPECT_THROW(m_provider->ReadValueRaw(uri, key, 0, ReadPolicy{3}), QevVimoDpUndefinedException);
    EXPECT_EQ(LastReadAttempts(log), 3);

    // No attempt at all: even a present value reads as missing.
    m_provider->WriteValueRaw(uri, key, "x", 1, 0, ExpirePolicy{});
    EXPECT_THROW(m_provider->ReadValueRaw(uri, key, 0, ReadPolicy{0}), QevVimoDpUndefinedException);
    EXPECT_EQ(LastReadAttempts(log), 0);
    // The same key reads back with one attempt, so the exception above came from the policy and
    // not from a failed write. A slice size of 0 in the write goes with a slice count of 0 in the
    // read.
    EXPECT_EQ(m_provider->ReadValueRaw(uri, key, 0, ReadPolicy{1}), "x");
}

TEST_P(RedisStorageTest, RecordWrittenDuringTheReadIsFound) {
    LogCapture log("QevVimoRedisDataPointProvider");
    const Uri uri = MakeDataPointUri("late");
    // Attempts 60 ms apart for 6 s: the write comes once the first found nothing, well before the last.
    constexpr uint32_t kAttempts = 100;
    // Must be watching before the read starts, or the first GET could pass unseen and the wait
    // below would time out.
    CommandWatch watch(zorv::redis::testing::parse_addresses(zorv::redis::testing::env(ServiceVariable(GetParam()))));
    auto read = std::async(std::launch::async, [&] { return m_provider->ReadValue(uri, ReadPolicy{kAttempts}); });
    ASSERT_TRUE(watch.WaitFor("\"GET\" \"" + Key(uri) + "\"", 5s)) << "the reader sent no GET";
    WriteDouble(uri, 4.25, 4);
    EXPECT_EQ(DoubleOf(read.get()), 4.25);
    // Read after read.get(), when the reading thread has finished and logged its count.
    const int attempts = LastReadAttempts(log);
    EXPECT_GT(attempts, 1);
    EXPECT_LT(attempts, static_cast<int>(kAttempts));  // it stopped once it found the record
}

TEST_P(RedisStorageTest, MissingRecordWithConfigurationReadsAsBadDefault) {
    const Uri uri = MakeUri("configured");
    SeedConfiguration(uri);
    // The seeded configuration supplies the type, and the value is a default: 0.0, BAD, timestamp
    // 0.
    auto value = m_provider->ReadValue(uri, ReadPolicy{1});
    ASSERT_EQ(value->GetType(), QevBasicDataType::DOUBLE);
    EXPECT_EQ(DoubleOf(value), 0.0);
    EXPECT_EQ(value->GetQuality(), QevVimoDpQuality::BAD);
    EXPECT_EQ(value->GetTimestamp(), 0);
    EXPECT_EQ(value->GetDataLocation(), QevVimoDataLocation::VALUE);
    EXPECT_EQ(m_check->exists(Key(uri)), 0);  // nothing written

    // Without attempts the configuration decides even over an existing record of another type.
    const std::string text = "text";
    PutRecord(uri, QevBasicDataType::STRING, text.data(), text.size());
    auto data_point = m_provider->GetDataPoint(uri, ReadPolicy{0});
    // The pointer cast gives null for another type, so a data point built from the STRING record
    // would fail here.
    ASSERT_NE(std::dynamic_pointer_cast<QevVimoDataPoint<double>>(data_point), nullptr);
    EXPECT_EQ(data_point->GetUri(), uri);
}

TEST_P(RedisStorageTest, MissingRecordWithoutConfigurationIsUndefined) {
    const Uri uri = MakeUri("nowhere");
    for (auto operation : std::vector<std::function<void()>>{
             [&] { m_provider->ReadValue(uri, ReadPolicy{1}); },
             [&] { m_provider->GetDataPoint(uri, ReadPolicy{1}); },
             [&] { m_provider->DeleteDataPoint(uri); }}) {
        // Any other exception type escapes the catch and fails the test, so all three operations
        // must report the same kind of error and name the URI.
        try {
            operation();
            ADD_FAILURE() << "no exception";
        } catch (const QevVimoDpUndefinedException& e) {
            EXPECT_THAT(e.what(), HasSubstr(uri.string()));
        }
    }
}

TEST_P(RedisStorageTest, DataPointObjectsTakeTheirTypeFromTheRecord) {
    const Uri uri = MakeUri("typed");
    const std::string text = "hello";
    // No configuration is seeded for this URI, so the record is the only source of the type.
    PutRecord(uri, QevBasicDataType::STRING, text.data(), text.size());
    auto data_point = m_provider->GetDataPoint(uri, ReadPolicy{});
    EXPECT_NE(std::dynamic_pointer_cast<QevVimoDataPoint<std::string>>(data_point), nullptr);
}

// The caller made the node: a record at the key is left to the first write, which takes its place.
TEST_P(RedisStorageTest, CreateWritesNothing) {
    const Uri existing = MakeUri("existing");
    const double one = 1.0;
    PutRecord(existing, QevBasicDataType::DOUBLE, &one, sizeof one);
    const std::optional<std::string> stored = m_check->get(Key(existing));
    zorv::config::classes::meta::MdVimoNumber<double> metadata;
    // The aliasing constructor with an empty owner makes a pointer that does not own metadata and
    // will not delete this local object. It is valid only while metadata is in scope.
    QevVimoDataPointProvider::MetadataPtr definition(std::shared_ptr<void>(), &metadata);
    QevVimoDataPointProvider::DataPointInfoPtr node;
    EXPECT_NE(std::dynamic_pointer_cast<QevVimoDataPoint<double>>(m_provider->CreateDataPoint(existing, definition, node)),
              nullptr);
    // Compares the stored bytes, so a rewritten record fails as well as a removed one.
    EXPECT_EQ(m_check->get(Key(existing)), stored);

    const Uri fresh = MakeUri("fresh");
    auto data_point = m_provider->CreateDataPoint(fresh, definition, node);
    EXPECT_NE(std::dynamic_pointer_cast<QevVimoDataPoint<double>>(data_point), nullptr);
    EXPECT_EQ(m_check->exists(Key(fresh)), 0);
}

TEST_P(RedisStorageTest, DeleteRemovesRecordAndConfiguration) {
    const Uri with_record = MakeUri("with-record");
    SeedConfiguration(with_record);
    WriteDouble(with_record, 1.0, 1);
    m_provider->DeleteDataPoint(with_record);
    EXPECT_EQ(m_check->exists(Key(with_record)), 0);
    // If the configuration were still there, this read would return the BAD default instead of
    // throwing, so the exception shows that both are gone.
    EXPECT_THROW(m_provider->ReadValue(with_record, ReadPolicy{1}), QevVimoDpUndefinedException);  // node gone

    // A data point known only to the configuration service is deleted without error.
    const Uri node_only = MakeUri("node-only");
    SeedConfiguration(node_only);
    m_provider->DeleteDataPoint(node_only);
    // The second delete finds neither record nor configuration, which proves that the first one
    // removed the node.
    EXPECT_THROW(m_provider->DeleteDataPoint(node_only), QevVimoDpUndefinedException);
}

TEST_P(RedisStorageTest, TransactionRunsOnTheNodeOfItsTag) {
    const std::string tag = RawKey("tx");
    // Redis Cluster hashes only the text between the braces, so this key falls in the slot of the
    // tag given to GetTransaction below. Without the braces it could belong to another node, which
    // would refuse the SET.
    const std::string key = "{" + tag + "}:value";
    zorv::redis::Transaction transaction =
        GetParam() == RedisKind::Single
            ? std::dynamic_pointer_cast<impl::RedisSingleProviderBase>(m_provider)->GetTransaction("unused")
            : std::dynamic_pointer_cast<impl::RedisClusterProviderBase>(m_provider)->GetTransaction(tag);
    transaction.command({"SET", key, "v"});
    // exec() returns one reply for each queued command, here the single SET.
    EXPECT_EQ(transaction.exec().size(), 1u);
    EXPECT_EQ(m_check->get(key), "v");
}

// KindName turns the parameter into the test name suffix, so a failure shows which kind of server
// it came from.
INSTANTIATE_TEST_SUITE_P(Kinds, RedisStorageTest, ::testing::Values(RedisKind::Single, RedisKind::Cluster), KindName);

}  // namespace
}  // namespace zorv::vimo::testing
