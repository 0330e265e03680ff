// Data point writes whose command connections the server kills: each write's transaction (record
// and announcement) runs at most once, a write that reports success is held (or superseded by a
// later one), and a subscriber never hears one write twice. On a private server, since every
// command connection of the server is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestServers.h"
#include "meta/MdVimoNumber.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "qevVimo.h"
#include "support/DataPointWorldBase.h"

namespace zorv::vimo::testing {
namespace {

using namespace std::chrono_literals;
using zorv::redis::testing::admin;
using zorv::redis::testing::command_calls;
using zorv::redis::testing::PrivateServer;

// Kills every command connection of the server each `period` until destroyed.
class ConnectionKiller {
public:
    ConnectionKiller(zorv::redis::ConnectionOptions node, std::chrono::milliseconds period)
        : m_thread([this, node, period] {
              std::unique_lock<std::mutex> lock(m_mutex);
              while (!m_stop) {
                  lock.unlock();
                  admin(node, {"CLIENT", "KILL", "TYPE", "normal"});
                  lock.lock();
                  m_stopped.wait_for(lock, period, [this] { return m_stop; });
              }
          }) {}
    ~ConnectionKiller() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_stopped.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;  // guarded by m_mutex
    std::thread m_thread;
};

// How the server loses the writer's connections.
struct Case {
    const char* name;
    bool storm;  // killed every 0.1 s while writing for kStorm; else killed while idle, after each write
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
constexpr auto kStorm = 3s;
constexpr int kIdleKills = 20;
constexpr int kMaxWrites = 1000000;  // bounds the storm's loop, far above what it reaches

class WriteOnceTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        writer = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, "127.0.0.1",
                                                                       static_cast<uint16_t>(server.port()));
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, writer);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(writer);
        observer = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, "127.0.0.1",
                                                                         static_cast<uint16_t>(server.port()));
        observer->StartSubscription();
        vimo = std::make_shared<QevVimo>(configuration);
    }
    void TearDown() override { QevVimoProviderFactory::ClearAllDataPointProviders(); }

    TemporaryConfigStore store;
    PrivateServer server;
    std::shared_ptr<impl::QevVimoRedisDataPointProvider> writer;    // the data point's store and announcer
    std::shared_ptr<impl::QevVimoRedisDataPointProvider> observer;  // another process's subscription
    std::shared_ptr<QevVimo> vimo;
};

TEST_P(WriteOnceTest, EveryWriteRunsOnceAndIsHeardOnce) {
    auto metadata = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
    metadata->setInstanceName("WriteOnceDouble");
    TemporaryConfigStore::SaveMetadata(metadata);
    const Uri uri = QevVimoUtil::MakeVimoUri(Uri("qev.vimo:///write-once/dp"));
    auto data_point = vimo->CreateDataPoint<double>(uri, "WriteOnceDouble");
    auto probe = std::make_shared<ChannelProbe>(QevVimoUtil::UriToLowerCasePathAsString(uri));
    ASSERT_TRUE(WaitUntilLive(*observer, uri, probe));

    zorv::log::testing::LogCapture log("QevVimoRedisDataPointProvider");
    const long long exec_before = command_calls(server.options(), "exec");
    const int64_t first = QevVimoUtil::Now() + 1000;
    int calls = 0;
    std::vector<int64_t> succeeded;  // time stamps of the writes that reported success
    auto write = [&] {
        const int64_t timestamp = first + calls++;
        try {
            data_point->WriteValue(static_cast<double>(timestamp - first), timestamp, false);
            succeeded.push_back(timestamp);
        } catch (const QevVimoStorageError&) {
            // The connection was lost and the record does not hold this write.
        }
    };
    if (GetParam().storm) {
        {
            ConnectionKiller killer(server.options(), 100ms);
            const auto end = std::chrono::steady_clock::now() + kStorm;
            while (std::chrono::steady_clock::now() < end && calls < kMaxWrites) write();
        }
        // Many kills come after the server ran a transaction, before its reply arrived: the record
        // read back tells that those writes succeeded.
        const std::vector<std::string> progress = log.Messages(log4cplus::TRACE_LOG_LEVEL);
        EXPECT_GE(std::count_if(progress.begin(), progress.end(),
                                [&](const std::string& line) {
                                    return line.rfind("The store shows that the step for data point uri: " +
                                                          uri.string() + " ran, although its connection was lost.",
                                                      0) == 0;
                                }),
                  1);
    } else {
        for (int i = 0; i < kIdleKills; ++i) {
            write();
            ASSERT_GE(admin(server.options(), {"CLIENT", "KILL", "TYPE", "normal"}).integer, 1);
        }
        EXPECT_EQ(succeeded.size(), static_cast<size_t>(calls)) << "a connection closed while idle failed a write";
    }
    const long long transactions = command_calls(server.options(), "exec") - exec_before;
    EXPECT_LE(transactions, calls);
    ASSERT_FALSE(succeeded.empty());

    // Each transaction announced its write on the data point's channel once.
    std::map<int64_t, int> heard;
    for (long long i = 0; i < transactions; ++i) {
        const std::optional<std::string> message = probe->messages.Take(10s);
        ASSERT_TRUE(message.has_value()) << "only " << i << " of " << transactions << " announcements arrived";
        ++heard[QevVimoSerializationUtil::DeserializePublishMessage(message->data(), message->size()).timestamp];
    }
    for (const auto& [timestamp, times] : heard) EXPECT_EQ(times, 1) << "write " << timestamp - first;
    // A write that reported success ran (it was announced), and the store holds it or a later one.
    for (const int64_t timestamp : succeeded) EXPECT_EQ(heard.count(timestamp), 1u) << "write " << timestamp - first;
    EXPECT_GE(observer->ReadValue(uri, ReadPolicy{})->GetTimestamp(), succeeded.back());
    observer->Unsubscribe(uri, probe);
}

INSTANTIATE_TEST_SUITE_P(Losses, WriteOnceTest,
                         ::testing::Values(Case{"KilledWhileIdle", false}, Case{"KilledEveryTenthOfASecond", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::vimo::testing
