/*
 * Times how long a well-behaved listener takes to receive a stream of values, first as the data
 * point's sole listener and then next to one that throws on each value. The good listener stays
 * subscribed for all rounds, while a throwing one is added for the second half of a round and
 * removed after it. Each measurement clears the counters, publishes probes until one comes
 * through, then starts the clock, pipelines the values and waits for the count. Callbacks and the
 * measuring thread meet in the listener's mutex-guarded fields.
 */
#include "data_point_raising_listener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "listening_peer.h"
#include "meta/MdVimoNumber.h"

namespace zorv::vimo::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 512;

// Counts the values it gets (probes apart) and wakes a waiter at a count.
class GoodListener : public QevVimoDpSubscription<double> {
public:
    GoodListener() : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Probes are repeated and may come late, so they set a flag instead of adding to the count
        // that ends the timing.
        if (value->GetValue() == kProbeValue)
            m_probed = true;
        else
            ++m_count;
        m_changed.notify_all();
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}

    bool WaitForProbe(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_probed; });
    }
    bool WaitForCount(size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_count >= count; });
    }
    // The same listener serves every round; without clearing, the next wait would return at once
    // on the previous round's count.
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count = 0;
        m_probed = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_count = 0;
    bool m_probed = false;
};

class RaisingListener : public QevVimoDpSubscription<double> {
public:
    RaisingListener() : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>>, Uri) override {
        throw std::runtime_error("this listener raises on every value");
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}
};

// One round: seconds until `good` had every value.
double Round(RawRedis& publisher, const std::string& channel, GoodListener& good, size_t values) {
    good.Reset();
    const EncodedDouble probe(kProbeValue, 1);
    bool live = false;
    // At most 100 probes with a wait of 200 ms each, so about 20 seconds before giving up.
    for (int attempt = 0; attempt < 100 && !live; ++attempt) {
        publisher.Run({"PUBLISH", channel, probe.message});
        live = good.WaitForProbe(std::chrono::milliseconds(200));
    }
    if (!live) throw std::runtime_error("the raising listener case's channel never went live");
    // Encoded once, before the clock starts. The batches hold views of this message and of
    // `channel`, so both must outlive the Pipeline calls.
    const EncodedDouble value(1.0, 2);
    std::vector<std::vector<std::string_view>> batch;
    const auto start = Clock::now();
    for (size_t sent = 0; sent < values;) {
        batch.clear();
        // The inner loop advances `sent`: 1000 values go out as a batch of 512 and one of 488.
        for (; batch.size() < kBatch && sent < values; ++sent) batch.push_back({"PUBLISH", channel, value.message});
        publisher.Pipeline(batch);
    }
    if (!good.WaitForCount(values, std::chrono::seconds(120)))
        throw std::runtime_error("the good listener did not get every value");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

RaisingListenerResults MeasureRaisingListener(BenchWorld& world, const Services& services, const Names& names,
                                              size_t values, int rounds) {
    auto metadata = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
    metadata->setInstanceName("BenchRaisingListener");
    metadata->default_value_ = 0.0;
    const Uri uri("qev.vimo://" + names.prefix + "/raising_listener");
    world.Create<double>(uri, metadata, "");
    auto data_point = world.Get<double>(uri);
    const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(uri);
    RawRedis publisher(services.redis);
    auto good = std::make_shared<GoodListener>();
    data_point->Subscribe(good, false);
    RaisingListenerResults results;
    results.values = values;
    for (int round = 0; round < rounds; ++round) {
        results.alone_s.push_back(Round(publisher, channel, *good, values));
        auto raising = std::make_shared<RaisingListener>();
        data_point->Subscribe(raising, false);
        results.beside_s.push_back(Round(publisher, channel, *good, values));
        // Removed before the next round, whose first measurement needs the good listener alone.
        data_point->Unsubscribe(raising);
    }
    return results;
}

}  // namespace zorv::vimo::bench
