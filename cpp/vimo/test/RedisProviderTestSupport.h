#pragma once
// Fixture of the Redis provider tests: every test runs once over the single server
// (VIMO_TEST_REDIS) and once over the cluster (VIMO_TEST_CLUSTER), with its own key prefix
// (pid + test name, so runs in parallel never meet) and its own configuration store directory.
// A test whose service variable is unset fails in SetUp.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/Uri.h"
#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "qevVimoGlobal.h"
#include "redis/CommandClient.h"
#include "redis/ConnectionOptions.h"

namespace zorv::vimo::testing {

enum class RedisKind { Single, Cluster };

std::string KindName(const ::testing::TestParamInfo<RedisKind>& info);

// "host:port" of the service of `kind`, empty when its variable is unset.
std::string ServiceAddress(RedisKind kind);
const char* ServiceVariable(RedisKind kind);

// A provider of `kind` for host:port (shared ownership, as the provider requires), with the
// tests' connection settings, changed by `adjust` when given.
std::shared_ptr<impl::QevVimoDataPointProviderImplBase> MakeProvider(
    RedisKind kind, const std::string& host, uint16_t port,
    const std::function<void(VimoDbConfiguration&)>& adjust = {});
// A client of the layer beneath, to look at what the provider stored.
std::shared_ptr<zorv::redis::CommandClient> MakeCheckClient(RedisKind kind, const zorv::redis::ConnectionOptions& node);

// Subscriber socket time-out of the providers made by the tests: short, so subscriptions and
// shutdowns are quick.
constexpr std::chrono::milliseconds kSubscriberSocketTimeout{200};

// Polls `condition` every 10 ms until it holds or `timeout` passes; returns the last result.
bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& condition);

// Records what a provider hands to its listeners; can throw on a chosen message, or drop a
// provider it was given (the last outside reference) while handling a message.
class RecordingListener : public QevVimoDataPointProviderListener {
public:
    void OnMessage(const std::string& channel, std::string_view message) override {
        Record(channel + "|" + std::string(message));
        if (message == "throw") throw std::runtime_error("listener failed");
    }
    void OnDeleted(const Uri& uri) override { Record("deleted|" + uri.string()); }
    bool OnResubscribed(unsigned) override {
        Record("resubscribed");
        return true;
    }

    // Waits until `entry` was received (at least once).
    bool WaitFor(const std::string& entry, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, timeout, [&] { return CountLocked(entry) > 0; });
    }
    size_t Count(const std::string& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CountLocked(entry);
    }
    void Keep(std::shared_ptr<QevVimoDataPointProvider> provider) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kept = std::move(provider);
    }

private:
    void Record(const std::string& entry) {
        std::shared_ptr<QevVimoDataPointProvider> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(entry);
            dropped = std::move(m_kept);
        }
        m_condition.notify_all();
    }
    size_t CountLocked(const std::string& entry) const {
        return static_cast<size_t>(std::count(m_received.begin(), m_received.end(), entry));
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<std::string> m_received;
    std::shared_ptr<QevVimoDataPointProvider> m_kept;
};

// Publishes `message` on `channel` until `listener` has received it ("channel|message", or
// `expected`), for at most 10 s: a channel is subscribed asynchronously, and a connection broken
// by a server restart fails a few publications. Returns whether it arrived.
bool PublishUntilReceived(QevVimoDataPointProvider& publisher, RecordingListener& listener, const std::string& channel,
                          const std::string& message, const std::string& expected = "");

class RedisProviderTest : public ::testing::TestWithParam<RedisKind> {
protected:
    void SetUp() override;
    void TearDown() override;

    // qev.vimo:///<prefix>/<name>, all lower case as callers pass it.
    zorv::kesh::Uri MakeUri(const std::string& name) const;
    static std::string Key(const zorv::kesh::Uri& uri) { return uri.path(); }
    // `text` made unique to this test: for messages on the fixed channels, which every process shares.
    std::string Unique(const std::string& text) const { return text + ":" + m_prefix; }
    // A raw value key name under this test's prefix.
    std::string RawKey(const std::string& name) const { return m_prefix + ":" + name; }
    // Remaining time to live in ms: -1 without one, -2 when the key is absent.
    long long PttlMs(const std::string& key) const;
    // Runs `operation`, which gives `key` a time to live of `expire_ms`, and checks the time to
    // live left right after it: at most `expire_ms`, and no less than `expire_ms` less the time the
    // operation and the look took (a slow machine makes the lower bound looser, never wrong). A key
    // without a time to live fails however long it took.
    void ExpectExpiresAfter(const std::string& key, long long expire_ms, const std::function<void()>& operation) const;
    // Stores a metadata instance of `type` (DOUBLE or STRING) and a configuration node naming it
    // for `uri`: a data point, whose records the provider writes.
    void SeedConfiguration(const zorv::kesh::Uri& uri, QevBasicDataType type = QevBasicDataType::DOUBLE);
    // MakeUri of a data point seeded so.
    zorv::kesh::Uri MakeDataPointUri(const std::string& name, QevBasicDataType type = QevBasicDataType::DOUBLE);
    // Stores a record (time stamp 1, quality OK) as another process may have left it, past the
    // provider.
    void PutRecord(const zorv::kesh::Uri& uri, QevBasicDataType type, const void* value, size_t size) const;
    // A new provider of this test's kind on the shared service.
    std::shared_ptr<impl::QevVimoDataPointProviderImplBase> NewProvider() const;

    zorv::redis::ConnectionOptions m_node;
    std::shared_ptr<impl::QevVimoDataPointProviderImplBase> m_provider;
    std::shared_ptr<zorv::redis::CommandClient> m_check;

private:
    std::string m_prefix;
    std::filesystem::path m_config_dir;
};

}  // namespace zorv::vimo::testing
