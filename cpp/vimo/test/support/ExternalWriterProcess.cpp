// A writer of one external (sliced) value that dies by SIGKILL, as kill -9 would end it, right
// after the n-th provider operation of its write, for the tests of what a dead writer leaves:
//
//   vimo_test_external_writer <regular port> <external port> <data point uri> <n> write <value>
//   vimo_test_external_writer <regular port> <external port> <data point uri> <n> configure
//
// "write" writes <value>; "configure" handles a CONFIG message on the data point's channel, as its
// subscription thread would, and so moves the value where the configuration node now places it.
// Both servers are on 127.0.0.1; the external one is registered under the alias "ext", slices are
// 4 bytes. Prints "CALL <k> <operation>" after each operation and "DONE" once the write or the
// handling returned (n was larger than the number of operations). Environment: QEV_CONFIG_DIR.
#include <log4cplus/initializer.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "qevVimoDataPoint.h"
#include "qevVimoSerializationUtil.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;

namespace {

// Off during set-up, so that operations made while fetching the data point or subscribing use up
// none of the n.
bool counting = false;
// Shared by the regular and the external provider: k numbers the operations on both servers in one
// series.
int calls = 0;
// Compared after the count has gone up, so 0 matches no operation and the run goes on to DONE.
int kill_after = 0;

// Prints first and kills second. SIGKILL leaves no chance to flush, so the flush by std::endl is
// what gets the last line to the parent. With n = 2 the output is CALL 1 and CALL 2, and no DONE
// follows.
void Done(const char* operation) {
    if (!counting) return;
    std::cout << "CALL " << ++calls << " " << operation << std::endl;
    if (calls == kill_after) ::raise(SIGKILL);
}

// Every operation a write may call, counted once it has returned.
class DyingProvider : public impl::QevVimoRedisDataPointProvider {
public:
    // Each provider gets a new configuration object of its own; only the port tells the two
    // servers apart.
    explicit DyingProvider(uint16_t port)
        : QevVimoRedisDataPointProvider(std::make_shared<zorv::config::classes::QevVimoConfigClass>(), "127.0.0.1",
                                        port) {}

    // The pattern of all the counted overrides: the base method runs first and Done follows, so
    // the process dies with the operation complete and its caller not yet told. If the base method
    // raises, Done is skipped and nothing is counted.
    std::string LockAndReadValue(const Uri& uri, std::chrono::seconds validity, std::chrono::seconds timeout,
                                 std::shared_ptr<QevVimoDpValueBase>& current) override {
        auto id = QevVimoRedisDataPointProvider::LockAndReadValue(uri, validity, timeout, current);
        // When this is the n-th operation, the lock id is lost with the process, so no Unlock by
        // this writer can follow.
        Done("LockAndReadValue");
        return id;
    }
    std::string Lock(const Uri& uri, std::chrono::seconds validity, std::chrono::seconds timeout) override {
        auto id = QevVimoRedisDataPointProvider::Lock(uri, validity, timeout);
        Done("Lock");
        return id;
    }
    // Counted whether or not the lock was released; the caller gets the result unchanged.
    bool Unlock(const Uri& uri, const std::string& lock_id) override {
        const bool unlocked = QevVimoRedisDataPointProvider::Unlock(uri, lock_id);
        Done("Unlock");
        return unlocked;
    }
    // Reads count as well, so n is a position among all the overridden operations, not only among
    // those that change something.
    std::shared_ptr<QevVimoDpValueBase> ReadValue(const Uri& uri, ReadPolicy policy) override {
        auto value = QevVimoRedisDataPointProvider::ReadValue(uri, policy);
        Done("ReadValue");
        return value;
    }
    // One call counts once, whatever number of slices it returns.
    int32_t WriteValueRaw(const Uri& uri, const std::string& key, const char* value, size_t size, size_t slice_size,
                          const ExpirePolicy& policy) override {
        const int32_t slices = QevVimoRedisDataPointProvider::WriteValueRaw(uri, key, value, size, slice_size, policy);
        Done("WriteValueRaw");
        return slices;
    }
    // Reported under a name of its own, so a test can tell from the CALL lines which way of
    // writing the raw value was taken.
    int32_t WriteValueRawReleasing(const Uri& uri, const std::string& key, const char* value, size_t size,
                                   size_t slice_size, const ExpirePolicy& policy,
                                   const RawValueRelease& release) override {
        const int32_t slices =
            QevVimoRedisDataPointProvider::WriteValueRawReleasing(uri, key, value, size, slice_size, policy, release);
        Done("WriteValueRawReleasing");
        return slices;
    }
    bool PersistValueRaw(const Uri& uri, const std::string& key, int32_t slices,
                         const RawValueRelease& release) override {
        const bool cleared = QevVimoRedisDataPointProvider::PersistValueRaw(uri, key, slices, release);
        Done("PersistValueRaw");
        return cleared;
    }
    // Done runs after the base call has returned, so dying here means that the whole call, with
    // its announcement and followers, is over. The caller's remaining steps are what the dead
    // writer leaves undone.
    void WriteValueAndPublish(const Uri& uri, QevBasicDataType type, const void* value, size_t size,
                              int64_t timestamp, QevVimoDpQuality quality, QevVimoDataLocation location,
                              const std::string& trace, const ExpirePolicy& policy, QevVimoDataPointProvider& pubsub,
                              const std::string& channel,
                              const std::function<std::string_view(ByteBuffer& record)>& announcement,
                              const Announcements& followers, RecordWrite kind) override {
        QevVimoRedisDataPointProvider::WriteValueAndPublish(uri, type, value, size, timestamp, quality, location,
                                                            trace, policy, pubsub, channel, announcement, followers,
                                                            kind);
        Done("WriteValueAndPublish");
    }
    void DeleteValueRaw(const Uri& uri, const std::string& key, int32_t slices, int64_t expire_ms) override {
        QevVimoRedisDataPointProvider::DeleteValueRaw(uri, key, slices, expire_ms);
        Done("DeleteValueRaw");
    }
    void WriteValueDataLocationKey(const Uri& uri, const std::string& location_key, int64_t timestamp,
                                   QevVimoDpQuality quality, QevBasicDataType type, QevVimoDataLocation location,
                                   const std::string& trace, int32_t slices, RecordWrite kind) override {
        QevVimoRedisDataPointProvider::WriteValueDataLocationKey(uri, location_key, timestamp, quality, type, location,
                                                                 trace, slices, kind);
        Done("WriteValueDataLocationKey");
    }
    // Separate from the variant without a message, so the trail shows whether the location record
    // was written together with a publication.
    void WriteValueDataLocationKeyAndPublish(const Uri& uri, const std::string& location_key, int64_t timestamp,
                                             QevVimoDpQuality quality, QevBasicDataType type,
                                             QevVimoDataLocation location, const std::string& trace, int32_t slices,
                                             QevVimoDataPointProvider& pubsub, const std::string& channel,
                                             std::string_view message, RecordWrite kind) override {
        QevVimoRedisDataPointProvider::WriteValueDataLocationKeyAndPublish(uri, location_key, timestamp, quality, type,
                                                                           location, trace, slices, pubsub, channel,
                                                                           message, kind);
        Done("WriteValueDataLocationKeyAndPublish");
    }
    // The data point's listener is kept, not subscribed: the test hands it the message itself.
    void Subscribe(const Uri&, const std::shared_ptr<QevVimoDataPointProviderListener>& listener) override {
        // Shared ownership keeps the listener alive until main hands it the message; a later
        // subscription replaces it.
        subscriber = listener;
    }
    // Null until Subscribe is called on this provider, so main checks it before use.
    std::shared_ptr<QevVimoDataPointProviderListener> subscriber;
};

// Exists to make the data point subscribe at its provider in "configure" mode. The callbacks do
// nothing, since the test is about the provider operations and not about notifications.
class IgnoringListener : public QevVimoDpSubscription<std::string> {
public:
    IgnoringListener() : QevVimoDpSubscription<std::string>(QevBasicDataType::STRING) {}
    void NewValue(std::shared_ptr<QevVimoDpValue<std::string>>, Uri) override {}
    void DpRemoved(Uri) override {}
    void ValueStale(Uri) override {}
};

}  // namespace

// Registers the providers, fetches the data point, then switches counting on around the single
// step under test. Returns 2 for wrong usage, 1 when the data point cannot be used and 0 after
// DONE; a writer that died at operation n shows SIGKILL in its wait status instead.
int main(int argc, char** argv) {
    log4cplus::Initializer log_initializer;
    // Read before the argument count is checked, hence the empty default for a short command line.
    const std::string mode = argc > 5 ? argv[5] : "";
    // argc includes the program name: five arguments up to the mode make 6, and the value for
    // "write" makes 7.
    if (!((argc == 7 && mode == "write") || (argc == 6 && mode == "configure"))) {
        std::cerr << "usage: vimo_test_external_writer <regular port> <external port> <uri> <n> "
                     "write <value> | configure"
                  << std::endl;
        return 2;
    }
    auto regular = std::make_shared<DyingProvider>(static_cast<uint16_t>(std::stoi(argv[1])));
    QevVimoProviderFactory::RegisterRegularDataPointProvider(0, regular);
    // The same object serves publish/subscribe, so its Subscribe override is the one that catches
    // the data point's listener.
    QevVimoProviderFactory::RegisterPubSubDataPointProvider(regular);
    // Also a DyingProvider, so the operations on the external server are counted and can be the
    // fatal one.
    QevVimoProviderFactory::RegisterExternalDataPointProvider(
        "ext", std::make_shared<DyingProvider>(static_cast<uint16_t>(std::stoi(argv[2]))));
    QevVimoGlobal::SetValueSizeLimitExternalDb(4);
    // Not zero, so replaced external values get an expiry; the in-process test worlds set 0 for
    // none.
    QevVimoGlobal::SetExternalDbKeyExpireTime(60000);
    kill_after = std::stoi(argv[4]);

    const Uri uri(argv[3]);
    // The cast gives null when there is no data point or its value type is not a string; both end
    // in the message below.
    auto data_point = std::dynamic_pointer_cast<QevVimoDataPoint<std::string>>(regular->GetDataPoint(uri, ReadPolicy{}));
    if (!data_point) {
        std::cerr << "not a string data point: " << argv[3] << std::endl;
        return 1;
    }
    if (mode == "write") {
        counting = true;
        data_point->WriteValue(argv[6], QevVimoUtil::Now(), false);
    } else {
        // Done before counting starts, so n refers to the handling of the message alone.
        data_point->Subscribe(std::make_shared<IgnoringListener>(), false);
        if (!regular->subscriber) {
            std::cerr << "the data point did not subscribe" << std::endl;
            return 1;
        }
        auto message = QevVimoSerializationUtil::SerializeChangeMessage(QevVimoPublishMessageType::CONFIG, 1);
        counting = true;
        // Called directly on this thread, so the handler has returned before DONE is printed. The
        // view points into message, which lives until the end of this block.
        regular->subscriber->OnMessage(QevVimoUtil::UriToLowerCasePathAsString(uri),
                                       std::string_view(message->getBuffer(), message->getSize()));
    }
    // Switched off before the clean-up, where an operation could otherwise print a CALL after DONE
    // or set off the kill.
    counting = false;
    std::cout << "DONE" << std::endl;
    // Released while the providers are still registered, in case its destruction needs them.
    data_point.reset();
    QevVimoProviderFactory::ClearAllDataPointProviders();
    return 0;
}
