// A churn of data points for a set time: each step creates a data point, subscribes a listener on
// an object of its own, writes it once and then drops an older one, in turn by letting its object
// go, by unsubscribing its listener, or by deleting the data point while the listener is still
// there (and then letting the object go); every data point is deleted in the end. `kWindow` data
// points are subscribed at any time. Every report interval it prints the data point channels the
// process holds, the channels and keys the server has, the server's used_memory and the process's
// RSS; at the end the growth of the server's memory and of the RSS from the 2-minute mark (or the
// first fifth of a shorter run) to the end, and the server's used_memory once every data point is
// deleted. The keys alive at a time (records, and the markers of the life cycle's last steps, which
// expire seconds later) follow the rate of the churn, and used_memory with them.
//
//   channel_churn_soak [seconds [report-seconds]]   default 600 and 30; VIMO_BENCH_SMOKE=1: 5 and 1
// A server of its own shows the figures best: other clients' keys and channels count too.
#include <log4cplus/initializer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <hiredis/hiredis.h>
#include <unistd.h>

#include "bench_environment.h"
#include "provider/qevVimoDataPointProviderImplBase.h"
#include "provider/qevVimoProviderFactory.h"
#include "qevVimoFactory.h"

namespace {

using namespace zorv::vimo;
using Clock = std::chrono::steady_clock;
using Uri = zorv::kesh::Uri;

constexpr size_t kWindow = 50;

class Listener : public QevVimoDpSubscription<double> {
public:
    Listener() : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>>, Uri) override {}
    void ValueStale(Uri) override {}
    void DpRemoved(Uri) override {}
};

struct Subscribed {
    Uri uri;
    std::shared_ptr<QevVimoDataPoint<double>> object;
    std::shared_ptr<Listener> listener;
};

// The server's channel count and used_memory, by a connection of this program's own.
class ServerLook {
public:
    explicit ServerLook(const zorv::vimo::bench::Address& redis)
        : m_context(redisConnect(redis.host.c_str(), redis.port)) {}
    ~ServerLook() {
        if (m_context) redisFree(m_context);
    }
    long long Channels() {
        auto* reply = static_cast<redisReply*>(redisCommand(m_context, "PUBSUB CHANNELS"));
        const long long count = reply && reply->type == REDIS_REPLY_ARRAY ? static_cast<long long>(reply->elements) : -1;
        if (reply) freeReplyObject(reply);
        return count;
    }
    long long Keys() {
        auto* reply = static_cast<redisReply*>(redisCommand(m_context, "DBSIZE"));
        const long long keys = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
        if (reply) freeReplyObject(reply);
        return keys;
    }
    long long UsedMemory() {
        auto* reply = static_cast<redisReply*>(redisCommand(m_context, "INFO memory"));
        long long used = -1;
        if (reply && reply->type == REDIS_REPLY_STRING) {
            const std::string text(reply->str, reply->len);
            const auto at = text.find("used_memory:");
            if (at != std::string::npos) used = std::atoll(text.c_str() + at + 12);
        }
        if (reply) freeReplyObject(reply);
        return used;
    }

private:
    redisContext* m_context;
};

long long RssBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

double Percent(long long from, long long to) { return from > 0 ? 100.0 * double(to - from) / double(from) : 0; }

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    const bool smoke = std::getenv("VIMO_BENCH_SMOKE") != nullptr;
    const double seconds = argc > 1 ? std::atof(argv[1]) : smoke ? 5 : 600;
    const double report_seconds = argc > 2 ? std::atof(argv[2]) : smoke ? 1 : 30;
    const auto redis = zorv::vimo::bench::AddressFromEnvironment("VIMO_TEST_REDIS");
    if (!redis) return 1;
    char pattern[] = "/tmp/vimo-churn-soak-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    ::setenv("QEV_CONFIG_DIR", root.c_str(), 1);
    QevVimoGlobal::SetWriteEnabled(true);
    zorv::vimo::bench::SeedConfigStore(QEV_CONFIG_SEEDS, *redis);
    int code = 0;
    try {
        auto vimo = QevVimoFactory::GetInstance();
        auto pubsub = std::dynamic_pointer_cast<impl::QevVimoDataPointProviderImplBase>(
            QevVimoProviderFactory::GetPubSubDataPointProvider());
        ServerLook look(*redis);
        const std::string prefix = "qev.vimo:///churn" + std::to_string(::getpid()) + "/p";
        std::deque<Subscribed> window;
        uint64_t made = 0;
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        const double settle = seconds >= 600 ? 120 : seconds / 5;  // the growth is measured from here
        long long memory_at_settle = -1, rss_at_settle = -1, memory = 0, rss = 0;
        auto next_report = start;
        const long long memory_at_start = look.UsedMemory();
        const long long keys_at_start = look.Keys();
        std::printf("%8s %10s %10s %10s %8s %14s %12s\n", "seconds", "made", "held", "server", "keys", "used_memory",
                    "rss");
        for (;;) {
            const auto now = Clock::now();
            if (now >= next_report || now >= end) {
                const double elapsed = std::chrono::duration<double>(now - start).count();
                memory = look.UsedMemory();
                rss = RssBytes();
                if (memory_at_settle < 0 && elapsed >= settle) {
                    memory_at_settle = memory;
                    rss_at_settle = rss;
                }
                std::printf("%8.0f %10llu %10zu %10lld %8lld %14lld %12lld\n", elapsed,
                            static_cast<unsigned long long>(made), pubsub ? pubsub->HeldChannels() : 0, look.Channels(),
                            look.Keys(), memory, rss);
                std::fflush(stdout);
                next_report += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(report_seconds));
                if (now >= end) break;
            }
            Subscribed next{Uri(prefix + std::to_string(made)), nullptr, std::make_shared<Listener>()};
            vimo->CreateDataPoint<double>(next.uri);
            next.object = vimo->GetDataPoint<double>(next.uri);
            next.object->Subscribe(next.listener, true);
            next.object->WriteValue(double(made), QevVimoUtil::Now(), false);
            window.push_back(std::move(next));
            if (window.size() > kWindow) {
                Subscribed old = std::move(window.front());
                window.pop_front();
                // The object let go, the listener unsubscribed, or the data point deleted under the
                // listener (then the object let go); deleted in the end whichever way.
                if (made % 3 == 1) old.object->Unsubscribe(old.listener);
                if (made % 3 == 2) vimo->DeleteDataPoint(old.uri);
                old.object.reset();
                if (made % 3 != 2) vimo->DeleteDataPoint(old.uri);
            }
            ++made;
        }
        for (auto& left : window) {
            left.object.reset();
            vimo->DeleteDataPoint(left.uri);
        }
        std::printf("growth from %.0f s to the end: used_memory %+.1f%%, rss %+.1f%% (bar < 5%%)\n", settle,
                    Percent(memory_at_settle, memory), Percent(rss_at_settle, rss));
        // The markers of the last steps expire some seconds after them (at most 30 s waited).
        for (int wait = 0; wait < 300 && look.Keys() > keys_at_start; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("every data point deleted: %zu channels held, %lld keys, used_memory %lld (%lld at the start)\n",
                    pubsub ? pubsub->HeldChannels() : 0, look.Keys(), look.UsedMemory(), memory_at_start);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "channel_churn_soak: %s\n", e.what());
        code = 1;
    }
    std::filesystem::remove_all(root);
    return code;
}
