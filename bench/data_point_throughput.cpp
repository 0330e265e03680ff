/*
 * Holds both ends of a throughput measurement that spans two processes. The parent starts the
 * listening process, waits for its READY line, probes until the channels are live, publishes paced
 * batches and then closes the child's input. That end of input makes the child print its totals,
 * which the parent parses into rates. Both sides must use the same prefix and count, and the data
 * points must exist before the child subscribes. In the child, all listeners write to one shared
 * tally.
 */
#include "data_point_throughput.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "listening_peer.h"
#include "meta/MdVimoNumber.h"

namespace zorv::vimo::bench {

namespace {

using Clock = std::chrono::steady_clock;
using zorv::vimo::testing::ChildProcess;

// Shared by the listeners of every data point: the probes and counts, and when values came.
struct Tally {
    explicit Tally(size_t count) : probes(count) {}
    ProbeTally probes;
    std::atomic<bool> started{false};
    double first_cpu = 0;
    Clock::time_point first;
    std::atomic<int64_t> last_ns{0};
};

class CountingListener : public QevVimoDpSubscription<double> {
public:
    CountingListener(Tally& tally, size_t index)
        : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE), m_tally(tally), m_index(index) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri) override {
        // A value for which Take returns false moves neither the start nor the end of the timed
        // span.
        if (!m_tally.probes.Take(m_index, value->GetValue())) return;
        // The exchange returns the old flag, so the start is recorded once, by the first value to
        // come on whichever data point.
        if (!m_tally.started.exchange(true)) {
            m_tally.first_cpu = ProcessCpuSeconds();
            m_tally.first = Clock::now();
        }
        // A raw count of the clock's own ticks, turned back through Clock::duration in the report,
        // so the sum does not depend on the tick's unit.
        m_tally.last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}

private:
    Tally& m_tally;
    size_t m_index;
};

}  // namespace

void CreateThroughputDataPoints(BenchWorld& world, const Names& names, size_t count) {
    auto number = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
    number->setInstanceName("BenchThroughputDouble");
    number->default_value_ = 0.0;
    for (size_t i = 0; i < count; ++i) world.Create<double>(names.ThroughputDouble(i), number, "");
}

int RunThroughputListener(const Services& services, const Names& names, size_t count) {
    BenchWorld world(services);
    // Declared before the subscriptions and so destroyed after them: the listeners hold references
    // to it.
    Tally tally(count);
    ThroughputSubscriptions<CountingListener> subscriptions(
        world, names, count, [&](size_t i) { return std::make_shared<CountingListener>(tally, i); });
    PrintLine("READY");
    char buffer[256];
    // Blocks until the parent closes the pipe; what is read is thrown away, and end of input or an
    // error ends the loop.
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    // Without a single counted value the start was never recorded, so CPU time and span are
    // reported as 0.
    const double cpu = tally.started ? ProcessCpuSeconds() - tally.first_cpu : 0;
    const double span =
        tally.started ? std::chrono::duration<double>(Clock::duration(tally.last_ns.load()) -
                                                      tally.first.time_since_epoch())
                            .count()
                      : 0;
    PrintLine("RECEIVED " + std::to_string(tally.probes.Received()) + " " + std::to_string(cpu) + " " +
              std::to_string(span));
    return 0;
}

ThroughputResults MeasureThroughput(const std::string& self, const Services& services, const Names& names,
                                    size_t count, size_t messages, double rate) {
    ChildProcess peer({self, "--peer", "throughput", names.prefix, std::to_string(count)});
    if (peer.ReadLine(std::chrono::seconds(30)) != std::optional<std::string>("READY"))
        throw std::runtime_error("the throughput listening process did not start");
    const std::vector<std::string> channels = ThroughputChannels(names, count);
    RawRedis raw(services.redis);
    if (!ProbeUntilLive(peer, raw, channels)) throw std::runtime_error("the throughput listener's channels never went live");

    // A fixed rate: a batch every millisecond on an absolute schedule, pipelined.
    const EncodedDouble value(1.0, 2);
    // A rate of 50,000 gives 50 messages per millisecond. Fractions are dropped, so 2,500 gives 2,
    // and the rate must be at least 1,000 for a batch to hold anything.
    const size_t per_batch = static_cast<size_t>(rate / 1000.0);
    std::vector<std::vector<std::string_view>> batch;
    size_t sent = 0;
    const auto start = Clock::now();
    for (size_t tick = 0; sent < messages; ++tick) {
        // Each deadline is counted from the start, so delays do not add up: after a slow batch the
        // overdue ones follow without sleeping.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
        batch.clear();
        // Goes round the channels in turn: with three of them, messages 0 to 3 go to channels 0,
        // 1, 2 and 0.
        for (size_t i = 0; i < per_batch && sent < messages; ++i, ++sent)
            batch.push_back({"PUBLISH", channels[sent % channels.size()], value.message});
        raw.Pipeline(batch);
    }
    // Taken before the pause for draining, which would otherwise lower the send rate.
    const double sending = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // lets the listener drain what it holds
    peer.CloseInput();
    auto line = peer.ReadLineStartingWith("RECEIVED ", std::chrono::seconds(30));
    if (!line) throw std::runtime_error("the throughput listener did not report");
    // Skips the 9 characters of "RECEIVED " with its space; the fields after it must keep the
    // order in which RunThroughputListener prints them.
    std::istringstream fields(line->substr(9));
    ThroughputResults results;
    double cpu = 0, span = 0;
    fields >> results.received >> cpu >> span;
    results.data_points = count;
    results.sent = sent;
    results.send_rate = static_cast<double>(sent) / sending;
    // Receiving cannot be quicker than sending: a span shorter than the sending time means the
    // messages were handled as fast as they came.
    const double receiving = std::max(span, 1e-9);
    // With 100,000 messages sent in 2 s, a span of 1.9 s gives 50,000 per second and one of 4 s
    // gives 25,000.
    results.receive_rate = static_cast<double>(results.received) / std::max(receiving, sending);
    // Divides by the span alone: 3 CPU seconds over 2 s are 1.5 cores. The lower bound avoids
    // dividing by zero when the span is 0.
    results.cores = cpu / std::max(receiving, 1e-9);
    return results;
}

}  // namespace zorv::vimo::bench
