#include "data_point_latency.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "ChildProcess.h"
#include "listening_peer.h"
#include "median_reporter.h"
#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "qevVimoSerializationUtil.h"
#include "redis/Script.h"

namespace zorv::vimo::bench {

namespace {

using std::chrono::milliseconds;
using zorv::vimo::testing::ChildProcess;

enum class RawCase { Publish, Store, Checked };

// steady_clock is CLOCK_MONOTONIC: one clock for every process of the machine.
int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void WaitForEndOfInput() {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

void ExpectReady(ChildProcess& peer, const char* what) {
    auto line = peer.ReadLine(std::chrono::seconds(15));
    if (line != std::optional<std::string>("READY"))
        throw std::runtime_error(std::string("the ") + what + " listening process did not start");
}

// The stamp of "GOT <n> <ns>"; earlier n (late answers to a warm-up write) are skipped.
std::optional<int64_t> WaitForGot(ChildProcess& peer, long long n, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = peer.ReadLineStartingWith("GOT ", left);
        if (!line) return std::nullopt;
        std::istringstream fields(line->substr(4));
        long long got = 0;
        int64_t stamp = 0;
        fields >> got >> stamp;
        if (got == n) return stamp;
        if (got > n) throw std::runtime_error("the listening process skipped a value: " + *line);
    }
}

// The raw MSET+PUBLISH case and the raw checking script's case have a channel and a listening
// process of their own.
std::string StoredChannel(const Names& names) { return names.raw_channel + "/stored"; }
std::string CheckedChannel(const Names& names) { return names.raw_channel + "/checked"; }

class StampingListener : public QevVimoDpSubscription<double> {
public:
    StampingListener() : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri) override {
        const int64_t now = MonotonicNs();
        PrintLine("GOT " + std::to_string(static_cast<long long>(value->GetValue())) + " " + std::to_string(now));
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}
};

int ListenWithDataPoint(const Services& services, const Names& names) {
    BenchWorld world(services);
    auto data_point = world.Get<double>(names.latency_double);
    auto listener = std::make_shared<StampingListener>();
    data_point->Subscribe(listener, false);
    PrintLine("READY");
    WaitForEndOfInput();
    data_point->Unsubscribe(listener);
    return 0;
}

// A hiredis subscriber that waits on its socket and on standard input at once, so that the end of
// input ends it without a read time-out.
int ListenWithHiredis(const Services& services, const std::string& channel) {
    redisContext* context = redisConnect(services.redis.host.c_str(), services.redis.port);
    if (!context || context->err) {
        std::fprintf(stderr, "cannot connect to the regular Redis\n");
        return 1;
    }
    auto* confirmation = static_cast<redisReply*>(
        redisCommand(context, "SUBSCRIBE %b", channel.data(), channel.size()));
    if (!confirmation || confirmation->type != REDIS_REPLY_ARRAY) {
        std::fprintf(stderr, "SUBSCRIBE failed\n");
        return 1;
    }
    freeReplyObject(confirmation);
    PrintLine("READY");
    long long received = 0;
    int result = 0;
    while (true) {
        void* reply = nullptr;
        if (redisGetReplyFromReader(context, &reply) != REDIS_OK) {
            result = 1;
            break;
        }
        if (reply) {
            auto* message = static_cast<redisReply*>(reply);
            if (message->type == REDIS_REPLY_ARRAY && message->elements == 3 &&
                std::string(message->element[0]->str, message->element[0]->len) == "message") {
                // Received and decoded, as a listener's value is.
                auto decoded = QevVimoSerializationUtil::DeserializePublishMessage(message->element[2]->str,
                                                                                   message->element[2]->len);
                const int64_t now = MonotonicNs();
                benchmark::DoNotOptimize(decoded.value);
                PrintLine("GOT " + std::to_string(++received) + " " + std::to_string(now));
            }
            freeReplyObject(reply);
            continue;
        }
        pollfd descriptors[2] = {{context->fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) continue;
            result = 1;
            break;
        }
        if (descriptors[1].revents) {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
        if (descriptors[0].revents && redisBufferRead(context) != REDIS_OK) {
            result = 1;
            break;
        }
    }
    redisFree(context);
    return result;
}

}  // namespace

LatencyResults MeasureLatency(const std::string& self, BenchWorld& world, const Services& services, const Names& names,
                              int rounds) {
    auto data_point = world.Get<double>(names.latency_double);
    const std::string stored_channel = StoredChannel(names);
    EncodedDouble encoded(1.0, 1);
    long long written = 0;
    int64_t timestamp = 1;
    const std::string checked_channel = CheckedChannel(names);
    const zorv::redis::Script& script = impl::RecordWriteScript();
    const char type = static_cast<char>(QevBasicDataType::DOUBLE);
    std::vector<double> ours, raw_publish, raw_store_publish, raw_checked;

    // One session: four listening processes started afresh, then `session_rounds` measured rounds.
    auto run_session = [&](int session_rounds) {
        ChildProcess ours_peer({self, "--peer", "latency-dp", names.prefix});
        ChildProcess publish_peer({self, "--peer", "latency-raw", names.prefix});
        ChildProcess store_publish_peer({self, "--peer", "latency-raw-stored", names.prefix});
        ChildProcess checked_peer({self, "--peer", "latency-raw-checked", names.prefix});
        ExpectReady(ours_peer, "data point");
        ExpectReady(publish_peer, "hiredis");
        ExpectReady(store_publish_peer, "hiredis");
        ExpectReady(checked_peer, "hiredis");
        RawRedis publish_connection(services.redis);
        RawRedis store_publish_connection(services.redis);
        RawRedis checked_connection(services.redis);
        checked_connection.Run({"SCRIPT", "LOAD", script.text()});
        checked_connection.Run({"SET", names.raw_record, encoded.record});  // a record of the script's type
        long long published = 0;
        long long stored_and_published = 0;
        long long checked = 0;

        auto ours_round = [&](milliseconds limit) -> std::optional<double> {
            const long long value = ++written;
            const int64_t start = MonotonicNs();
            data_point->WriteValue(static_cast<double>(value), ++timestamp, false);
            auto stamp = WaitForGot(ours_peer, value, limit);
            if (!stamp) return std::nullopt;
            return (*stamp - start) / 1000.0;
        };
        auto raw_round = [&](RawCase kind) {
            const long long n = kind == RawCase::Store ? ++stored_and_published
                                : kind == RawCase::Checked ? ++checked
                                                           : ++published;
            const int64_t start = MonotonicNs();
            encoded.Encode(static_cast<double>(n), ++timestamp);  // a new value, as ours writes
            if (kind == RawCase::Store)
                store_publish_connection.Pipeline(
                    {{"MSET", names.raw_record, encoded.record}, {"PUBLISH", stored_channel, encoded.message}});
            else if (kind == RawCase::Checked)
                checked_connection.Pipeline({{"EVALSHA", script.digest(), "1", names.raw_record,
                                              std::string_view(&type, 1), "typed", encoded.record, "",
                                              checked_channel, encoded.message}});
            else
                publish_connection.Run({"PUBLISH", names.raw_channel, encoded.message});
            ChildProcess& peer = kind == RawCase::Store     ? store_publish_peer
                                 : kind == RawCase::Checked ? checked_peer
                                                            : publish_peer;
            auto stamp = WaitForGot(peer, n, std::chrono::seconds(5));
            if (!stamp) throw std::runtime_error("the hiredis listener did not receive a message");
            return (*stamp - start) / 1000.0;
        };

        // The listener's channel goes live within one subscriber time-out of its subscription
        // thread: write until a value arrives.
        bool live = false;
        for (int attempt = 0; attempt < 100 && !live; ++attempt) live = ours_round(milliseconds(200)).has_value();
        if (!live) throw std::runtime_error("the data point listener never received a value");

        const int warm_rounds = 3;
        // Every order of the four in turn, so each case follows each other one as often.
        std::array<int, 4> order{0, 1, 2, 3};
        for (int round = 0; round < warm_rounds + session_rounds; ++round) {
            double ours_us = 0, raw_publish_us = 0, raw_store_publish_us = 0, raw_checked_us = 0;
            std::next_permutation(order.begin(), order.end());
            for (int turn : order) {
                switch (turn) {
                    case 0: {
                        auto us = ours_round(std::chrono::seconds(5));
                        if (!us) throw std::runtime_error("the data point listener did not receive a value");
                        ours_us = *us;
                        break;
                    }
                    case 1: raw_publish_us = raw_round(RawCase::Publish); break;
                    case 2: raw_store_publish_us = raw_round(RawCase::Store); break;
                    default: raw_checked_us = raw_round(RawCase::Checked); break;
                }
            }
            if (round < warm_rounds) continue;
            ours.push_back(ours_us);
            raw_publish.push_back(raw_publish_us);
            raw_store_publish.push_back(raw_store_publish_us);
            raw_checked.push_back(raw_checked_us);
        }
    };

    // Each case has a writing connection and a listening process of its own, and the order of the
    // four changes every round: what one case leaves running (or awake) meets the next, and no
    // case should have that for itself. A process tends to be woken on the processor it last ran
    // on, so where the scheduler first put each listener favours one case for a whole session:
    // the rounds are spread over several sessions, each with its listeners started afresh.
    constexpr int kSessions = 5;
    for (int session = 0; session < kSessions; ++session)
        run_session(rounds / kSessions + (session < rounds % kSessions ? 1 : 0));

    LatencyResults results;
    results.rounds = rounds;
    results.ours_us = Median(ours);
    results.raw_publish_us = Median(raw_publish);
    results.raw_store_publish_us = Median(raw_store_publish);
    results.raw_checked_us = Median(raw_checked);
    return results;
}

int RunLatencyListener(const std::string& kind, const Services& services, const Names& names) {
    if (kind == "latency-dp") return ListenWithDataPoint(services, names);
    if (kind == "latency-raw") return ListenWithHiredis(services, names.raw_channel);
    if (kind == "latency-raw-stored") return ListenWithHiredis(services, StoredChannel(names));
    if (kind == "latency-raw-checked") return ListenWithHiredis(services, CheckedChannel(names));
    std::fprintf(stderr, "unknown listener kind: %s\n", kind.c_str());
    return 2;
}

}  // namespace zorv::vimo::bench
