// What a loss on the subscriber connection costs as the subscribed data points grow, against the
// same with one subscribed data point, in one run against the regular Redis (VIMO_TEST_REDIS and
// the other service variables, as data_point_bench):
//   drop_report/N  the report of messages dropped by the subscriber's queue (MessagesDropped), on
//                  the subscription thread, with N data points subscribed (1, 1,000, 10,000), each
//                  timed alone on that thread
//   flood/N        the values a listener taking 2 ms per value is handed in 5 s while its data
//                  point's channel is flooded through a 64 KiB subscriber queue (drops reported all
//                  the time), with N data points subscribed (1, 10,000); the others stay silent
// The subscriptions grow from case to case (a data point once subscribed stays so), so the cases
// run in the order registered. Then "ratio <case>: X.XX" lines: the report's cost at N over its
// cost with 1 (bar <= 2 at 10,000), and the values handed at 10,000 over those at 1 (bar >= 0.9).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TemporaryConfigStore.h"
#include "data_point_bench_world.h"
#include "median_reporter.h"
#include "meta/MdVimoNumber.h"
#include "provider/qevVimoProviderFactory.h"
#include "qevVimoUtil.h"

namespace {

using namespace zorv::vimo;
using namespace zorv::vimo::bench;
using Clock = std::chrono::steady_clock;

constexpr size_t kMostDataPoints = 10000;
constexpr size_t kQueueLimit = 64 * 1024;
constexpr std::chrono::milliseconds kListenerTime{2};
constexpr std::chrono::seconds kFloodTime{5};
constexpr int kDropRepetitions = 5;
constexpr int kDropsPerRepetition = 20;
constexpr int kFloodRounds = 3;
// The flooding publisher: a small pipelined batch every millisecond (10,000 messages a second, far
// more than the listener takes), so the subscriber reads small blocks and reports a drop at
// almost every value the listener takes.
constexpr size_t kFloodBatch = 10;
bool Smoke() { return std::getenv("VIMO_BENCH_SMOKE") != nullptr; }
std::chrono::milliseconds FloodTime() { return Smoke() ? std::chrono::milliseconds(500) : kFloodTime; }

// Counts what it is handed; the flood's listener also takes kListenerTime per value.
class CountingListener : public QevVimoDpSubscription<double> {
public:
    explicit CountingListener(std::chrono::nanoseconds per_value)
        : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE), m_per_value(per_value) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>>, Uri) override {
        if (m_per_value.count() > 0) std::this_thread::sleep_for(m_per_value);  // a listener's slow work
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_values;
        m_changed.notify_all();
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}
    size_t Values() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }
    // Until the count has stood still for `still`, at most `limit`.
    void WaitUntilStill(std::chrono::milliseconds still, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (size_t seen = m_values; Clock::now() < deadline; seen = m_values)
            if (!m_changed.wait_for(lock, still, [&] { return m_values != seen; })) return;
    }
    // Until it was handed more than `count` values, at most `limit`.
    bool WaitForMore(size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_values > count; });
    }

private:
    const std::chrono::nanoseconds m_per_value;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_values = 0;
};

// The data points of the run: the flooded one first, then silent ones; subscribed in that order,
// each by an object of its own kept to the end.
class Subscriptions {
public:
    Subscriptions(BenchWorld& world, const Services& services, const Names& names, size_t most)
        : m_world(world),
          m_raw(services.redis),
          m_flooded(Uri("qev.vimo://" + names.prefix + "/flooded")),
          m_names(names),
          m_flood_listener(std::make_shared<CountingListener>(kListenerTime)),
          m_silent_listener(std::make_shared<CountingListener>(std::chrono::nanoseconds(0))) {
        auto number = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
        number->setInstanceName("BenchDropDouble");
        number->default_value_ = 0.0;
        world.Create<double>(m_flooded, number, "");
        for (size_t i = 1; i < most; ++i) world.Create<double>(names.SubscribeDouble(i), number, "");
    }

    // Subscribes more data points until `count` are, and waits until the last one's channel is live.
    void Grow(size_t count) {
        if (m_objects.size() >= count) return;
        while (m_objects.size() < count) {
            const bool flooded = m_objects.empty();
            m_objects.push_back(m_world.Get<double>(flooded ? m_flooded : m_names.SubscribeDouble(m_objects.size())));
            m_objects.back()->Subscribe(flooded ? m_flood_listener : m_silent_listener, false);
        }
        const Uri& last = m_objects.size() == 1 ? m_flooded : m_names.SubscribeDouble(m_objects.size() - 1);
        const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(last);
        auto& listener = m_objects.size() == 1 ? *m_flood_listener : *m_silent_listener;
        for (int attempt = 0;; ++attempt) {
            if (attempt == 60) throw std::runtime_error("the last channel subscribed never became live");
            const size_t before = listener.Values();
            EncodedDouble probe(1.0, QevVimoUtil::Now());
            m_raw.Run({"PUBLISH", channel, probe.message});
            if (listener.WaitForMore(before, std::chrono::seconds(1))) break;
        }
        listener.WaitUntilStill(std::chrono::milliseconds(200), std::chrono::seconds(30));
    }

    const Uri& Flooded() const { return m_flooded; }
    CountingListener& FloodListener() { return *m_flood_listener; }

private:
    BenchWorld& m_world;
    RawRedis m_raw;
    const Uri m_flooded;
    const Names& m_names;
    std::shared_ptr<CountingListener> m_flood_listener, m_silent_listener;
    std::vector<std::shared_ptr<QevVimoDataPoint<double>>> m_objects;
};

std::shared_ptr<impl::QevVimoRedisDataPointProvider> PubSub() {
    auto provider =
        std::dynamic_pointer_cast<impl::QevVimoRedisDataPointProvider>(QevVimoProviderFactory::GetPubSubDataPointProvider());
    if (!provider) throw std::runtime_error("no Redis publish/subscribe provider registered");
    return provider;
}

// Each drop report timed alone on the subscription thread, where the consumer makes it.
void DropReport(benchmark::State& state, Subscriptions* subscriptions, size_t count) {
    subscriptions->Grow(count);
    const auto provider = PubSub();
    for (auto _ : state) {
        std::promise<double> took;
        provider->RunOnSubscriptionThread([&] {
            const auto start = Clock::now();
            provider->MessagesDropped();
            took.set_value(std::chrono::duration<double>(Clock::now() - start).count());
        });
        state.SetIterationTime(took.get_future().get());
    }
}

// One publisher floods the channel for kFloodTime (a batch every millisecond, on an absolute
// schedule); the values the slow listener was handed meanwhile are counted, then the rest drains.
void Flood(benchmark::State& state, Subscriptions* subscriptions, const Services* services, size_t count) {
    subscriptions->Grow(count);
    CountingListener& listener = subscriptions->FloodListener();
    const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(subscriptions->Flooded());
    const auto flood_time = FloodTime();
    RawRedis raw(services->redis);
    for (auto _ : state) {
        const size_t before = listener.Values();
        const auto start = Clock::now();
        size_t sent = 0;
        std::vector<EncodedDouble> messages;
        std::vector<std::vector<std::string_view>> batch;
        for (size_t tick = 1; Clock::now() - start < flood_time; ++tick) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
            messages.clear();
            batch.clear();
            for (size_t i = 0; i < kFloodBatch; ++i) messages.emplace_back(static_cast<double>(sent + i), QevVimoUtil::Now());
            for (const auto& message : messages) batch.push_back({"PUBLISH", channel, message.message});
            raw.Pipeline(batch);
            sent += kFloodBatch;
        }
        const auto elapsed = Clock::now() - start;
        const size_t handed = listener.Values() - before;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        state.counters["values"] = static_cast<double>(handed);
        state.counters["sent"] = static_cast<double>(sent);
        listener.WaitUntilStill(std::chrono::milliseconds(1500), std::chrono::seconds(60));
    }
}

std::string Name(const char* what, size_t count) { return std::string(what) + "/" + std::to_string(count); }

int Run(int argc, char** argv, const Services& services) {
    zorv::vimo::testing::TemporaryConfigStore store;
    auto settings = std::make_shared<VimoDbConfiguration>(*QevVimoGlobal::GetVimoDbConfiguration());
    settings->db_subscriber_queue_limit_bytes = kQueueLimit;
    QevVimoGlobal::SetVimoDbConfiguration(settings);
    const Names names("/bench" + std::to_string(::getpid()));
    BenchWorld world(services);
    const size_t most = Smoke() ? 100 : kMostDataPoints;
    const size_t middle = Smoke() ? 10 : 1000;
    Subscriptions subscriptions(world, services, names, most);

    auto drops = [&](size_t count) {
        benchmark::RegisterBenchmark(Name("drop_report", count).c_str(), DropReport, &subscriptions, count)
            ->Iterations(kDropsPerRepetition)
            ->Repetitions(kDropRepetitions)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    };
    auto flood = [&](size_t count) {
        benchmark::RegisterBenchmark(Name("flood", count).c_str(), Flood, &subscriptions, &services, count)
            ->Iterations(1)
            ->Repetitions(Smoke() ? 1 : kFloodRounds)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    };
    drops(1);
    flood(1);
    drops(middle);
    drops(most);
    flood(most);

    int count = argc;
    benchmark::Initialize(&count, argv);
    if (benchmark::ReportUnrecognizedArguments(count, argv)) return 1;
    MedianReporter reporter(benchmark::ConsoleReporter::OO_Tabular, false);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double one = reporter.Time(Name("drop_report", 1));
    std::printf("\ndrop report on the subscription thread, medians: %.3f us with 1 data point subscribed, %.3f us "
                "with %zu, %.3f us with %zu\n",
                one, reporter.Time(Name("drop_report", middle)), middle, reporter.Time(Name("drop_report", most)), most);
    if (one > 0) {
        std::printf("ratio drop_report_%zu_vs_1: %.2f  (no bar)\n", middle, reporter.Time(Name("drop_report", middle)) / one);
        std::printf("ratio drop_report_%zu_vs_1: %.2f  (bar <= 2.00)\n", most, reporter.Time(Name("drop_report", most)) / one);
    }
    const auto alone = reporter.Counter(Name("flood", 1), "values");
    const auto beside = reporter.Counter(Name("flood", most), "values");
    if (alone && beside && *alone > 0) {
        std::printf("flooded listener (%lld ms per value, %zu KiB queue), values handed in %.1f s, medians: %.0f with 1 "
                    "data point subscribed, %.0f with %zu\n",
                    static_cast<long long>(kListenerTime.count()), kQueueLimit / 1024,
                    std::chrono::duration<double>(FloodTime()).count(), *alone, *beside, most);
        std::printf("ratio flood_%zu_vs_1: %.2f  (bar >= 0.90)\n", most, *beside / *alone);
    }
    return reporter.Errors() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return BenchMain("drop_report_bench", [&](const Services& services) { return Run(argc, argv, services); });
}
