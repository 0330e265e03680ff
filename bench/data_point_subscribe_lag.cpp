/*
 * Measures how much subscribing delays the values of an unrelated data point that a ticker keeps
 * writing. Each case is a closure that subscribes and returns once a probe has come through the
 * last channel; its start and return bound the busy window. Rounds runs the closure after a pause
 * and asks the ticker for the lag in that window and in the quiet one before it. The burst case
 * subscribes many small data points, the large case three objects of one big vector and then a
 * small double that carries the probe.
 */
#include "data_point_subscribe_lag.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "listening_peer.h"
#include "meta/MdVimoArray.h"
#include "meta/MdVimoNumber.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::bench {

namespace {

using std::chrono::milliseconds;
using VectorDataPoint = QevVimoDataPoint<std::vector<double>>;

double Seconds(int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

// Tells when a probe came through.
class ProbeListener : public QevVimoDpSubscription<double> {
public:
    ProbeListener() : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri) override {
        // A value found by reading does not show that the channel delivers, so anything but the
        // probe is ignored.
        if (value->GetValue() != kProbeValue) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_heard = true;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        m_changed.notify_all();
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}
    bool WaitForProbe(milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_heard; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Not reset once set: each round needs a listener of its own.
    bool m_heard = false;
};

// Counts the values of the expected size it is given.
class VectorListener : public QevVimoDpSubscription<std::vector<double>> {
public:
    explicit VectorListener(size_t elements)
        : QevVimoDpSubscription<std::vector<double>>(QevBasicDataType::VECTOR_DOUBLE), m_elements(elements) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<std::vector<double>>> value, Uri) override {
        // A value of another length, such as an empty vector, does not count as an answer.
        if (value->GetValue().size() == m_elements) ++m_values;
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}
    size_t Values() const { return m_values; }

private:
    const size_t m_elements;
    std::atomic<size_t> m_values{0};
};

// Publishes a probe on the data point's channel until `listener` has it, for at most about a minute.
void ProbeUntilHeard(RawRedis& publisher, const Uri& uri, ProbeListener& listener) {
    // Redis does not keep messages for later subscribers, so the probe is sent again until one
    // arrives. The listener remembers a probe that comes after its 1 ms wait, which then ends the
    // next attempt at once.
    const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(uri);
    for (int attempt = 0; attempt < 60000; ++attempt) {
        // Stamped now: newer than any value the data point's listeners were told of.
        const EncodedDouble probe(kProbeValue, Ticker::Now());
        publisher.Run({"PUBLISH", channel, probe.message});
        if (listener.WaitForProbe(milliseconds(1))) return;
    }
    throw std::runtime_error("the channel of " + uri.string() + " never became live");
}

// Runs a case's rounds: each after the ticker ran alone for the lead, its lag compared with that of
// the quiet stretch of the same length right before.
class Rounds {
public:
    explicit Rounds(Ticker& ticker, milliseconds lead) : m_ticker(ticker), m_lead(lead) {}

    // Unmeasured, but its length counts for the leads of the rounds after it.
    void WarmUp(const std::function<void()>& subscribe) {
        const int64_t begin = Ticker::Now();
        subscribe();
        m_longest = std::max(m_longest, Ticker::Now() - begin);
    }

    LagRound Run(const std::function<void()>& subscribe) {
        // Half as long again as the longest run so far, but not below the configured lead. With a
        // lead of 2 s, a longest run of 3 s gives a pause of 4.5 s, while one of 1 s leaves it at
        // 2 s.
        const int64_t lead = std::max<int64_t>(std::chrono::nanoseconds(m_lead).count(), m_longest * 3 / 2);
        // The ticker alone: the quiet stretch is the end of this pause.
        std::this_thread::sleep_for(std::chrono::nanoseconds(lead));
        // Taken from the ticker's own clock, since the samples are picked by comparing their
        // stamps with these bounds.
        const int64_t begin = Ticker::Now();
        subscribe();
        const int64_t end = Ticker::Now();
        m_longest = std::max(m_longest, end - begin);
        // Cut to the pause, so that the quiet window does not reach back into the previous round.
        // After a pause of 4.5 s, a run of 5 s is compared with 4.5 s of quiet.
        const int64_t quiet_begin = begin - std::min(end - begin, lead);
        LagRound round;
        round.busy_s = Seconds(end - begin);
        round.quiet_s = Seconds(begin - quiet_begin);
        // Asked for after the run has ended, because Between blocks until the ticker's values have
        // passed the window's end. The windows share the bound `begin`; a sample stamped exactly
        // then counts as busy only.
        round.busy = m_ticker.Between(begin, end);
        round.quiet = m_ticker.Between(quiet_begin, begin);
        return round;
    }

private:
    Ticker& m_ticker;
    const milliseconds m_lead;
    // Raised by warm-ups and measured runs alike, and never lowered.
    int64_t m_longest = 0;  // nanoseconds
};

// The round is part of the path, so round 2 and index 7 give burst_2_7, which no other round uses.
Uri BurstDouble(const Names& names, int round, size_t i) {
    return Uri("qev.vimo://" + names.prefix + "/burst_" + std::to_string(round) + "_" + std::to_string(i));
}

}  // namespace

SubscribeLagResults MeasureSubscribeBurstLag(BenchWorld& world, const Services& services, const Names& names,
                                             Ticker& ticker, size_t count, int rounds, milliseconds lead) {
    auto metadata = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
    metadata->setInstanceName("BenchBurstDouble");
    metadata->default_value_ = 0.0;
    // All rounds' data points are created up front, which keeps the creation out of the quiet and
    // busy windows.
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < count; ++i) world.Create<double>(BurstDouble(names, round, i), metadata, "");

    SubscribeLagResults results{
        "subscribe_burst_lag", std::to_string(count) + " data points subscribed one after another", {}};
    RawRedis publisher(services.redis);
    Rounds measure(ticker, lead);
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::shared_ptr<QevVimoDataPoint<double>>> objects;
        for (size_t i = 0; i < count; ++i) {
            objects.push_back(world.Get<double>(BurstDouble(names, round, i)));
            objects.back()->GetMetadata();
        }
        auto listener = std::make_shared<ProbeListener>();
        results.rounds.push_back(measure.Run([&] {
            for (auto& object : objects) object->Subscribe(listener, false);
            ProbeUntilHeard(publisher, BurstDouble(names, round, count - 1), *listener);
        }));
        // Done after Run has returned, so that unsubscribing is not counted in the busy window.
        for (auto& object : objects) object->Unsubscribe(listener);
    }
    return results;
}

std::vector<SubscribeLagResults> MeasureSubscribeLargeLag(BenchWorld& world, const Services& services,
                                                          const Names& names, Ticker& ticker, size_t bytes, int rounds,
                                                          milliseconds lead) {
    auto vector_metadata = std::make_shared<zorv::config::classes::meta::MdVimoArray<double>>();
    vector_metadata->setInstanceName("BenchLagVector");
    const Uri large("qev.vimo://" + names.prefix + "/lag_large");
    // Whole doubles only: 16 MiB make 2,097,152 elements, and a remainder below 8 bytes is
    // dropped.
    const size_t elements = bytes / sizeof(double);
    world.Create<std::vector<double>>(large, vector_metadata, BenchWorld::EXTERNAL_ALIAS)
        ->WriteValue(std::vector<double>(elements, 0.5), QevVimoUtil::Now(), false);
    auto double_metadata = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
    double_metadata->setInstanceName("BenchLagProbe");
    double_metadata->default_value_ = 0.0;
    const Uri last("qev.vimo://" + names.prefix + "/lag_last");
    world.Create<double>(last, double_metadata, "");

    const std::string what = std::to_string(bytes >> 20) + " MiB external value subscribed by three objects";
    // Index 0 is the answered case and index 1 the unanswered one; the loop at the end picks its
    // target by these positions.
    std::vector<SubscribeLagResults> results{{"subscribe_large_lag_answer", what + ", answered at once", {}},
                                             {"subscribe_large_lag_no_answer", what + ", not answered", {}}};
    RawRedis publisher(services.redis);
    Rounds measure(ticker, lead);
    // One turn: three objects of the large value subscribed, then the small one, until its probe
    // came through; measured into `measured`, a warm-up without.
    auto turn = [&](bool answer, std::vector<LagRound>* measured) {
        std::vector<std::shared_ptr<VectorDataPoint>> objects;
        for (int i = 0; i < 3; ++i) {
            objects.push_back(world.Get<std::vector<double>>(large));
            objects.back()->GetMetadata();
        }
        auto probed = world.Get<double>(last);
        probed->GetMetadata();
        auto listener = std::make_shared<VectorListener>(elements);
        auto probe = std::make_shared<ProbeListener>();
        // Captures the turn's locals by reference, which holds because it is run before the turn
        // returns.
        auto subscribe = [&] {
            for (auto& object : objects) object->Subscribe(listener, answer);
            probed->Subscribe(probe, false);
            ProbeUntilHeard(publisher, last, *probe);
        };
        // The warm-up run still feeds the longest length, so the first measured round already gets
        // a fitting pause.
        if (measured)
            measured->push_back(measure.Run(subscribe));
        else
            measure.WarmUp(subscribe);
        // The three objects share one listener and each answers once, so the count must be exactly
        // three; an extra delivery fails here too.
        if (answer && listener->Values() != objects.size())
            throw std::runtime_error("the large value's immediate answers did not all come");
        for (auto& object : objects) object->Unsubscribe(listener);
        probed->Unsubscribe(probe);
    };
    // Unmeasured first: the first reads of the value in this process meet fresh connections.
    turn(true, nullptr);
    for (int round = 0; round < rounds; ++round)
        for (int order = 0; order < 2; ++order) {
            // Round 0 runs answered then unanswered, round 1 the reverse, so neither case always
            // gains from going second.
            const bool answer = (round + order) % 2 == 0;
            // The pointer stays valid because `results` itself does not grow after it is built.
            turn(answer, &results[answer ? 0 : 1].rounds);
        }
    world.Get<std::vector<double>>(large)->WriteValue(std::vector<double>(), QevVimoUtil::Now(), false);
    return results;
}

}  // namespace zorv::vimo::bench
