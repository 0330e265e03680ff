// The data point's main road against what a competent client does with the same bytes, in one run
// against the same servers (VIMO_TEST_REDIS, VIMO_TEST_REDIS_EXT, VIMO_TEST_S3_*), one thread, each
// case run three times (the median is compared):
//   inline_write        WriteValue of a double (store + announce) vs  MSET of the record and PUBLISH of
//                                                                     the message sent together (one
//                                                                     round trip, one connection); and
//                                                                     vs the script that stores and
//                                                                     announces only over a record of
//                                                                     the write's type, as ours does
//                                                                     (raw_checked, EVALSHA)
//   inline_read         ReadValue(false) of that double             vs  GET + DeserializeDp
//   external_write/read a 16 MiB vector<double> through a data point in the external database
//                       (1 MiB slices; the write also at 64 MiB)    vs  the write's job done on hiredis:
//                                                                     new slice keys SET together, the
//                                                                     record stored and announced, the
//                                                                     old slices set to expire (three
//                                                                     round trips); GET of the record,
//                                                                     then the GETs of all slices sent
//                                                                     together, received from the socket
//                                                                     into one fresh value of its final
//                                                                     size (two round trips)
//   object_store_write/read  the same through the object store    vs  our object-store client's
//                                                                     WriteObject/ReadObject
// After the benchmarks: the notification latency from WriteValue here to NewValue in another process
// vs MSET+PUBLISH sent together (and vs the type-checking script) to a hiredis subscriber there that
// decodes the message
// (data_point_latency.h), the peak memory of each large transfer in a fresh process
// (data_point_memory.h), the listener throughput of 1 and 100 subscribed data points
// (data_point_throughput.h) and the listener CPU per message of 100 data points against a hiredis
// subscriber, at 480k and 960k messages/s and at the publishers' maximum for 10 s
// (data_point_listener_cpu.h), subscribing 10,000 data points one after another against reading
// each once (data_point_subscribe.h), and the time a good listener takes for 20,000 values alone and
// beside a listener that raises on every one (data_point_raising_listener.h), and how long
// subscribing holds back another data point's values (data_point_subscribe_lag.h): the delays of a
// data point written every millisecond while 1,500 data points are subscribed in a burst, and while
// a 96 MiB external value is subscribed three times, against the same data point's delays alone;
// "--parts=latency,memory,throughput,listener_cpu,subscribe,raising_listener,subscribe_burst_lag,
// subscribe_large_lag" picks some of them.
// Then "ratio <case>: X.XX" lines: throughput ours/raw (1.00 = as fast as raw), latency or CPU per
// message ours/raw (1.00 = as quick or as cheap as raw), the worst delay during a burst of
// subscriptions over the worst alone, each with its bar, and "lag <case>: X.XX ms" lines: the worst
// delay while the large value is subscribed; for the external cases
// also the round trips per transfer of both sides (ours at most raw's plus the lock's two) and the
// servers' page faults per transfer: every repetition of those cases warms up first, so the servers
// touch no fresh memory and the ratio compares the clients.
// Every raw write encodes its new value and time stamp, as a client writing changing values must
// (into stack memory and kept strings: no heap), and as every write of ours does.
//
// The program is also its own second process: "--peer ..." runs a listener or a memory probe.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TemporaryConfigStore.h"
#include "data_point_bench_world.h"
#include "data_point_large_transfer.h"
#include "data_point_latency.h"
#include "data_point_listener_cpu.h"
#include "data_point_memory.h"
#include "data_point_raising_listener.h"
#include "data_point_subscribe.h"
#include "data_point_subscribe_lag.h"
#include "data_point_ticker.h"
#include "data_point_throughput.h"
#include "median_reporter.h"
#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "meta/MdVimoNumber.h"
#include "qevVimoSerializationUtil.h"

namespace {

using namespace zorv::vimo;
using namespace zorv::vimo::bench;

using DoubleDataPoint = QevVimoDataPoint<double>;

constexpr int kLatencyRounds = 121;
constexpr size_t kThroughputDataPoints = 100;
constexpr size_t kThroughputMessages = 240000;  // two seconds at the rate below
constexpr double kThroughputRate = 120000;
// Listener CPU per message: rounds, the rates and how long each is published, and how long the
// publishers publish at their maximum (much less in the smoke run).
constexpr int kListenerCpuRounds = 5;
// A good listener's values alone and beside a raising listener: how many, in how many rounds.
constexpr size_t kRaisingListenerValues = 20000;
constexpr int kRaisingListenerRounds = 5;
const std::vector<double> kListenerCpuRates{480000, 960000};
constexpr double kListenerCpuSecondsPerRate = 1;
constexpr double kListenerCpuMaxSeconds = 10;
constexpr size_t kSubscribeDataPoints = 10000;
constexpr int kSubscribeRounds = 3;
// Subscriptions beside the ticker: the burst's data points, the large value's size, the rounds and
// the ticker's least time alone before each (much less in the smoke run).
constexpr size_t kBurstDataPoints = 1500;
constexpr size_t kLagLargeSize = 96u << 20;
constexpr int kLagRounds = 3;
constexpr std::chrono::milliseconds kLagLead{2000};

void OursInlineWrite(benchmark::State& state, DoubleDataPoint* data_point) {
    double value = 0;
    int64_t timestamp = 1;
    for (auto _ : state) data_point->WriteValue(value += 1, ++timestamp, false);
}

void RawInlineWrite(benchmark::State& state, const Services* services, const Names* names) {
    RawRedis raw(services->redis);
    double value = 0;
    int64_t timestamp = 1;
    EncodedDouble encoded(value, timestamp);
    for (auto _ : state) {
        encoded.Encode(value += 1, ++timestamp);
        raw.Pipeline({{"MSET", names->raw_record, encoded.record}, {"PUBLISH", names->raw_channel, encoded.message}});
    }
}

// The same job done by a client that, as ours, stores the record only over a record of its type,
// checked by the server in the write's one round trip: the same script, sent by its digest, with
// the same arguments.
void RawCheckedInlineWrite(benchmark::State& state, const Services* services, const Names* names) {
    RawRedis raw(services->redis);
    const zorv::redis::Script& script = impl::RecordWriteScript();
    raw.Run({"SCRIPT", "LOAD", script.text()});
    double value = 0;
    int64_t timestamp = 1;
    EncodedDouble encoded(value, timestamp);
    raw.Run({"SET", names->raw_record, encoded.record});
    const char type = static_cast<char>(QevBasicDataType::DOUBLE);
    for (auto _ : state) {
        encoded.Encode(value += 1, ++timestamp);
        raw.Pipeline({{"EVALSHA", script.digest(), "1", names->raw_record, std::string_view(&type, 1), "typed",
                       encoded.record, "", names->raw_channel, encoded.message}});
    }
    if (raw.Command({"GET", names->raw_record})->len != encoded.record.size())
        state.SkipWithError("the raw script stored nothing");
}

void OursInlineRead(benchmark::State& state, DoubleDataPoint* data_point) {
    for (auto _ : state) benchmark::DoNotOptimize(data_point->ReadValue(false));
}

void RawInlineRead(benchmark::State& state, const Services* services, const Names* names) {
    RawRedis raw(services->redis);
    const std::string key = names->inline_double.path();  // the data point's own record
    for (auto _ : state) {
        auto reply = raw.Command({"GET", key});
        if (reply->type != REDIS_REPLY_STRING) {
            state.SkipWithError("record missing");
            break;
        }
        auto decoded = QevVimoSerializationUtil::DeserializeDp(reply->str, reply->len);
        benchmark::DoNotOptimize(decoded.value);
    }
}

// The minor page faults of both Redis servers: a transfer is compared at zero server faults, with
// the servers' memory already touched (see the warm-up of the large cases).
struct ServerWatch {
    explicit ServerWatch(const Services& services) : regular(services.redis), external(services.redis_ext) {}
    std::optional<uint64_t> Faults() const {
        auto a = regular.Count();
        auto b = external.Count();
        if (!a || !b) return std::nullopt;
        return *a + *b;
    }
    ServerFaults regular;
    ServerFaults external;
};

// Runs the case's iterations and records, per iteration, the round trips of the transfer and the
// page faults of the servers (when they can be read).
template <class Iterations>
void CountingTransfers(benchmark::State& state, const LargeTransfer& transfer, const ServerWatch& watch,
                       Iterations&& iterations) {
    const uint64_t round_trips = transfer.RoundTrips();
    const std::optional<uint64_t> faults = watch.Faults();
    iterations();
    const double count = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["round_trips"] = static_cast<double>(transfer.RoundTrips() - round_trips) / count;
    const std::optional<uint64_t> faults_after = watch.Faults();
    if (faults && faults_after) state.counters["server_faults"] = static_cast<double>(*faults_after - *faults) / count;
}

void LargeWrite(benchmark::State& state, LargeTransfer* transfer, const std::vector<double>* value,
                const ServerWatch* watch) {
    CountingTransfers(state, *transfer, *watch, [&] {
        for (auto _ : state) transfer->Write(*value);
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value->size() * sizeof(double)));
}

void LargeRead(benchmark::State& state, LargeTransfer* transfer, const ServerWatch* watch) {
    CountingTransfers(state, *transfer, *watch, [&] {
        for (auto _ : state) {
            if (transfer->Read() != kLargeSize) {
                state.SkipWithError("read a value of the wrong size");
                break;
            }
        }
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

struct Bars {
    static constexpr double kInlineWrite = 0.9;
    static constexpr double kInlineRead = 0.95;
    static constexpr double kExternalWrite = 0.8;
    static constexpr double kExternalRead = 0.9;
    static constexpr double kExternalRoundTrips = 2;  // ours at most raw's + the lock's two
    static constexpr double kObjectStore = 0.6;
    static constexpr double kLatency = 1.1;
    static constexpr double kMemory = 1.2;
    static constexpr double kListenerRate = 100000;  // messages per second received
    static constexpr double kListenerCores = 1.0;
    static constexpr double kListenerCpu = 1.3;     // CPU per message ours/raw, at a set rate
    static constexpr double kListenerCpuMax = 1.05;  // and at the publishers' maximum
    static constexpr double kSubscribe = 3.0;    // subscribing each until live, over reading each once
};
constexpr int kRepetitions = 5;
constexpr double kLargeWarmUpSeconds = 0.25;  // per repetition of a 16 MiB external case
// CTest's smoke run (VIMO_BENCH_SMOKE): every part briefly, no warm-ups; its figures are not read.
bool Smoke() { return std::getenv("VIMO_BENCH_SMOKE") != nullptr; }

// "<case>/ours" against "<case>/<raw>": raw time over our time, the throughput ratio.
void PrintThroughputRatio(const MedianReporter& reporter, const std::string& name, const std::string& label,
                          const std::string& raw_name, const std::string& note) {
    const double ours = reporter.Time(name + "/ours");
    const double raw = reporter.Time(name + "/" + raw_name);
    if (ours <= 0 || raw <= 0) return;
    std::printf("ratio %s: %.2f  (throughput ours/%s, %s)\n", label.c_str(), raw / ours, raw_name.c_str(),
                note.c_str());
}

void PrintThroughputRatio(const MedianReporter& reporter, const std::string& name, double bar) {
    char note[32];
    std::snprintf(note, sizeof note, "bar >= %.2f", bar);
    PrintThroughputRatio(reporter, name, name, "raw", note);
}

// The round trips and server page faults of a large case, ours and raw (medians per iteration).
void PrintTransferCounts(const MedianReporter& reporter, const std::string& name) {
    const auto ours = reporter.Counter(name + "/ours", "round_trips");
    const auto raw = reporter.Counter(name + "/raw", "round_trips");
    if (ours && raw)
        std::printf("round trips %s: ours %.0f, raw %.0f  (bar: ours <= raw + %.0f)\n", name.c_str(), *ours, *raw,
                    Bars::kExternalRoundTrips);
    const auto ours_faults = reporter.Counter(name + "/ours", "server_faults");
    const auto raw_faults = reporter.Counter(name + "/raw", "server_faults");
    if (ours_faults && raw_faults)
        std::printf("server page faults %s: ours %.0f, raw %.0f per transfer  (ratio meant at 0)\n", name.c_str(),
                    *ours_faults, *raw_faults);
}

struct Peak {
    std::string name;
    bool ours;
    std::optional<double> figure;
};

// Every large transfer, ours and raw (for comparison), each in a fresh process.
std::vector<Peak> MeasurePeaks(const std::string& self, const Names& names) {
    std::vector<Peak> peaks;
    for (LargeRoute route :
         {LargeRoute::OursExternal, LargeRoute::OursObjectStore, LargeRoute::RawExternal, LargeRoute::RawObjectStore}) {
        for (Direction direction : {Direction::Write, Direction::Read}) {
            const std::string name = RouteName(route) + (direction == Direction::Write ? "_write" : "_read");
            const bool ours = route == LargeRoute::OursExternal || route == LargeRoute::OursObjectStore;
            peaks.push_back({name, ours, MeasurePeakMemory(self, names, route, direction)});
        }
    }
    return peaks;
}

void PrintListenerCpu(const ListenerCpuResults& results) {
    std::printf("\nlistener CPU per message, %zu data points, medians of %d interleaved rounds:\n",
                results.data_points, results.rounds);
    for (const ListenerCpuCase& c : results.cases) {
        const auto [low, high] = c.ratios.empty() ? std::make_pair(0.0, 0.0)
                                                  : std::make_pair(*std::min_element(c.ratios.begin(), c.ratios.end()),
                                                                   *std::max_element(c.ratios.begin(), c.ratios.end()));
        std::printf(
            "  %s: ours %.3f us, raw hiredis subscriber %.3f us; published at %.0f/s; ours lost %zu of %zu, raw lost "
            "%zu of %zu\n",
            c.name.c_str(), Median(c.ours_us), Median(c.raw_us), Median(c.send_rates), c.ours_lost, c.ours_sent,
            c.raw_lost, c.raw_sent);
        std::printf("ratio listener_cpu_%s: %.2f  (median of the rounds' CPU per message ours/raw, rounds %.2f-%.2f, "
                    "bar <= %.2f)\n",
                    c.name.c_str(), Median(c.ratios), low, high,
                    c.rate > 0 ? Bars::kListenerCpu : Bars::kListenerCpuMax);
        if (c.rate <= 0)
            std::printf("listener at the publisher's maximum: ours lost %zu of %zu  (bar: nothing lost)\n", c.ours_lost,
                        c.ours_sent);
    }
}

void PrintRaisingListener(const RaisingListenerResults& results) {
    std::vector<double> ratios;
    for (size_t i = 0; i < results.alone_s.size() && i < results.beside_s.size(); ++i)
        ratios.push_back(results.beside_s[i] / results.alone_s[i]);
    std::printf("\na good listener's %zu values, medians of %zu interleaved rounds: alone %.3f s, beside a listener "
                "raising on every value %.3f s\n",
                results.values, ratios.size(), Median(results.alone_s), Median(results.beside_s));
    std::printf("ratio raising_listener: %.2f  (median of the rounds' time beside/alone, no bar)\n", Median(ratios));
}

// A subscription case beside the ticker: the medians of its rounds, the worst delay in ms and, for
// the burst, its ratio to the ticker alone. The ratio of a large value's case would mostly tell how
// quiet the machine was: one stall of hundreds of ms over the scheduling noise of an idle ticker.
void PrintSubscribeLag(const SubscribeLagResults& results, bool as_ratio) {
    std::vector<double> busy_s, quiet_s, busy_worst, busy_p99, quiet_worst, quiet_p99, ratios;
    size_t values = 0, missed = 0;
    for (const LagRound& round : results.rounds) {
        busy_s.push_back(round.busy_s);
        quiet_s.push_back(round.quiet_s);
        busy_worst.push_back(round.busy.worst_ms);
        busy_p99.push_back(round.busy.p99_ms);
        quiet_worst.push_back(round.quiet.worst_ms);
        quiet_p99.push_back(round.quiet.p99_ms);
        if (round.quiet.worst_ms > 0) ratios.push_back(round.busy.worst_ms / round.quiet.worst_ms);
        values += round.busy.values + round.quiet.values;
        missed += round.busy.missed + round.quiet.missed;
    }
    std::printf("\n%s beside a data point written every 1 ms, medians of %zu rounds: subscribing took %.3f s; that "
                "data point's values (writer's time stamp to NewValue) meanwhile worst %.2f ms, p99 %.2f ms; in the "
                "%.3f s alone right before worst %.2f ms, p99 %.2f ms  (all rounds: %zu values received, %zu missed)\n",
                results.what.c_str(), results.rounds.size(), Median(busy_s), Median(busy_worst), Median(busy_p99),
                Median(quiet_s), Median(quiet_worst), Median(quiet_p99), values, missed);
    std::printf("lag %s: %.2f ms  (median of the rounds' worst delay while subscribing, alone %.2f ms, bar: no "
                "worse than the baseline build)\n",
                results.name.c_str(), Median(busy_worst), Median(quiet_worst));
    if (as_ratio)
        std::printf("ratio %s: %.2f  (median of the rounds' worst delay while subscribing/worst alone before, bar: "
                    "no worse than the baseline build)\n",
                    results.name.c_str(), Median(ratios));
}

void PrintReport(const MedianReporter& reporter, const std::optional<LatencyResults>& latency,
                 const std::vector<Peak>& peaks, const std::vector<ThroughputResults>& throughputs,
                 const std::optional<ListenerCpuResults>& listener_cpu,
                 const std::optional<SubscribeResults>& subscribe,
                 const std::optional<RaisingListenerResults>& raising_listener,
                 const std::optional<SubscribeLagResults>& burst_lag,
                 const std::vector<SubscribeLagResults>& large_lags) {
    if (latency)
        std::printf(
            "\nnotification latency, median of %d rounds: ours %.1f us, raw PUBLISH %.1f us, "
            "raw MSET+PUBLISH together %.1f us, raw type-checking script %.1f us\n",
            latency->rounds, latency->ours_us, latency->raw_publish_us, latency->raw_store_publish_us,
            latency->raw_checked_us);
    PrintThroughputRatio(reporter, "inline_write", Bars::kInlineWrite);
    PrintThroughputRatio(reporter, "inline_write", "inline_write_checked", "raw_checked",
                         "raw sending the same type-checking script, no bar");
    PrintThroughputRatio(reporter, "inline_read", Bars::kInlineRead);
    PrintThroughputRatio(reporter, "external_write", Bars::kExternalWrite);
    PrintThroughputRatio(reporter, "external_write_64mib", Bars::kExternalWrite);
    PrintThroughputRatio(reporter, "external_read", Bars::kExternalRead);
    PrintThroughputRatio(reporter, "object_store_write", Bars::kObjectStore);
    PrintThroughputRatio(reporter, "object_store_read", Bars::kObjectStore);
    for (const char* name : {"external_write", "external_write_64mib", "external_read"})
        PrintTransferCounts(reporter, name);
    if (latency) {
        std::printf("ratio notification_latency: %.2f  (latency ours/raw MSET+PUBLISH together, bar <= %.2f)\n",
                    latency->ours_us / latency->raw_store_publish_us, Bars::kLatency);
        std::printf("ratio notification_latency_vs_bare_publish: %.2f  (latency ours/raw PUBLISH, no bar)\n",
                    latency->ours_us / latency->raw_publish_us);
        std::printf("ratio notification_latency_checked: %.2f  (latency ours/raw sending the same type-checking "
                    "script, no bar)\n",
                    latency->ours_us / latency->raw_checked_us);
    }
    for (const ThroughputResults& t : throughputs) {
        const double lost = t.sent == 0 ? 0 : 100.0 * (1.0 - static_cast<double>(t.received) / static_cast<double>(t.sent));
        std::printf(
            "listener throughput, %zu data points: sent %zu at %.0f/s, received %zu (%.1f %% lost), %.0f/s on %.2f "
            "cores  (bar >= %.0f/s on <= %.2f cores, every loss logged)\n",
            t.data_points, t.sent, t.send_rate, t.received, lost, t.receive_rate, t.cores, Bars::kListenerRate,
            Bars::kListenerCores);
    }
    for (const Peak& peak : peaks) {
        if (!peak.figure) continue;
        char note[32];
        std::snprintf(note, sizeof note, "bar <= %.2f", Bars::kMemory);
        std::printf("peak memory %s: %.2fx the value size (%zu MiB)  (%s)\n", peak.name.c_str(), *peak.figure,
                    kLargeSize >> 20, peak.ours ? note : "raw, for comparison");
    }
    if (listener_cpu) PrintListenerCpu(*listener_cpu);
    if (subscribe && !subscribe->read_s.empty()) {
        const double read = Median(subscribe->read_s);
        const double calls = Median(subscribe->subscribe_s);
        const double live = Median(subscribe->live_s);
        std::printf(
            "\nsubscribing %zu data points one after another, median of %zu rounds: Subscribe calls %.3f s, every "
            "channel live and caught up %.3f s; reading each once %.3f s\n",
            subscribe->data_points, subscribe->read_s.size(), calls, live, read);
        std::printf("ratio subscribe: %.2f  (time until live/reading each once, bar <= %.2f)\n", live / read,
                    Bars::kSubscribe);
        std::printf("ratio subscribe_calls: %.2f  (time of the calls/reading each once, no bar)\n", calls / read);
        // Each round subscribes fresh objects; the round before let its objects go, so from the
        // second round on a channel is subscribed again after its release.
        for (size_t round = 0; round < subscribe->read_s.size(); ++round)
            std::printf("  round %zu%s: Subscribe calls %.3f s, live and caught up %.3f s, reading each once %.3f s\n",
                        round + 1, round == 0 ? " (first subscription)" : " (after the round before let go)",
                        subscribe->subscribe_s[round], subscribe->live_s[round], subscribe->read_s[round]);
    }
    if (raising_listener) PrintRaisingListener(*raising_listener);
    if (burst_lag) PrintSubscribeLag(*burst_lag, true);
    for (const SubscribeLagResults& results : large_lags) PrintSubscribeLag(results, false);
}

// "--parts=latency,memory,throughput,listener_cpu,subscribe,raising_listener,subscribe_burst_lag,
// subscribe_large_lag" (taken out of the arguments): which of the measurements after the benchmarks
// run; all without it.
std::set<std::string> TakeParts(std::vector<char*>& arguments) {
    std::set<std::string> parts{"latency",          "memory",           "throughput",         "listener_cpu",
                                "subscribe",        "raising_listener", "subscribe_burst_lag", "subscribe_large_lag"};
    const std::string flag = "--parts=";
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const std::string argument = *it;
        if (argument.rfind(flag, 0) != 0) continue;
        parts.clear();
        std::istringstream list(argument.substr(flag.size()));
        for (std::string part; std::getline(list, part, ',');) parts.insert(part);
        arguments.erase(it);
        break;
    }
    return parts;
}

// Leaves no large values in the Redis servers: an empty write lets the data points' slices go, the
// raw keys are deleted (the raw transfers remove the slices they wrote last themselves). Objects in the object store are never removed.
void RemoveLargeValues(BenchWorld& world, const Services& services, const Names& names) {
    RawRedis regular(services.redis);
    regular.Run(
        {"DEL", names.raw_record, names.raw_slices, names.raw_slices + "_huge", names.raw_slices + "_read_record"});
    RawRedis external(services.redis_ext);
    for (size_t i = 0; i < kLargeSize / kSliceSize; ++i)
        external.Run({"DEL", names.raw_slices + "_read_" + std::to_string(i)});
    for (const Uri& uri : {names.external_vector, names.external_huge})
        world.Get<std::vector<double>>(uri)->WriteValue(std::vector<double>(), QevVimoUtil::Now(), false);
}

int RunPeer(int argc, char** argv, const Services& services) {
    const std::string kind = argc > 2 ? argv[2] : "";
    if ((kind == "latency-dp" || kind == "latency-raw" || kind == "latency-raw-stored" ||
         kind == "latency-raw-checked") &&
        argc == 4)
        return RunLatencyListener(kind, services, Names(argv[3]));
    if (kind == "memory" && argc == 6) return RunMemoryProbe(argv[3], argv[4], services, Names(argv[5]));
    if (kind == "throughput" && argc == 5)
        return RunThroughputListener(services, Names(argv[3]), static_cast<size_t>(std::stoul(argv[4])));
    if ((kind == "listener-dp" || kind == "listener-raw") && argc == 5)
        return RunListenerCpuPeer(kind, services, Names(argv[3]), static_cast<size_t>(std::stoul(argv[4])));
    std::fprintf(stderr,
                 "usage: %s --peer latency-dp|latency-raw|latency-raw-stored|latency-raw-checked <prefix> | memory <route> write|read <prefix> | "
                 "throughput <prefix> <count> | listener-dp|listener-raw <prefix> <count>\n",
                 argv[0]);
    return 2;
}

int RunBenchmarks(int argc, char** argv, const Services& services) {
    zorv::vimo::testing::TemporaryConfigStore store;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const Names names("/bench" + std::to_string(::getpid()));
    BenchWorld world(services);

    auto number = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
    number->setInstanceName("BenchDouble");
    number->default_value_ = 1.0;
    auto inline_double = world.Create<double>(names.inline_double, number, "");
    world.Create<double>(names.latency_double, number, "");
    CreateLargeDataPoints(world, names);

    const std::vector<double> large_value = LargeValue(1.0);
    const std::vector<std::pair<LargeRoute, LargeRoute>> large_cases{
        {LargeRoute::OursExternal, LargeRoute::RawExternal}, {LargeRoute::OursObjectStore, LargeRoute::RawObjectStore}};
    std::map<LargeRoute, std::unique_ptr<LargeTransfer>> transfers;
    for (const auto& [ours, raw] : large_cases) {
        for (LargeRoute route : {ours, raw}) {
            transfers[route] = LargeTransfer::Make(route, world, services, names);
            transfers[route]->Warm();
            transfers[route]->Prepare(large_value);
        }
    }
    // The kHugeSize external writes, on a data point and keys of their own (written only).
    const std::vector<double> huge_value(kHugeSize / sizeof(double), 2.5);
    std::map<LargeRoute, std::unique_ptr<LargeTransfer>> huge_transfers;
    for (LargeRoute route : {LargeRoute::OursExternal, LargeRoute::RawExternal}) {
        huge_transfers[route] = LargeTransfer::Make(route, world, services, names, true);
        huge_transfers[route]->Warm();
    }

    CreateThroughputDataPoints(world, names, kThroughputDataPoints);

    auto repeated = [](benchmark::internal::Benchmark* benchmark) {
        return benchmark->Repetitions(kRepetitions);  // the reporter shows only the aggregates
    };
    repeated(benchmark::RegisterBenchmark("inline_write/ours", OursInlineWrite, inline_double.get()));
    repeated(benchmark::RegisterBenchmark("inline_write/raw", RawInlineWrite, &services, &names));
    repeated(benchmark::RegisterBenchmark("inline_write/raw_checked", RawCheckedInlineWrite, &services, &names));
    repeated(benchmark::RegisterBenchmark("inline_read/ours", OursInlineRead, inline_double.get()));
    repeated(benchmark::RegisterBenchmark("inline_read/raw", RawInlineRead, &services, &names));
    // A 16 MiB transfer takes tens of milliseconds or more: the minimum time alone bounds the
    // iterations, one in the smoke run. Every repetition of a large case warms up first (not in the
    // smoke run), so the servers' allocators hold the memory the transfers need (see "server page
    // faults" in the report): the ratio compares the clients, not the servers' first touch of fresh
    // pages.
    const ServerWatch watch(services);
    auto large = [&](double warm_up_seconds, const std::string& name, auto function, auto... arguments) {
        repeated(benchmark::RegisterBenchmark(name.c_str(), function, arguments..., &watch))
            ->UseRealTime()
            ->MinWarmUpTime(warm_up_seconds);
    };
    for (const auto& [ours, raw] : large_cases) {
        const bool external = ours == LargeRoute::OursExternal;
        const std::string name = external ? "external" : "object_store";
        const double warm_up = external && !Smoke() ? kLargeWarmUpSeconds : 0;
        large(warm_up, name + "_write/ours", LargeWrite, transfers[ours].get(), &large_value);
        large(warm_up, name + "_write/raw", LargeWrite, transfers[raw].get(), &large_value);
        large(warm_up, name + "_read/ours", LargeRead, transfers[ours].get());
        large(warm_up, name + "_read/raw", LargeRead, transfers[raw].get());
        if (!external) continue;
        for (LargeRoute route : {ours, raw})
            large(warm_up * kHugeSize / kLargeSize, "external_write_64mib" + std::string(route == ours ? "/ours" : "/raw"),
                  LargeWrite, huge_transfers[route].get(), &huge_value);
    }
    std::vector<char*> arguments(argv, argv + argc);
    const std::set<std::string> parts = TakeParts(arguments);
    MedianReporter reporter(benchmark::ConsoleReporter::OO_Tabular, false);
    if (!bench::RunInterleaved(arguments, reporter)) return 1;

    std::optional<LatencyResults> latency;
    if (parts.count("latency")) latency = MeasureLatency(self, world, services, names, kLatencyRounds);
    const auto peaks = parts.count("memory") ? MeasurePeaks(self, names) : std::vector<Peak>();
    std::vector<ThroughputResults> throughputs;
    if (parts.count("throughput"))
        for (size_t count : {size_t{1}, kThroughputDataPoints})
            throughputs.push_back(MeasureThroughput(self, services, names, count, kThroughputMessages, kThroughputRate));
    std::optional<ListenerCpuResults> listener_cpu;
    if (parts.count("listener_cpu")) {
        const bool smoke = Smoke();
        listener_cpu = MeasureListenerCpu(self, services, names, kThroughputDataPoints, smoke ? 1 : kListenerCpuRounds,
                                          kListenerCpuRates, smoke ? 0.1 : kListenerCpuSecondsPerRate,
                                          smoke ? 0.5 : kListenerCpuMaxSeconds);
    }
    std::optional<SubscribeResults> subscribe;
    if (parts.count("subscribe")) {
        const size_t count = Smoke() ? 100 : kSubscribeDataPoints;
        CreateSubscribeDataPoints(world, names, count);
        subscribe = MeasureSubscribe(world, services, names, count, Smoke() ? 1 : kSubscribeRounds);
    }
    std::optional<RaisingListenerResults> raising_listener;
    if (parts.count("raising_listener"))
        raising_listener = MeasureRaisingListener(world, services, names, Smoke() ? 1000 : kRaisingListenerValues,
                                                  Smoke() ? 1 : kRaisingListenerRounds);
    std::optional<SubscribeLagResults> burst_lag;
    std::vector<SubscribeLagResults> large_lags;
    if (parts.count("subscribe_burst_lag") || parts.count("subscribe_large_lag")) {
        const bool smoke = Smoke();
        const int rounds = smoke ? 1 : kLagRounds;
        const auto lead = smoke ? std::chrono::milliseconds(200) : kLagLead;
        Ticker ticker(world, services, names);
        if (parts.count("subscribe_burst_lag"))
            burst_lag = MeasureSubscribeBurstLag(world, services, names, ticker, smoke ? 100 : kBurstDataPoints,
                                                 rounds, lead);
        if (parts.count("subscribe_large_lag"))
            large_lags = MeasureSubscribeLargeLag(world, services, names, ticker, smoke ? kLargeSize : kLagLargeSize,
                                                  rounds, lead);
    }
    PrintReport(reporter, latency, peaks, throughputs, listener_cpu, subscribe, raising_listener, burst_lag,
                large_lags);
    RemoveLargeValues(world, services, names);
    const bool complete = std::all_of(peaks.begin(), peaks.end(), [](const Peak& peak) { return peak.figure; });
    return reporter.Errors() == 0 && complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return BenchMain("data_point_bench", [&](const Services& services) {
        if (argc > 1 && std::string(argv[1]) == "--peer") return RunPeer(argc, argv, services);
        return RunBenchmarks(argc, argv, services);
    });
}
