// Creation and deletion of one data point through the facade against the same store operations
// done by hand: the configuration-store calls (metadata read, exclusive node creation, node
// deletion) and the Redis commands of a hand-written hiredis client (record existence, record
// write with the value and creation announcements in one round trip; record read, then deletion
// with both deletion announcements in one round trip).
//
// Selection by pattern and value range (GetDataPoints<double>) over many data points against a raw
// loop that does by hand what the result needs: one GET per data point plus the
// configuration-store reads of its node and metadata; the same GETs pipelined are printed beside.
//
// Needs the test services (scripts/services.sh env); QEV_CONFIG_DIR is set to a fresh directory of
// its own. Each case runs three times; the medians give "ratio create_delete: X.XX" and
// "ratio get_data_points_range: X.XX" (throughput ours/raw, bars >= 1/1.3 = 0.77). The selection
// runs over 10,000 data points, or 200 when VIMO_BENCH_SMOKE is set (the CI smoke run). With
// VIMO_BENCH_PUBSUB_APART set, the announcements go through the external Redis (MakeSeededStore).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <log4cplus/initializer.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "QevVimoDataPointInfo.h"
#include "bench_environment.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "qevVimoFactory.h"
#include "log/QevLogManager.h"
#include "median_reporter.h"
#include "qevVimoSerializationUtil.h"

using namespace zorv::vimo;
using zorv::config::QevConfigClient;
using zorv::kesh::Uri;

namespace {

std::string g_prefix;

zorv::vimo::bench::Address g_redis;  // the test Redis, from the environment

// The hand-written side: one hiredis connection, commands pipelined where one round trip suffices.
class RawClient {
public:
    RawClient() {
        m_context = redisConnect(g_redis.host.c_str(), g_redis.port);
    }
    ~RawClient() {
        if (m_context) redisFree(m_context);
    }
    bool Ok() const { return m_context && !m_context->err; }

    void Create(const std::string& path, int64_t counter) {
        const Uri config_uri("qev.config://remote/vimo/datapoints" + path);
        try {
            QevConfigClient::RetrieveConfig(config_uri, -1);
        } catch (const zorv::config::QevPathNotFound&) {
        }
        auto metadata = QevConfigClient::RetrieveMetadata("remote", "VimoDoubleStd", -1);
        // The same node document the library stores: its six keys.
        auto node = std::make_shared<zorv::config::classes::QevVimoDataPointInfo>();
        node->set_uri("qev.vimo://" + path);
        node->set_metaDataInstanceName(metadata->getInstanceName());
        node->set_metaDataClassName(metadata->getClassName());
        node->set_serverAlias("");
        node->set_dataTypeGroup("");
        node->set_isSubscriptionNotificationOnly(false);
        QevConfigClient::SaveTargetConfig(config_uri, node);

        Reply(redisCommand(m_context, "EXISTS %b", path.data(), path.size()));
        const double value = 0;
        auto record = QevVimoSerializationUtil::SerializeDp(zorv::common::DOUBLE, &value, sizeof value, counter,
                                                            QevVimoDpQuality::OK, QevVimoDataLocation::VALUE, "");
        const std::string created = std::to_string(counter) + " qev.vimo://" + path;
        redisAppendCommand(m_context, "MSET %b %b", path.data(), path.size(), record->getBuffer(), record->getSize());
        redisAppendCommand(m_context, "PUBLISH %b %b", path.data(), path.size(), record->getBuffer(),
                           record->getSize());
        redisAppendCommand(m_context, "PUBLISH CREATED_DPS %b", created.data(), created.size());
        for (int i = 0; i < 3; ++i) NextReply();
    }

    void Delete(const std::string& path, int64_t counter) {
        Reply(redisCommand(m_context, "GET %b", path.data(), path.size()));
        const std::string deleted = std::to_string(counter) + " qev.vimo://" + path;
        auto del = QevVimoSerializationUtil::SerializeChangeMessage(QevVimoPublishMessageType::DEL, counter);
        redisAppendCommand(m_context, "DEL %b", path.data(), path.size());
        redisAppendCommand(m_context, "PUBLISH DELETED_DPS %b", deleted.data(), deleted.size());
        redisAppendCommand(m_context, "PUBLISH %b %b", path.data(), path.size(), del->getBuffer(), del->getSize());
        for (int i = 0; i < 3; ++i) NextReply();
        QevConfigClient::DeleteConfig(Uri("qev.config://remote/vimo/datapoints" + path), -1);
    }

private:
    void NextReply() {
        void* reply = nullptr;
        redisGetReply(m_context, &reply);
        Reply(reply);
    }
    static void Reply(void* reply) {
        if (reply) freeReplyObject(reply);
    }
    redisContext* m_context = nullptr;
};

void CreateDeleteOurs(benchmark::State& state) {
    std::shared_ptr<QevVimo> vimo;
    try {
        vimo = QevVimoFactory::GetInstance();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    int64_t counter = 0;
    for (auto _ : state) {
        const Uri uri("qev.vimo://" + g_prefix + "/ours" + std::to_string(++counter));
        vimo->CreateDataPoint<double>(uri);
        vimo->DeleteDataPoint(uri);
    }
}

void CreateDeleteRaw(benchmark::State& state) {
    RawClient raw;
    if (!raw.Ok()) {
        state.SkipWithError("no Redis connection");
        return;
    }
    int64_t counter = 0;
    for (auto _ : state) {
        const std::string path = g_prefix + "/raw" + std::to_string(++counter);
        raw.Create(path, counter);
        raw.Delete(path, counter);
    }
}

// --- Selection by pattern and range ------------------------------------------------------------

size_t SelectionSize() { return std::getenv("VIMO_BENCH_SMOKE") ? 200 : 10000; }
std::string SelectionPath(size_t i) { return g_prefix + "/sel/p" + std::to_string(i); }
double SelectionValue(size_t i) { return static_cast<double>(i % 10); }
constexpr double kMin = 2.0, kMax = 5.0;

// Stores the data points' nodes and records once, then starts the library afresh so that its
// directory lists them.
std::shared_ptr<QevVimo> SelectionWorld() {
    static std::shared_ptr<QevVimo> vimo = [] {
        auto first = QevVimoFactory::GetInstance();
        auto logger = zorv::log::QevLogManager::GetLogger("facade_bench");
        auto metadata = QevConfigClient::RetrieveMetadata("remote", "VimoDoubleStd", -1);
        for (size_t i = 0; i < SelectionSize(); ++i) {
            const Uri uri("qev.vimo://" + SelectionPath(i));
            QevVimoUtil::CreateDataPointConfiguration(uri, *metadata, logger, "bench");
            const double value = SelectionValue(i);
            QevVimoProviderFactory::GetRegularDataPointProvider(uri)->WriteValue(
                uri, zorv::common::DOUBLE, &value, sizeof value, QevVimoUtil::Now(), QevVimoDpQuality::OK,
                QevVimoDataLocation::VALUE, "", ExpirePolicy{}, RecordWrite::kCreation);
        }
        QevVimoFactory::ResetCache();
        return QevVimoFactory::GetInstance();
    }();
    return vimo;
}

size_t ExpectedSelection() {
    size_t expected = 0;
    for (size_t i = 0; i < SelectionSize(); ++i) expected += SelectionValue(i) >= kMin && SelectionValue(i) <= kMax;
    return expected;
}

void SelectOurs(benchmark::State& state) {
    auto vimo = SelectionWorld();
    const std::vector<Uri> pattern = {Uri("qev.vimo://" + g_prefix + "/sel/*")};
    for (auto _ : state) {
        auto selected = vimo->GetDataPoints<double>(pattern, zorv::common::DOUBLE, kMin, kMax);
        if (selected.size() != ExpectedSelection()) state.SkipWithError("wrong selection");
    }
}

// What the result needs, by hand: the record, the node's metadata instance name and the metadata
// (whose maximum age decides staleness), then the range test.
bool RawSelects(const std::string& path, const char* record, size_t size) {
    auto decoded = QevVimoSerializationUtil::DeserializeDp(record, size);
    auto node = QevConfigClient::GetConfigData<zorv::config::classes::QevVimoDataPointInfo>(
        Uri("qev.config://remote/vimo/datapoints" + path), -1);
    auto metadata = QevConfigClient::RetrieveMetadata("remote", node->get_metaDataInstanceName(), -1);
    if (!metadata || decoded.quality != QevVimoDpQuality::OK) return false;
    const double value = boost::get<double>(decoded.deserialized_value);
    return value >= kMin && value <= kMax;
}

void SelectRaw(benchmark::State& state, bool pipelined) {
    SelectionWorld();
    redisContext* context = redisConnect(g_redis.host.c_str(), g_redis.port);
    for (auto _ : state) {
        size_t selected = 0;
        const size_t n = SelectionSize();
        if (pipelined)
            for (size_t i = 0; i < n; ++i) {
                const std::string path = SelectionPath(i);
                redisAppendCommand(context, "GET %b", path.data(), path.size());
            }
        for (size_t i = 0; i < n; ++i) {
            const std::string path = SelectionPath(i);
            redisReply* reply = nullptr;
            if (pipelined)
                redisGetReply(context, reinterpret_cast<void**>(&reply));
            else
                reply = static_cast<redisReply*>(redisCommand(context, "GET %b", path.data(), path.size()));
            if (reply && reply->type == REDIS_REPLY_STRING) selected += RawSelects(path, reply->str, reply->len);
            if (reply) freeReplyObject(reply);
        }
        if (selected != ExpectedSelection()) state.SkipWithError("wrong selection");
    }
    redisFree(context);
}

BENCHMARK(SelectOurs)->Name("get_data_points_range/ours")->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SelectRaw, raw, false)->Name("get_data_points_range/raw")->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SelectRaw, pipelined, true)->Name("get_data_points_range/raw_pipelined")->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(CreateDeleteOurs)->Name("create_delete/ours")->Repetitions(3);
BENCHMARK(CreateDeleteRaw)->Name("create_delete/raw")->Repetitions(3);

// A client configuration for the test services in a configuration store of its own, seeded with
// the default metadata instances.
bool PrepareStore(const char* seeds_directory) {
    QevVimoGlobal::SetWriteEnabled(true);
    const auto redis = zorv::vimo::bench::MakeSeededStore(seeds_directory, "vimo-facade-bench");
    if (!redis) return false;
    g_redis = *redis;
    g_prefix = "/facadebench" + std::to_string(::getpid());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    benchmark::Initialize(&argc, argv);
    if (!PrepareStore(QEV_CONFIG_SEEDS)) return 1;
    // Repetitions are registered without ReportAggregatesOnly so that a failed one is counted.
    zorv::vimo::bench::MedianReporter reporter(benchmark::ConsoleReporter::OO_Defaults, false);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const std::string name : {"create_delete", "get_data_points_range"}) {
        const double ours = reporter.Time(name + "/ours"), raw = reporter.Time(name + "/raw");
        if (ours > 0 && raw > 0)
            std::printf("ratio %s: %.2f  (throughput ours/raw, median of 3; bar >= %.2f, i.e. at most 1.3x)\n",
                        name.c_str(), raw / ours, 1 / 1.3);
    }
    const double ours = reporter.Time("get_data_points_range/ours");
    const double pipelined = reporter.Time("get_data_points_range/raw_pipelined");
    if (ours > 0 && pipelined > 0)
        std::printf("ratio get_data_points_range_vs_pipelined: %.2f  (throughput ours/raw with pipelined GETs, no bar)\n",
                    pipelined / ours);
    std::filesystem::remove_all(std::getenv("QEV_CONFIG_DIR"));
    benchmark::Shutdown();
    return reporter.Errors() == 0 ? 0 : 1;
}
