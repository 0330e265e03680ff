/*
 * Compares reading many data points once with subscribing to all of them, round by round. Each
 * round builds two sets of objects, times the reads on one set and the Subscribe calls on the
 * other, then publishes a marker on the last data point's channel until the shared listener sees
 * it. An atomic flag in that listener carries the news to the measuring thread. The data points
 * must have been created before the measurement runs.
 */
#include "data_point_subscribe.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "meta/MdVimoNumber.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMarker = -1.0;  // the value published to tell that the last channel is live

class MarkerListener : public QevVimoDpSubscription<double> {
public:
    MarkerListener() : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri) override {
        // The default value of these data points is 0.0, so a value read while catching up does
        // not pass for the marker.
        if (value->GetValue() == kMarker) marked = true;
    }
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}
    std::atomic<bool> marked{false};
};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

void CreateSubscribeDataPoints(BenchWorld& world, const Names& names, size_t count) {
    auto number = std::make_shared<zorv::config::classes::meta::MdVimoNumber<double>>();
    number->setInstanceName("BenchSubscribeDouble");
    number->default_value_ = 0.0;
    for (size_t i = 0; i < count; ++i) world.Create<double>(names.SubscribeDouble(i), number, "");
}

SubscribeResults MeasureSubscribe(BenchWorld& world, const Services& services, const Names& names, size_t count,
                                  int rounds) {
    SubscribeResults results;
    results.data_points = count;
    RawRedis raw(services.redis);
    // Needs a `count` of at least 1, as the subtraction is unsigned.
    const std::string last_channel = QevVimoUtil::UriToLowerCasePathAsString(names.SubscribeDouble(count - 1));
    // Kept outside the rounds and raised before each marker, so no two markers share a stamp, even
    // across rounds.
    int64_t marker_stamp = QevVimoUtil::Now();
    for (int round = 0; round < rounds; ++round) {
        // Objects are made beforehand, their metadata fetched from the configuration store: both
        // sides time only their own calls against Redis.
        std::vector<std::shared_ptr<QevVimoDataPoint<double>>> readers, subscribers;
        for (size_t i = 0; i < count; ++i) {
            readers.push_back(world.Get<double>(names.SubscribeDouble(i)));
            subscribers.push_back(world.Get<double>(names.SubscribeDouble(i)));
            readers.back()->GetMetadata();
            subscribers.back()->GetMetadata();
        }
        auto start = Clock::now();
        for (auto& reader : readers) reader->ReadValue(false);
        results.read_s.push_back(Seconds(Clock::now() - start));

        // A new listener each round, so that the flag starts out false.
        auto listener = std::make_shared<MarkerListener>();
        start = Clock::now();
        for (auto& subscriber : subscribers) subscriber->Subscribe(listener, false);
        const auto subscribed = Clock::now();
        // Until the marker comes through the last channel, for at most a minute.
        for (int attempt = 0; !listener->marked; ++attempt) {
            if (attempt == 60000) throw std::runtime_error("the last channel subscribed never became live");
            EncodedDouble marker(kMarker, ++marker_stamp);
            // Redis drops a message published while nobody is subscribed to the channel, hence a
            // new marker on each attempt.
            raw.Run({"PUBLISH", last_channel, marker.message});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto live = Clock::now();
        // Both times run from the same start, so the time until live includes that of the
        // Subscribe calls.
        results.subscribe_s.push_back(Seconds(subscribed - start));
        results.live_s.push_back(Seconds(live - start));
    }
    return results;
}

}  // namespace zorv::vimo::bench
