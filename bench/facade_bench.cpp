// Creation and deletion of one data point through the facade against the same store operations
// done by hand: the configuration-store calls (metadata read, exclusive node creation, node
// deletion) and the Redis commands of a hand-written hiredis client (record existence, record
// write with the value and creation announcements in one round trip; record read, then deletion
// with both deletion announcements in one round trip).
//
// Needs the test services (scripts/services.sh env) and QEV_CONFIG_DIR is set to a fresh
// directory of its own. Each case runs three times; the medians give "ratio create_delete: X.XX"
// (throughput ours/raw, bar >= 1/1.3 = 0.77).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <log4cplus/initializer.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <string>

#include "QevVimoDataPointInfo.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "config/Serialization.h"
#include "qevVimoFactory.h"
#include "qevVimoSerializationUtil.h"

using namespace zorv::vimo;
using zorv::config::QevConfigClient;
using zorv::kesh::Uri;

namespace {

std::string g_prefix;

std::pair<std::string, int> Address(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) return {"", 0};
    std::string text = value;
    auto colon = text.rfind(':');
    return {text.substr(0, colon), std::stoi(text.substr(colon + 1))};
}

// The hand-written side: one hiredis connection, commands pipelined where one round trip suffices.
class RawClient {
public:
    RawClient() {
        auto [host, port] = Address("VIMO_TEST_REDIS");
        m_context = redisConnect(host.c_str(), port);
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
        auto node = std::make_shared<zorv::config::classes::QevVimoDataPointInfo>();
        node->set_uri("qev.vimo://" + path);
        node->set_metaDataInstanceName(metadata->getInstanceName());
        node->set_metaDataClassName(metadata->getClassName());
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

BENCHMARK(CreateDeleteOurs)->Name("create_delete/ours")->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(CreateDeleteRaw)->Name("create_delete/raw")->Repetitions(3)->ReportAggregatesOnly(true);

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    std::map<std::string, double> seconds;
};

// A client configuration for the test services in a configuration store of its own, seeded with
// the default metadata instances.
bool PrepareStore(const char* seeds_directory) {
    auto [host, port] = Address("VIMO_TEST_REDIS");
    if (host.empty()) {
        std::fprintf(stderr, "VIMO_TEST_REDIS is not set\n");
        return false;
    }
    char pattern[] = "/tmp/vimo-facade-bench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    ::setenv("QEV_CONFIG_DIR", root.c_str(), 1);
    QevVimoGlobal::SetWriteEnabled(true);
    for (const auto& entry : std::filesystem::directory_iterator(std::string(seeds_directory) + "/metadata")) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        QevConfigClient::SaveMetadata("remote", zorv::config::serialization::metadataFromJson(text.str()));
    }
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
    const std::string server = "0:" + host + ":" + std::to_string(port) + ":SINGLE";
    configuration->set_redisServers({server});
    configuration->set_pubSubServerInfo(server);
    QevConfigClient::SaveTargetConfig(Uri("qev.config://remote/vimo/configurations/vimoClientConfig"), configuration);
    g_prefix = "/facadebench" + std::to_string(::getpid());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    benchmark::Initialize(&argc, argv);
    if (!PrepareStore(QEV_CONFIG_SEEDS)) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.seconds.find("create_delete/ours");
    const auto raw = reporter.seconds.find("create_delete/raw");
    if (ours != reporter.seconds.end() && raw != reporter.seconds.end() && ours->second > 0)
        std::printf("ratio create_delete: %.2f  (throughput ours/raw, median of 3; bar >= %.2f, i.e. at most 1.3x)\n",
                    raw->second / ours->second, 1 / 1.3);
    std::filesystem::remove_all(std::getenv("QEV_CONFIG_DIR"));
    benchmark::Shutdown();
    return 0;
}
