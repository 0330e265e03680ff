/*
 * Stands in for a data point provider so that a test can see what its base class or a caller sends
 * out. Publish appends channel and message to a list under a mutex, and Published hands back a
 * copy of that list under the same mutex. Subscribe and unsubscribe events only raise two public
 * counters. The storage operations overridden here throw, so code that reaches for storage ends in
 * an exception, not in an invented value.
 */
#pragma once
// Test double of a subscribing provider: records what is published and offers no storage.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "provider/qevVimoDataPointProviderImplBase.h"

namespace zorv::vimo::testing {

class RecordingProvider : public impl::QevVimoDataPointProviderImplBase {
public:
    RecordingProvider() : QevVimoDataPointProviderImplBase("RecordingProvider") {}
    using QevVimoDataPointProviderImplBase::EndRound;  // as the subscription thread after a round

    // Returned by value: the caller can go through the snapshot without the lock while another
    // thread publishes, but must call again to see later messages.
    std::vector<std::pair<std::string, std::string>> Published() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_published;
    }
    // Counts calls, not distinct uris, as the Uri is ignored: two events for the same uri give 2.
    // An unsubscription raises its own counter and leaves this one alone.
    int subscribe_events = 0;
    int unsubscribe_events = 0;

    void Publish(const std::string& channel, std::string_view message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The view is copied into a string, since the caller's buffer may be gone when the test
        // looks. Repeated messages stay as separate entries, in the order the calls got the mutex.
        m_published.emplace_back(channel, std::string(message));
    }
    void SubscribeEvent(const Uri&) override { ++subscribe_events; }
    void UnsubscribeEvent(const Uri&) override { ++unsubscribe_events; }

    std::shared_ptr<QevVimoTypedDataBase> CreateDataPoint(const Uri&, MetadataPtr&, DataPointInfoPtr&) override {
        throw Unused();
    }
    std::shared_ptr<QevVimoDpValueBase> ReadValue(const Uri&, ReadPolicy) override { throw Unused(); }
    std::string ReadValueRaw(const Uri&, const std::string&, int32_t, ReadPolicy) override { throw Unused(); }
    std::unique_ptr<ByteBuffer> WriteValue(const Uri&, QevBasicDataType, const void*, size_t, int64_t,
                                           QevVimoDataLocation, const std::string&, const ExpirePolicy&) override {
        throw Unused();
    }
    void WriteValueDataLocationKey(const Uri&, const std::string&, int64_t, QevVimoDpQuality, QevBasicDataType,
                                   QevVimoDataLocation, const std::string&, int32_t, RecordWrite) override {
        throw Unused();
    }
    int32_t WriteValueRaw(const Uri&, const std::string&, const char*, size_t, size_t, const ExpirePolicy&) override {
        throw Unused();
    }
    std::unique_ptr<ByteBuffer> WriteValue(const Uri&, QevBasicDataType, const void*, size_t, int64_t,
                                           QevVimoDpQuality, QevVimoDataLocation, const std::string&,
                                           const ExpirePolicy&, RecordWrite) override {
        throw Unused();
    }
    void DeleteDataPoint(const Uri&) override { throw Unused(); }
    void DeleteValueRaw(const Uri&, const std::string&, int32_t, int64_t) override { throw Unused(); }
    std::shared_ptr<QevVimoTypedDataBase> GetDataPoint(const Uri&, ReadPolicy) override { throw Unused(); }
    void Expire(const Uri&, const ExpirePolicy&, bool) override { throw Unused(); }

private:
    // Returns the exception for the caller to throw: the throw statement in each override lets it
    // end without a return value.
    static QevVimoException Unused() { return QevVimoException("not offered by the recording provider"); }
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_published;
};

}  // namespace zorv::vimo::testing
