/*
 * Writes a rising number to one data point about every millisecond and records how late the values
 * reach a subscriber in the same process. A background thread writes through a provider of its
 * own, while the listener notes stamp, delay and sequence number under a mutex. Between waits
 * until the values have passed the end of the window, then works out the losses and delays for it.
 * Construction succeeds only once a value has come through, and Stop ends the thread before the
 * subscription.
 */
#include "data_point_ticker.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "meta/MdVimoNumber.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::bench {

namespace {

constexpr std::chrono::milliseconds kTick{1};
constexpr std::chrono::seconds kArrivalLimit{30};

}  // namespace

// Keeps every writer's value (the value is its sequence number, from 1) with its delay.
class Ticker::Listener : public QevVimoDpSubscription<double> {
public:
    struct Sample {
        int64_t stamp;
        int64_t delay;
        int64_t sequence;
    };

    // Room for 262,144 samples, over four minutes at one per millisecond, before the vector has to
    // grow and copy while the lock is held.
    Listener() : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE) { m_samples.reserve(1 << 18); }
    void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri) override {
        const int64_t now = Ticker::Now();
        const int64_t stamp = value->GetTimestamp();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The default value 0.0 is not one of the writer's and would distort delays and
            // sequence, so it is not kept as a sample; its stamp still counts below.
            if (value->GetValue() >= 1)
                m_samples.push_back({stamp, now - stamp, static_cast<int64_t>(value->GetValue())});
            // An older stamp that arrives late must not move the latest one back.
            m_latest = std::max(m_latest, stamp);
        }
        m_arrived.notify_all();
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}

    // Whether a value stamped `stamp` or later came through within `limit`.
    bool WaitFor(int64_t stamp, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, limit, [&] { return m_latest >= stamp; });
    }
    // Selects by the time of writing, not of arrival, with `end` excluded: a value written inside
    // the window counts even if it came through after it.
    std::vector<Sample> Between(int64_t begin, int64_t end) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Sample> found;
        for (const Sample& sample : m_samples)
            if (sample.stamp >= begin && sample.stamp < end) found.push_back(sample);
        return found;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Sample> m_samples;
    int64_t m_latest = 0;
};

Ticker::Ticker(BenchWorld& world, const Services& services, const Names& names)
    : m_writer_provider(NewRegularProvider(services)), m_listener(std::make_shared<Listener>()) {
    auto metadata = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
    metadata->setInstanceName("BenchTicker");
    metadata->default_value_ = 0.0;
    const Uri uri("qev.vimo://" + names.prefix + "/ticker");
    world.Create<double>(uri, metadata, "");
    m_written = BenchWorld::Get<double>(*m_writer_provider, uri);
    m_subscribed = world.Get<double>(uri);
    m_subscribed->Subscribe(m_listener, false);
    // Taken before the writer starts, so the writer's very first value is enough to end the wait.
    const int64_t started = Now();
    m_writer = std::thread([this] { Write(); });
    if (!m_listener->WaitFor(started, kArrivalLimit)) {
        // The destructor does not run when the constructor throws, and destroying a thread that is
        // still joinable would terminate the process.
        Stop();
        throw std::runtime_error("the ticker's values never came through");
    }
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
    {
        // Set under the mutex, so the writer cannot miss it between testing the flag and going to
        // sleep.
        std::lock_guard<std::mutex> lock(m_mutex_stop);
        m_stop = true;
    }
    m_stopped.notify_all();
    if (m_writer.joinable()) m_writer.join();
    m_subscribed->Unsubscribe(m_listener);
}

int64_t Ticker::Now() { return QevVimoUtil::Now(); }

void Ticker::Write() {
    double sequence = 0;
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex_stop);
    while (!m_stop) {
        // Not held during the write, so that Stop can set the flag without waiting for it.
        lock.unlock();
        try {
            m_written->WriteValue(++sequence, Now(), false);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the ticker's writer stopped: %s\n", e.what());
            // No new stamps come after this, so a later Between whose window ends beyond the last
            // one throws when its wait runs out.
            return;
        }
        lock.lock();
        // Behind (a write took longer than a tick): the next write at once, not a catching-up run.
        next = std::max(next + kTick, std::chrono::steady_clock::now());
        m_stopped.wait_until(lock, next, [&] { return m_stop; });
    }
}

Lag Ticker::Between(int64_t begin, int64_t end) {
    // Values of the window may still be on their way; one stamped at or after its end shows that
    // the writer has moved past it.
    if (!m_listener->WaitFor(end, kArrivalLimit))
        throw std::runtime_error("the ticker's values stopped coming through");
    const auto samples = m_listener->Between(begin, end);
    Lag lag;
    lag.values = samples.size();
    if (samples.empty()) return lag;
    std::vector<int64_t> delays;
    int64_t first = samples.front().sequence, last = first;
    for (const auto& sample : samples) {
        delays.push_back(sample.delay);
        first = std::min(first, sample.sequence);
        last = std::max(last, sample.sequence);
    }
    // Gaps between the lowest and highest number seen: 5, 6 and 8 give 8 - 5 + 1 - 3 = 1 missed. A
    // loss at the very edge of the window does not show.
    lag.missed = static_cast<size_t>(last - first + 1) - samples.size();
    std::sort(delays.begin(), delays.end());
    // The nearest-rank 99th percentile: the value at or below which 99 % of the delays lie.
    const size_t rank = (99 * delays.size() + 99) / 100;
    lag.worst_ms = static_cast<double>(delays.back()) / 1e6;
    // Ranks count from 1: 200 delays give rank 198 and index 197, while 50 give rank 50, the worst
    // delay itself.
    lag.p99_ms = static_cast<double>(delays[rank - 1]) / 1e6;
    return lag;
}

}  // namespace zorv::vimo::bench
