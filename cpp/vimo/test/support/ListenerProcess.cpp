// A second process for the change-handling tests: it fetches one double data point over the test
// services, subscribes a listener and prints every event as one line on standard output:
//   NEW <value> <quality> <time stamp>   CHANGED <uri>   REMOVED <uri>   STALE <uri>
//   META_CHANGED <uri> <name>            META_MODIFIED <name>            READY
// READY follows once the data point's channel is live. The process ends when standard input closes.
//
//   vimo_test_listener_process <data point uri>
// Environment: QEV_CONFIG_DIR, VIMO_TEST_REDIS, VIMO_TEST_REDIS_EXT and the VIMO_TEST_S3_* variables.
#include <log4cplus/initializer.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "provider/qevVimoRemoteFileProvider.h"
#include "qevVimoDataPoint.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;

namespace {

// Callbacks can arrive while main prints, so both go through this lock to keep each line whole.
std::mutex output_mutex;

// The flush after each line matters: a parent reading through a pipe sees the event at once, not
// when a buffer fills.
void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::cout << line << std::endl;
}

// A variable that is not set ends the process with status 2 on the spot; one set to an empty
// string is returned as it is.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) {
        std::cerr << name << " is not set" << std::endl;
        std::exit(2);
    }
    return value;
}

std::shared_ptr<impl::QevVimoRedisDataPointProvider> Redis(const std::string& address) {
    // The last colon splits the address: "host:7000" gives "host" and port 7000. The colon is
    // required, and what follows it must start with a number, or std::stoi throws.
    auto colon = address.rfind(':');
    return std::make_shared<impl::QevVimoRedisDataPointProvider>(
        std::make_shared<zorv::config::classes::QevVimoConfigClass>(), address.substr(0, colon),
        static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
}

class PrintingListener : public QevVimoDpSubscription<double> {
public:
    PrintingListener() : QevVimoDpSubscription<double>(QevBasicDataType::DOUBLE) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<double>> value, Uri) override {
        // std::to_string writes a double with six decimals, so 1.5 is printed as "1.500000"; a
        // reader has to compare with that form.
        Print("NEW " + std::to_string(value->GetValue()) + " " + QevVimoUtil::ToQualityStr(value->GetQuality()) + " " +
              std::to_string(value->GetTimestamp()));
    }
    void ValueChanged(Uri uri) override { Print("CHANGED " + uri.string()); }
    void DpRemoved(Uri uri) override { Print("REMOVED " + uri.string()); }
    void ValueStale(Uri uri) override { Print("STALE " + uri.string()); }
    void MetadataChanged(Uri uri, std::string name) override { Print("META_CHANGED " + uri.string() + " " + name); }
    void MetadataModified(std::string name) override { Print("META_MODIFIED " + name); }
};

// Sees the marker come back on the data point's channel: the subscription is live.
class ChannelWatch : public QevVimoDataPointProviderListener {
public:
    explicit ChannelWatch(std::string channel) : m_channel(std::move(channel)) {}
    void OnMessage(const std::string& channel, std::string_view message) override {
        // The channel also carries the data point's own messages, so only the exact marker text on
        // the exact channel counts.
        if (channel != m_channel || message != "listener-process-marker") return;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stays set once the marker was seen, so a marker that arrives before WaitForMarker is
        // called still ends the wait at once.
        m_seen = true;
        m_cv.notify_all();
    }
    void OnDeleted(const Uri&) override {}
    bool WaitForMarker(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_seen; });
    }

private:
    std::string m_channel;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_seen = false;
};

}  // namespace

int main(int argc, char** argv) {
    // Declared first and so destroyed last: logging outlasts the other locals of main.
    log4cplus::Initializer log_initializer;
    if (argc != 2) {
        std::cerr << "usage: vimo_test_listener_process <data point uri>" << std::endl;
        return 2;
    }
    const Uri uri(argv[1]);
    auto regular = Redis(Env("VIMO_TEST_REDIS"));
    QevVimoProviderFactory::RegisterRegularDataPointProvider(0, regular);
    QevVimoProviderFactory::RegisterPubSubDataPointProvider(regular);
    QevVimoProviderFactory::RegisterExternalDataPointProvider("ext", Redis(Env("VIMO_TEST_REDIS_EXT")));
    QevVimoProviderFactory::RegisterExternalDataPointProvider(
        QevVimoProviderFactory::REMOTE_FS_ALIAS,
        std::make_shared<impl::QevVimoRemoteFileProvider>("us-east-1", Env("VIMO_TEST_S3_ENDPOINT"),
                                                          Env("VIMO_TEST_S3_ACCESS_KEY"), Env("VIMO_TEST_S3_SECRET_KEY"),
                                                          Env("VIMO_TEST_S3_BUCKET")));
    regular->StartSubscription();

    // The cast gives null for a data point of another value type, which ends the process with
    // status 1.
    auto data_point = std::dynamic_pointer_cast<QevVimoDataPoint<double>>(regular->GetDataPoint(uri, ReadPolicy{}));
    if (!data_point) {
        std::cerr << "not a double data point: " << uri.string() << std::endl;
        return 1;
    }
    auto listener = std::make_shared<PrintingListener>();
    data_point->Subscribe(listener, true);

    // The watch compares channel names exactly, so it and the publishing below share this one
    // string.
    const std::string channel = QevVimoUtil::UriToLowerCasePathAsString(uri);
    auto watch = std::make_shared<ChannelWatch>(channel);
    regular->Subscribe(uri, watch);
    bool live = false;
    // Redis does not keep a published message for later subscribers, so a marker sent before the
    // subscription took effect is lost. It is therefore sent again after each wait of 100 ms, up
    // to 100 times, which gives up after about 10 seconds.
    for (int attempt = 0; attempt < 100 && !live; ++attempt) {
        regular->Publish(channel, "listener-process-marker");
        live = watch->WaitForMarker(std::chrono::milliseconds(100));
    }
    if (!live) {
        std::cerr << "channel never became live" << std::endl;
        return 1;
    }
    // The listener was subscribed before the marker loop, so event lines may come out ahead of
    // this one.
    Print("READY");
    std::string line;
    // Input lines are read and ignored; the loop only holds main here until end of input, while
    // events are printed from the callbacks.
    while (std::getline(std::cin, line)) {
    }
    // Main's reference to the data point goes before the factory's providers are cleared;
    // `regular` still holds its provider until main returns.
    data_point.reset();
    QevVimoProviderFactory::ClearAllDataPointProviders();
    return 0;
}
