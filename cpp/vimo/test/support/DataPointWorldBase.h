#pragma once
// What every world of data point tests shares, whatever stores stand behind it: a configuration
// store of its own, the regular provider that creates and fetches data points, and the helpers to
// make unique URIs, create data points the way the facade does (metadata instance, configuration
// node, the provider's CreateDataPoint, then the first write of the metadata's default value) and
// watch channels. A world registers its providers in the process-wide registry on construction
// and clears the registry on destruction, so one world exists at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "provider/qevVimoProviderFactory.h"
#include "qevVimoDataPoint.h"
#include "qevVimoSerializationUtil.h"
#include "TemporaryConfigStore.h"
#include "TestEnvironment.h"

namespace zorv::vimo::testing {

using Uri = zorv::kesh::Uri;

// Waits, with a deadline, for things another thread records.
template <class Item>
class Inbox {
public:
    void Put(Item item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(std::move(item));
        m_cv.notify_all();
    }
    // The first item that matches, removed; empty when none arrived in time.
    std::optional<Item> Take(const std::function<bool(const Item&)>& matches,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<Item> found;
        m_cv.wait_for(lock, limit, [&] {
            for (auto it = m_items.begin(); it != m_items.end(); ++it) {
                if (matches(*it)) {
                    found = std::move(*it);
                    m_items.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<Item> Take(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return Take([](const Item&) { return true; }, limit);
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Item> m_items;
};

// Records every raw message the publish/subscribe provider receives on one channel, except its
// own marker, which only tells that the channel is live.
class ChannelProbe : public QevVimoDataPointProviderListener {
public:
    explicit ChannelProbe(std::string channel) : m_channel(std::move(channel)), m_marker("probe-marker " + m_channel) {}
    void OnMessage(const std::string& channel, std::string_view message) override {
        if (channel != m_channel) return;
        if (message == m_marker)
            m_markers.Put(true);
        else
            messages.Put(std::string(message));
    }
    void OnDeleted(const Uri&) override {}
    const std::string& Channel() const { return m_channel; }
    const std::string& Marker() const { return m_marker; }
    bool MarkerSeen(std::chrono::milliseconds limit) { return m_markers.Take(limit).has_value(); }
    Inbox<std::string> messages;

private:
    std::string m_channel;
    std::string m_marker;
    Inbox<bool> m_markers;
};

// Subscribes `probe` on `provider` (for `uri`, whose channel is the probe's), then publishes the
// probe's marker through `provider` until it comes back, at most 10 s: channels are subscribed
// asynchronously. Whether the channel became live; the probe stays subscribed either way.
inline bool WaitUntilLive(QevVimoDataPointProvider& provider, const Uri& uri,
                          const std::shared_ptr<ChannelProbe>& probe) {
    provider.Subscribe(uri, probe);
    for (int attempt = 0; attempt < 100; ++attempt) {
        provider.Publish(probe->Channel(), probe->Marker());
        if (probe->MarkerSeen(std::chrono::milliseconds(100))) return true;
    }
    return false;
}

class DataPointWorldBase {
public:
    DataPointWorldBase() = default;
    DataPointWorldBase(const DataPointWorldBase&) = delete;
    DataPointWorldBase& operator=(const DataPointWorldBase&) = delete;
    virtual ~DataPointWorldBase() {
        QevVimoGlobal::SetWriteEnabled(true);
        QevVimoProviderFactory::ClearAllDataPointProviders();
    }

    // A URI of its own for this process and test.
    static Uri NewUri(const std::string& name) {
        static int counter = 0;
        return QevVimoUtil::MakeVimoUri(
            Uri("qev.vimo://" + UniquePrefix(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
                name + std::to_string(++counter)));
    }

    // Creates a data point of the metadata (saved in the store under its instance name first).
    template <class T>
    std::shared_ptr<QevVimoDataPoint<T>> Create(const Uri& uri,
                                                const std::shared_ptr<zorv::config::classes::meta::MdVimo<T>>& metadata,
                                                const std::string& server_alias = "", bool notification_only = false) {
        SaveOrReplaceMetadata(metadata);
        TemporaryConfigStore::SaveDataPointNode(uri, metadata->getInstanceName(), server_alias, notification_only);
        auto node = QevVimoUtil::RetrieveConfiguration(uri, logger);
        std::shared_ptr<zorv::config::QevDataPointMetadataBase> base = metadata;
        auto data_point = std::dynamic_pointer_cast<QevVimoDataPoint<T>>(provider->CreateDataPoint(uri, base, node));
        EXPECT_NE(data_point, nullptr);
        if (data_point)
            data_point->WriteValue(metadata->get_default_value(), QevVimoUtil::Now(), QevVimoDpQuality::OK, false,
                                   nullptr, nullptr);
        return data_point;
    }

    // A second object of the same data point, as a get makes it.
    template <class T>
    std::shared_ptr<QevVimoDataPoint<T>> Get(const Uri& uri) {
        return std::dynamic_pointer_cast<QevVimoDataPoint<T>>(provider->GetDataPoint(uri, ReadPolicy{}));
    }

    static void SaveOrReplaceMetadata(const std::shared_ptr<zorv::config::QevDataPointMetadataBase>& metadata) {
        QevVimoUtil::SaveOrUpdateMetadata(*metadata);
    }

    // A probe on the data point's channel that receives messages from now on: probe messages are
    // published until one comes back, so the channel subscription is known to be active.
    std::shared_ptr<ChannelProbe> Probe(const Uri& uri) {
        return ProbeChannel(uri, QevVimoUtil::UriToLowerCasePathAsString(uri));
    }
    // The same for one of the fixed channels ("METADATA_UPDATE", ...).
    std::shared_ptr<ChannelProbe> ProbeChannel(const std::string& channel) {
        return ProbeChannel(NewUri("probe"), channel);
    }

protected:
    // Values inline unless a test says otherwise; no expiry of replaced external values; formula
    // rules off.
    static void ResetSettings() {
        QevVimoGlobal::SetValueSizeLimitExternalDb(0);
        QevVimoGlobal::SetValueSizeLimitRemoteFs(0);
        QevVimoGlobal::SetExternalDbKeyExpireTime(0);
        QevVimoGlobal::SetCheckFormulaIfWriteEnabled(false);
        QevVimoGlobal::SetCalcEnabled(false);
    }

private:
    std::shared_ptr<ChannelProbe> ProbeChannel(const Uri& uri, const std::string& channel) {
        auto probe = std::make_shared<ChannelProbe>(channel);
        WaitUntilLive(*QevVimoProviderFactory::GetPubSubDataPointProvider(), uri, probe);
        return probe;
    }

public:
    TemporaryConfigStore store;
    log4cplus::Logger logger = zorv::log::QevLogManager::GetLogger("DataPointWorld");
    // The regular provider (registered under order 0) that creates and fetches data points.
    std::shared_ptr<QevVimoDataPointProvider> provider;
};

}  // namespace zorv::vimo::testing
