#pragma once
// The typed data point: the client-side handle of one data point of value type T, made anew by
// every create or get through QevVimoDataPointFactory. It knows its URI, the provider that stores
// its record and the publish/subscribe provider, and caches its configuration node and metadata
// after their first use.
//
// Operations, one header each:
//   qevVimoDataPointWrite.h         WriteValue: switches, constraints, placement, announcement
//   qevVimoDataPointRead.h          ReadValue, SetQuality and the stale timer
//   qevVimoDataPointChange.h        handling of channel messages, deletions and configuration changes
//   qevVimoDataPointSubscription.h  Subscribe, Unsubscribe and SetMetadata
//
// Threading: operations run on caller threads; message handlers and stale notices run on the
// publish/subscribe provider's subscription thread (the stale check on the timer thread of the
// value type hands the notice there), so a listener's callbacks for one data point come one at a
// time and in the order of the events; catch-ups (after lost messages, or announcements out of
// the store's order) and new rounds of joins read on the provider's catch-up thread and hand the
// value over on the subscription thread. A joining listener's first values are handed over by
// whichever thread finishes its join (Subscribe's, the subscription or the catch-up thread),
// before the listener is called by any other. Nested locks are taken in
// the order m_mutex_timer (of the stale timer entry), m_mutex_read, m_mutex_write,
// m_mutex_max_age, m_mutex_joiners, m_mutex_subscriptions, m_mutex_metadata, then the settings
// mutex. Listeners are called on a snapshot of m_subscriptions with no lock of the object held:
// from any callback a listener may subscribe, unsubscribe, read, write or set the metadata of the
// same data point.
//
// Lifetime: the provider listener and the stale timer entry reach the object through a weak
// reference, so a message or stale check under way when the object is destroyed never reaches it.
// Objects are made only by std::make_shared.

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QevVimoConfigClass.h"
#include "QevVimoDataPointInfo.h"
#include "config/QevConfigClient.h"
#include "config/QevConfigExceptions.h"
#include "cppTimer.h"
#include "kesh/TimeoutException.h"
#include "log/QevLogManager.h"
#include "meta/MdVimo.h"
#include "provider/qevVimoDataPointProvider.h"
#include "qevVimoDataPointFactory.h"
#include "qevVimoDataPointValueUtil.h"
#include "qevVimoDpValue.h"
#include "qevVimoExceptions.h"
#include "qevVimoExport.h"
#include "qevVimoGlobal.h"
#include "qevVimoHandedLedger.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoJoin.h"
#include "qevVimoSnapshotSlot.h"
#include "qevVimoSubscription.h"
#include "qevVimoTypedDataBase.h"
#include "qevVimoUtil.h"

namespace zorv::vimo {

template <class T>
class QEV_VIMO_VISIBLE QevVimoDataPoint : public QevVimoTypedDataBase,
                                          public std::enable_shared_from_this<QevVimoDataPoint<T>> {
public:
    using Uri = zorv::kesh::Uri;
    using Metadata = zorv::config::classes::meta::MdVimo<T>;
    using ConfigurationPtr = std::shared_ptr<zorv::config::classes::QevVimoConfigClass>;
    using DataPointInfoPtr = std::shared_ptr<zorv::config::classes::QevVimoDataPointInfo>;
    using ProviderPtr = std::shared_ptr<QevVimoDataPointProvider>;
    using ListenerMap = std::map<std::shared_ptr<QevVimoDpSubscriptionBase>, std::string>;

    // No store, configuration-service or channel access happens here.
    QevVimoDataPoint(const Uri& uri, const ProviderPtr& data_point_provider, const ProviderPtr& data_point_provider_pubsub,
                     bool is_first_created)
        : QevVimoTypedDataBase(uri),
          m_data_point_provider(data_point_provider),
          m_data_point_provider_pubsub(data_point_provider_pubsub),
          m_logger(zorv::log::QevLogManager::GetLogger("QevVimoDataPoint")),
          m_is_first_created(is_first_created),
          m_uri_lower_path_str(QevVimoUtil::UriToLowerCasePathAsString(uri)) {}

    // Unregisters the provider listener and cancels the stale timer entry.
    ~QevVimoDataPoint() override {
        if (m_data_point_provider_pubsub && m_data_point_provider_subscriber) {
            try {
                m_data_point_provider_pubsub->Unsubscribe(m_uri, m_data_point_provider_subscriber);
            } catch (...) {
            }
        }
        std::lock_guard<std::mutex> lock(m_stale_timer->m_mutex_timer);
        if (m_stale_timer->m_timer_id) GetTimer().remove(*m_stale_timer->m_timer_id);
    }

    QevVimoDataPoint(const QevVimoDataPoint&) = delete;
    QevVimoDataPoint& operator=(const QevVimoDataPoint&) = delete;

    // Type code of the metadata (a matrix data point reports its MATRIX2D code).
    QevBasicDataType GetType() const override { return GetMetadata()->getType(); }
    void SetQuality(QevVimoDpQuality quality) override;

    // The cached metadata, fetched on first use.
    std::shared_ptr<Metadata> GetMetadata() const;
    // Fills the configuration node and metadata caches with what the creator of the data point
    // already holds, so that its first write does not fetch them again; an empty pointer leaves
    // that cache to be filled on first use, and a cache already filled stays as it is.
    void UseConfiguration(const DataPointInfoPtr& data_point_info, const std::shared_ptr<Metadata>& metadata) {
        std::lock_guard<std::mutex> lock(m_mutex_metadata);
        if (!m_data_point_info) m_data_point_info = data_point_info;
        if (!m_metadata) m_metadata = metadata;
    }

    // --- qevVimoDataPointRead.h
    // The current value; with check_bad_quality a SUSPECT or BAD value is raised as
    // QevVimoDpQualityWithValueException<T>, which carries it.
    std::shared_ptr<QevVimoDpValue<T>> ReadValue(bool check_bad_quality);
    // The value that a record already read from the regular provider stands for, taken as
    // ReadValue takes it (its location followed, BAD past "maxAge", SUSPECT or BAD raised with
    // check_bad_quality): for callers that fetched the record themselves.
    std::shared_ptr<QevVimoDpValue<T>> ValueOfRecord(const std::shared_ptr<QevVimoDpValueBase>& record,
                                                     bool check_bad_quality);

    // --- qevVimoDataPointWrite.h
    // Stores and announces a value. overridden_server_alias, when given, replaces the
    // configuration's "serverAlias" (an empty text keeps the value out of every external
    // database); overriden_value_size_limit_remotefs replaces the object-store limit.
    [[gnu::hot]] void WriteValue(const T& value, int64_t timestamp, QevVimoDpQuality quality,
                                 bool is_disable_publishing, const std::string* overridden_server_alias,
                                 const size_t* overriden_value_size_limit_remotefs);
    // Quality OK, no overrides.
    void WriteValue(const T& value, int64_t timestamp, bool is_disable_publishing) {
        WriteValue(value, timestamp, QevVimoDpQuality::OK, is_disable_publishing, nullptr, nullptr);
    }
    // The value block of T (the stored form) read from a stream: `size` bytes; quality OK unless given.
    void WriteValue(std::istream& stream, uint64_t size, int64_t timestamp) {
        WriteValue(stream, size, timestamp, QevVimoDpQuality::OK);
    }
    void WriteValue(std::istream& stream, uint64_t size, int64_t timestamp, QevVimoDpQuality quality);
    // The creation's first write: `value` stored with quality OK and announced as WriteValue does,
    // then `created` (the creation's "CREATED_DPS" message) published on that channel, in the same
    // step as the record where the provider can (see WriteValueAndPublish).
    void WriteFirstValue(const T& value, int64_t timestamp, std::string_view created);

    // --- qevVimoDataPointSubscription.h
    void Subscribe(const std::shared_ptr<QevVimoDpSubscription<T>>& listener, bool answer_immediately);
    void Unsubscribe(const std::shared_ptr<QevVimoDpSubscription<T>>& listener);
    // A name QevVimoUtil::CheckMetadataInstanceName refuses raises before anything is changed.
    void SetMetadata(const std::string& meta_data_instance_name);

private:
    // The provider listener: hands channel messages and deletions to the data point while it lives.
    class DataPointListener : public QevVimoDataPointProviderListener {
    public:
        explicit DataPointListener(std::weak_ptr<QevVimoDataPoint<T>> data_point) : m_data_point(std::move(data_point)) {}
        DataPointListener(const DataPointListener&) = delete;
        DataPointListener& operator=(const DataPointListener&) = delete;
        void OnMessage(const std::string& channel, std::string_view message) override {
            if (auto data_point = m_data_point.lock()) data_point->OnMessageHandler(channel, message);
        }
        void OnDeleted(const Uri& uri) override {
            if (auto data_point = m_data_point.lock()) data_point->OnDeleteHandler(uri);
        }
        bool OnResubscribed(unsigned attempt) override {
            auto data_point = m_data_point.lock();
            return !data_point || data_point->OnResubscribedHandler(attempt);
        }
        void OnMessagesLost() override {
            if (auto data_point = m_data_point.lock()) data_point->OnMessagesLostHandler();
        }

    private:
        std::weak_ptr<QevVimoDataPoint<T>> m_data_point;
    };

    // This object's entry in the stale timer. Shared with the timer's handler, so that a handler
    // that fires while the object is being destroyed never leaves a freed id behind.
    struct StaleTimerEntry {
        std::mutex m_mutex_timer;              // guards the entry; never held while listeners are called
        std::optional<size_t> m_timer_id;      // the pending entry, if any
        int64_t m_due = 0;                     // the stale time the pending entry was armed for
        uint64_t m_updates = 0;                // stale times set so far (see UpdateStaleTimestampOfRead)
    };

    // One timer per value type, shared by all its data points of the process: defined in the client
    // library for every value type (qevVimoDataPointTimers.cpp), never in a consumer.
    static CppTime::Timer& GetTimer();

    DataPointInfoPtr GetDataPointInfo();
    DataPointInfoPtr FetchConfigurationNode() const;
    // The metadata's default value written with quality OK (a data point that lost its record and
    // its configuration); WARN once written, DEBUG with the reason when refused (then raised).
    void WriteDefaultValue();
    // ReadValue with the read policy of every store it reads.
    std::shared_ptr<QevVimoDpValue<T>> ReadCurrentValue(bool check_bad_quality, ReadPolicy read_policy);
    // ReadValue's work on a fetched record; the caller holds m_mutex_read.
    std::shared_ptr<QevVimoDpValue<T>> ResolveRecord(const std::shared_ptr<QevVimoDpValueBase>& record,
                                                     bool check_bad_quality, ReadPolicy read_policy = {});
    template <class Fetch>
    auto TranslatingConfigurationFailures(const char* function, const std::string& timeout_subject, Fetch&& fetch) const
        -> decltype(fetch());
    std::string GetQualityExpression(const Metadata& metadata) const;
    // What every write reads from the configuration node and the metadata, read once per
    // metadata object: the node is never replaced, and a replaced or cleared metadata is seen
    // by its pointer.
    struct WriteSettings {
        std::shared_ptr<Metadata> metadata;  // the metadata they were read from
        std::string quality_expression;
        std::string server_alias;
        bool notification_only = false;
    };
    std::shared_ptr<const WriteSettings> GetWriteSettings() {
        auto settings = CurrentWriteSettings();
        return settings ? settings : GetWriteSettings(GetMetadata());
    }
    // The same, for the metadata the caller took from GetMetadata() just before.
    std::shared_ptr<const WriteSettings> GetWriteSettings(std::shared_ptr<Metadata> metadata);
    // The settings when they were read from the current metadata, else null: one lock.
    std::shared_ptr<const WriteSettings> CurrentWriteSettings() const {
        std::lock_guard<std::mutex> lock(m_mutex_metadata);
        if (m_write_settings && m_write_settings->metadata == m_metadata) return m_write_settings;
        return nullptr;
    }
    int64_t GetMaxAge() const;
    // The listeners at this moment. The map is replaced, never changed, when listeners come and
    // go, so taking it costs one reference count; hold the pointer while iterating.
    std::shared_ptr<const ListenerMap> GetSubscriptions() const {
        std::lock_guard<std::mutex> lock(m_mutex_subscriptions);
        return m_subscriptions;
    }
    void ClearMetadata() const {
        std::lock_guard<std::mutex> lock(m_mutex_metadata);
        m_metadata.reset();
    }
    Uri ConfigurationUri() const { return Uri(QevVimoGlobal::GetTargetConfigDataPointsUriPrefix() + m_uri.path()); }

    // Write path (qevVimoDataPointWrite.h). What every inline write runs is marked hot, here and in
    // the layers beneath: the linker keeps hot code together, so a write touches a few code pages
    // (and their translations) instead of one or two per function, which counts when other
    // processes on the same processor have evicted them between writes.
    struct ValueBlock;
    [[gnu::hot]] void CheckWritePermission() const;
    [[gnu::hot]] void CheckConstraints(const Metadata& metadata, const T& value) const;
    // WriteValue under m_mutex_write; `followers` (may be null) are published after the value's
    // announcement. Returns whether they went out together with the record (else not at all).
    [[gnu::hot]] bool WriteValueLocked(const T& value, int64_t timestamp, QevVimoDpQuality quality,
                                       bool is_disable_publishing, const std::string* overridden_server_alias,
                                       const size_t* overriden_value_size_limit_remotefs,
                                       const QevVimoDataPointProvider::Announcements* followers);
    [[gnu::hot]] bool WriteValueToDefaultStore(const ValueBlock& block, int64_t timestamp, QevVimoDpQuality quality,
                                               bool is_disable_publishing, const ExpirePolicy& expire_policy,
                                               QevVimoPublishMessageType message_type, const WriteSettings& settings,
                                               bool logging, const QevVimoDataPointProvider::Announcements* followers);
    void WriteValueToExt(const std::string& server_alias, const std::string& data_key, const void* value_ptr,
                         size_t value_size_bytes, int64_t timestamp, QevVimoDpQuality quality,
                         bool is_disable_publishing, const ExpirePolicy& expire_policy);
    void WriteValueToRemoteFileSystem(const std::string& data_key, const void* value_ptr, size_t value_size_bytes,
                                      int64_t timestamp, QevVimoDpQuality quality, bool is_disable_publishing);
    // Time to live of external slices from before the record naming them is stored until they
    // are settled (see WriteValueToExt): it bounds what a dead writer leaves behind, and it is the
    // time a reader has to settle the slices a writer that died after storing its record left
    // named but expiring; an hour, so that a data point nobody reads for minutes keeps its value.
    static constexpr size_t PENDING_SLICES_TTL_MS = 3600000;
    // A value in an external database: the provider of its alias, its data key and slice count.
    struct ExternalValue {
        ProviderPtr provider;
        std::string data_key;
        int32_t num_of_slices = -1;

        bool Is(const ExternalValue& other) const {
            return provider == other.provider && data_key == other.data_key;
        }
        RawValueRelease Release(int64_t expire_ms) const { return {data_key, num_of_slices, expire_ms}; }
    };
    std::optional<ExternalValue> ExternalValueOf(const QevVimoDpValueBase* record) const;
    void StoreExternalRecord(const std::string& server_alias, const std::string& data_key, int32_t num_of_slices,
                             int64_t timestamp, QevVimoDpQuality quality, bool is_disable_publishing);
    void RecoverExternalWrite(const std::optional<ExternalValue>& written, const std::optional<ExternalValue>& old,
                              int64_t grace_ms, bool written_pending = true);
    void Unlock(const std::string& lock_id);
    void UnlockAfterFailure(const std::string& lock_id);
    void ReleaseExternalValue(const ExternalValue& value, int64_t expire_ms);
    static int64_t UnnamedSlicesExpireMs();
    // `logging` false: the caller found the logger quiet for this write, so it is not asked again.
    [[gnu::hot]] std::string WriteTrace(bool logging = true) const;
    static std::unique_ptr<ByteBuffer> NotificationMessage(QevBasicDataType type, int64_t timestamp,
                                                           QevVimoDpQuality quality, QevVimoDataLocation location,
                                                           const std::string& trace);
    std::unique_ptr<ByteBuffer> LocationMessage(QevBasicDataType type, const std::string& location_key,
                                                int64_t timestamp, QevVimoDpQuality quality,
                                                QevVimoDataLocation location, const std::string& trace,
                                                int32_t num_of_slices);
    void PublishLocationMessage(QevBasicDataType type, const std::string& location_key, int64_t timestamp,
                                QevVimoDpQuality quality, QevVimoDataLocation location, const std::string& trace,
                                int32_t num_of_slices);

    // Read path and staleness (qevVimoDataPointRead.h).
    DeserializedDpValue ReadValueFromRemoteFileSystem(const std::string& data_location_key,
                                                      ReadPolicy read_policy = {}) const;
    // `expiring`, when given, tells whether a slice of the value has a time to live.
    DeserializedDpValue ReadValueFromExt(const std::string& data_location_key, int32_t num_of_slices,
                                         ReadPolicy read_policy = {}, bool* expiring = nullptr) const;
    // The value a record names, fetched from where it lies (ResolveRecord's single attempt).
    std::shared_ptr<QevVimoDpValue<T>> FollowRecord(const std::shared_ptr<QevVimoDpValueBase>& record,
                                                    bool check_bad_quality, ReadPolicy read_policy);
    void RepairExternalValue(const QevVimoDpValueBase& record);
    // Times a read follows a record that moved on while the value it named went missing.
    static constexpr int RECORD_REREADS = 3;
    // Reads for a message, and for the catch-up after a resubscription, on the provider's
    // subscription thread, which every data point of the process shares: one attempt (a missing
    // slice is not waited for), a time limit on each request to a store (the object store's
    // transfer, each Redis command) and none started after a deadline, so that one message holds
    // the others' for at most deadline + limit = 2 s.
    static ReadPolicy SubscriptionReadPolicy() {
        ReadPolicy policy;
        policy.read_attempt_num = 1;
        policy.time_limit = std::chrono::milliseconds(1000);
        policy.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        return policy;
    }
    std::shared_ptr<QevVimoDpValue<T>> GetDataPointValueFromRaw(QevVimoDataLocation location,
                                                                DeserializedDpValue& deserialized_dp_value,
                                                                int64_t timestamp, QevVimoDpQuality quality,
                                                                int32_t num_of_slices) const;
    void CheckMaxAgeAndSetBadQualityIfStale(std::shared_ptr<QevVimoDpValueBase>& data_point_value_base);
    // The value stamped `timestamp` was handed to the listeners: they hear ValueStale at its
    // stale time, whether it is earlier or later than the one before.
    void UpdateStaleTimestamp(int64_t timestamp);
    // The same for a value read by Subscribe, unless a value with a later stale time was handed
    // to the listeners since the read began (`updates_before_read`: StaleTimeUpdates() then).
    void UpdateStaleTimestampOfRead(int64_t timestamp, uint64_t updates_before_read);
    uint64_t StaleTimeUpdates() const;
    void SetStaleTime(int64_t stale_time);
    void ArmStaleTimer(int64_t stale_time);
    bool CheckForStaleDataPoint();
    void InformListenersValueStale();
    // Notes that `listener` is told of `stale_time`; whether it was told of another one before.
    bool NoteStaleTold(const std::shared_ptr<QevVimoDpSubscriptionBase>& listener, int64_t stale_time);

    // A value read in a known place among the channel's messages (see ReadBehindBarrier).
    struct BarrierRead {
        std::shared_ptr<QevVimoDpValue<T>> value;
        QevVimoWriteId stored;  // the write the record holds, before "maxAge" makes it BAD
        bool two_steps = false;  // see RecordBehindBarrier
        // A catch-up found no record (MissingRecord::Gone): the value is gone, `value` is null.
        bool gone = false;
    };
    // What a read behind a barrier makes of a data point that has no record. Subscribe's read
    // answers as ReadValue does: the default of a missing record, and when the configuration is
    // gone too, the metadata's default written and read again. A catch-up's read (after a loss)
    // finds the value gone, whatever the cause (a server that restarted without its data, a
    // deletion whose announcements were lost), and writes nothing: a record that is gone is no
    // new value.
    enum class MissingRecord { Answered, Gone };
    // What a joining listener is handed for an event it kept: exactly one of the three.
    struct JoinEvent {
        std::string message;  // a value or notification message of the data point's channel
        std::shared_ptr<const BarrierRead> round_value;  // the value a later round of the join read
        std::function<void(const std::shared_ptr<QevVimoDpSubscriptionBase>&)> event;  // any other event
    };
    using Join = QevVimoJoin<JoinEvent>;
    // A listener that Subscribe adds joins in turn with the messages (qevVimoJoin.h): its join is
    // fed the data point's events on the subscription thread, its rounds' reads, barriers and
    // hand-overs by the threads that run them, all under m_mutex_joiners; this object does the
    // reads, the barriers and the deliveries.
    struct Joiner {
        std::shared_ptr<QevVimoDpSubscriptionBase> listener;
        Join join{KEPT_BYTES_LIMIT};
    };
    static constexpr size_t KEPT_BYTES_LIMIT = size_t{64} << 20;
    static constexpr std::chrono::milliseconds LIVE_WAIT{5000};

    // The record read together with a barrier made by new_barrier() (empty: none, e.g. without a
    // subscription thread), and the value it names, fetched from where it lies unless `wanted`
    // (when given) says that record is not (the value is then null). A value that went missing
    // (its record moved on meanwhile) takes a new round. A missing record is taken as `missing`
    // says; answered, a data point without record and configuration takes a new round after its
    // default value is written. A round that fails cancels its barrier.
    BarrierRead ReadBehindBarrier(const std::function<std::optional<SubscriptionBarrier>()>& new_barrier,
                                  ReadPolicy read_policy, MissingRecord missing,
                                  const std::function<bool(const QevVimoWriteId& stored)>& wanted = {});
    // Subscribe's steps for a new joiner: null when the listener is subscribed or joining already.
    // Ends the Subscribe's hold of the provider listener (m_subscribing).
    std::shared_ptr<Joiner> BeginJoin(const std::shared_ptr<QevVimoDpSubscriptionBase>& listener);
    // Under m_mutex_joiners and m_mutex_subscriptions: with no listener, no joiner and no Subscribe
    // under way, the provider listener leaves the publish/subscribe provider.
    void LetGoIfUnusedLocked();
    // The joiner is gone (Unsubscribe, or Subscribe failed): under m_mutex_joiners.
    void LeaveLocked(const std::shared_ptr<QevVimoDpSubscriptionBase>& listener);
    // A round of the join: the record read behind a new barrier, its outcome fed to the join (a
    // failure too, then raised).
    BarrierRead JoinRound(const std::shared_ptr<Joiner>& joiner, ReadPolicy read_policy, typename Join::Round kind);
    // Feeds the join one input under m_mutex_joiners, then does what it asks on this thread.
    template <class Input>
    void Feed(const std::shared_ptr<Joiner>& joiner, bool on_subscription_thread, Input&& input);
    // New rounds for the joiners whose order was lost (catch-up thread); false when one failed.
    bool Rejoin();
    // Hands the joiner's kept events over while this thread holds the hand-over (see Join::NextStep).
    void HandOver(const std::shared_ptr<Joiner>& joiner, bool on_subscription_thread);
    void DeliverKept(const JoinEvent& kept, const std::shared_ptr<QevVimoDpSubscriptionBase>& listener);
    using HeldListeners = typename QevVimoSnapshotSlot<ListenerMap>::Held;
    // The listeners to hand an event to now; keep(join) gives it to every joiner's join. On the
    // subscription thread.
    template <class Keep>
    HeldListeners ListenersForEvent(Keep&& keep);
    // Under m_mutex_subscriptions: the listeners are now `listeners`.
    void SetSubscriptionsLocked(std::shared_ptr<const ListenerMap> listeners) {
        m_subscriptions = std::move(listeners);
        m_subscriptions_slot.Replaced();
    }
    // Asks the publish/subscribe provider for a catch-up of this object (once until it runs).
    void RequestCatchUp();
    // The same, when the listeners may be behind although no message was lost (a listener that
    // joined while a catch-up went by).
    void RequestOwedCatchUp() {
        m_handed.OweCatchUp();
        RequestCatchUp();
    }

    // Change handling (qevVimoDataPointChange.h).
    void OnMessageHandler(const std::string& channel, std::string_view msg);
    // A value or notification message to `listeners` (the value read for the external database
    // and the object store).
    void DeliverValueMessage(const DeserializedDpValue& message, const ListenerMap& listeners);
    // Messages were lost: the joiners' order with them (on the subscription thread).
    void OnMessagesLostHandler();
    // At a barrier's message, before acting on it: a loss not told yet (the provider tells one
    // where the data point next takes part) is told now (OnMessagesLostHandler).
    void TellLosses() {
        if (m_data_point_provider_subscriber) m_data_point_provider_pubsub->TellLosses(m_data_point_provider_subscriber);
    }
    // On the subscription thread, at a catch-up's barrier: hands `read` over to every listener that
    // was last handed something else, unless a message came after the barrier
    // (`deliveries_at_barrier` were counted then). When the read and its barrier were two steps,
    // the value's own announcement may still come: it is guarded against
    // (QevVimoHandedLedger::WithoutRepeats).
    void DeliverCatchUp(const std::shared_ptr<const BarrierRead>& read, uint64_t deliveries_at_barrier);
    // NewValue, or ValueChanged for a data point that announces notifications only; ValueStale
    // when the read found the value gone.
    void HandCatchUp(const BarrierRead& read, const std::shared_ptr<QevVimoDpSubscriptionBase>& listener);
    // On the thread that hands `listener` its events: it hears ValueStale, the value it had being
    // gone (`read` found no record), and is noted as told of the stale time of what it has now.
    void InformListenerValueGone(const BarrierRead& read, const std::shared_ptr<QevVimoDpSubscriptionBase>& listener);
    void OnMetadataUpdate(std::string_view msg);
    void OnDeleteHandler(const Uri& uri);
    // Whether the listeners are caught up (see QevVimoDataPointProviderListener::OnResubscribed).
    bool OnResubscribedHandler(unsigned attempt);
    // The catch-up of the listeners that take the events live (joiners only note that it passed).
    bool CatchUpListeners();
    // A value or notification message handed over; one older by time stamp than one handed
    // before asks for a catch-up (see QevVimoHandedLedger::Delivered::Behind).
    void NoteMessage(const QevVimoWriteId& id) {
        if (m_handed.NoteMessage(id)) RequestCatchUp();
    }
    void OnConfigurationHandler();
    void MoveValueInline();
    void PublishMetaDataUpdate(const std::string& meta_data_instance_name, const std::string& instance_name);
    void ReadValueFromRemoteFileSystemAndInformListeners(const Uri& vimo_uri, int64_t timestamp,
                                                         QevVimoDpQuality quality, const std::string& data_location_key,
                                                         const std::string& trace, const ListenerMap& listeners) const;
    void ReadValueFromExtAndInformListeners(const Uri& vimo_uri, int64_t timestamp, QevVimoDpQuality quality,
                                            const std::string& data_location_key, const std::string& trace,
                                            int32_t num_of_slices, const ListenerMap& listeners) const;
    void InformListenersOfRawValue(const Uri& vimo_uri, DeserializedDpValue& value, int64_t timestamp,
                                   QevVimoDpQuality quality, const std::string& trace,
                                   const ListenerMap& listeners) const;
    // NewValue to every listener of the value's code.
    void InformListenersOfValue(const Uri& vimo_uri, QevBasicDataType type, const std::string& trace,
                                const void* value, size_t value_size, int64_t timestamp, QevVimoDpQuality quality,
                                const ListenerMap& listeners) const;

    ProviderPtr m_data_point_provider;
    ProviderPtr m_data_point_provider_pubsub;
    mutable std::shared_ptr<Metadata> m_metadata;
    log4cplus::Logger m_logger;
    DataPointInfoPtr m_data_point_info;
    std::atomic_bool m_is_first_created;
    std::mutex m_mutex_write;
    std::mutex m_mutex_read;
    mutable std::mutex m_mutex_subscriptions;
    mutable std::mutex m_mutex_metadata;
    std::shared_ptr<const WriteSettings> m_write_settings;  // under m_mutex_metadata
    std::shared_ptr<const ListenerMap> m_subscriptions = std::make_shared<ListenerMap>();
    // m_subscriptions lent to the messages without the mutex (ListenersForEvent).
    QevVimoSnapshotSlot<ListenerMap> m_subscriptions_slot;
    std::shared_ptr<QevVimoDataPointProviderListener> m_data_point_provider_subscriber;
    const std::string m_uri_lower_path_str;
    // Whether the provider listener is with the publish/subscribe provider, and the Subscribe calls
    // between registering it and their join (under m_mutex_subscriptions).
    bool m_is_lazy_subscribed = false;
    int m_subscribing = 0;
    // Below every stamp, so that values stamped before 1970 arm the timer too.
    std::atomic<int64_t> m_stale_dp_timestamp_ns{std::numeric_limits<int64_t>::min()};
    std::atomic<bool> m_catch_up_requested{false};
    // Joiners (see Subscribe) and what the listeners that joined were handed, guarded by
    // m_mutex_joiners (but for what the ledger reads without it), which is taken before
    // m_mutex_subscriptions; m_has_joiners lets a message skip the mutex while there are none.
    mutable std::mutex m_mutex_joiners;
    std::vector<std::shared_ptr<Joiner>> m_joiners;
    std::atomic<bool> m_has_joiners{false};
    QevVimoHandedLedger<std::shared_ptr<QevVimoDpSubscriptionBase>> m_handed;
    // The stale time each listener was last told of (one notice per listener and stale time); on
    // the subscription thread, which tells the listeners.
    std::map<std::weak_ptr<QevVimoDpSubscriptionBase>, int64_t, std::owner_less<>> m_told_stale;
    std::mutex m_mutex_told_stale;
    const std::shared_ptr<StaleTimerEntry> m_stale_timer = std::make_shared<StaleTimerEntry>();
    // The metadata's maxAge (-1 without metadata) once known, read without the mutex on every
    // message; the mutex lets one caller fetch it.
    mutable std::mutex m_mutex_max_age;
    static constexpr int64_t MAX_AGE_UNKNOWN = std::numeric_limits<int64_t>::min();
    mutable std::atomic<int64_t> m_max_age_known{MAX_AGE_UNKNOWN};
};

// --- Caches -------------------------------------------------------------------------------------

// The data point's configuration node, read afresh; a node of another class names no data point.
template <class T>
typename QevVimoDataPoint<T>::DataPointInfoPtr QevVimoDataPoint<T>::FetchConfigurationNode() const {
    const Uri config_uri = ConfigurationUri();
    LOG4CPLUS_TRACE(m_logger, "Retrieving configuration data  " << config_uri.string()
                                                                << " for data point uri: " << m_uri.string());
    auto node = zorv::config::QevConfigClient::GetConfigData<zorv::config::classes::QevVimoDataPointInfo>(
        config_uri, QevVimoGlobal::CONFIG_LATEST_VERSION);
    if (!node) throw zorv::config::QevPathNotFound("Not a data point configuration: " + config_uri.string());
    return node;
}

// Runs `fetch` and translates a failure of the configuration service; `timeout_subject` names
// what was being read in the time-out text, `function` the raising operation.
template <class T>
template <class Fetch>
auto QevVimoDataPoint<T>::TranslatingConfigurationFailures(const char* function, const std::string& timeout_subject,
                                                           Fetch&& fetch) const -> decltype(fetch()) {
    using zorv::error::details::CreateExceptionObject;
    const std::string uri_text = m_uri.string();
    std::string text;
    try {
        return fetch();
    } catch (const zorv::config::QevPathNotFound& e) {
        LOG4CPLUS_DEBUG(m_logger, "Configuration not found: " << e.what());
        throw CreateExceptionObject<QevVimoDpUndefinedException>(0, __FILE__, __LINE__, function, uri_text);
    } catch (const zorv::config::QevConfigException& e) {
        text = std::string("Unexpected config exception occurred: ") + e.what();
    } catch (const zorv::kesh::TimeoutException&) {
        text = "Timeout while trying to connect to config server and retrieving " + timeout_subject + " for " + uri_text +
               " .Check the config service settings";
        LOG4CPLUS_DEBUG(m_logger, text);
        throw CreateExceptionObject<QevVimoTimeoutException>(0, __FILE__, __LINE__, function, text);
    } catch (const std::exception& e) {
        text = std::string("Unknown error occurred ") + e.what();
    }
    LOG4CPLUS_DEBUG(m_logger, text);
    throw CreateExceptionObject<QevVimoStorageError>(0, __FILE__, __LINE__, function, text);
}

template <class T>
std::shared_ptr<typename QevVimoDataPoint<T>::Metadata> QevVimoDataPoint<T>::GetMetadata() const {
    std::lock_guard<std::mutex> lock(m_mutex_metadata);
    if (m_metadata) return m_metadata;
    std::string instance_name;
    auto metadata = TranslatingConfigurationFailures(__func__, "configuration", [this, &instance_name] {
        instance_name = FetchConfigurationNode()->get_metaDataInstanceName();
        LOG4CPLUS_TRACE(m_logger, "Retrieving metadata " << instance_name << " for data point uri: " << m_uri.string());
        return zorv::config::QevConfigClient::RetrieveMetadata(QevVimoGlobal::GetTargetConfigStorage(), instance_name,
                                                               QevVimoGlobal::CONFIG_LATEST_VERSION);
    });
    auto typed = std::dynamic_pointer_cast<Metadata>(metadata);
    if (!typed) {
        LOG4CPLUS_ERROR(m_logger, "Casting meta data to the correct type failed for data point: " << m_uri.string());
        const std::string subject = "Metadata instance: " + instance_name + " of data point uri: " + m_uri.string();
        throw QEV_CREATE_EXCEPTION(QevVimoInvalidTypeException,
                                   QevVimoUtil::InvalidTypeText(subject, zorv::config::BasicTypeOf<T>::code,
                                                                metadata->getType()));
    }
    m_metadata = typed;
    return m_metadata;
}

template <class T>
typename QevVimoDataPoint<T>::DataPointInfoPtr QevVimoDataPoint<T>::GetDataPointInfo() {
    std::lock_guard<std::mutex> lock(m_mutex_metadata);
    if (!m_data_point_info)
        m_data_point_info =
            TranslatingConfigurationFailures(__func__, "data point info", [this] { return FetchConfigurationNode(); });
    return m_data_point_info;
}

// Empty when the metadata has none (the caller logs that at DEBUG).
template <class T>
std::string QevVimoDataPoint<T>::GetQualityExpression(const Metadata& metadata) const {
    try {
        // Most metadata has no quality expression: look before reading, since a missing attribute
        // is reported by an exception.
        const auto keys = metadata.getAdditionalData()->getKeys();
        if (std::find(keys.begin(), keys.end(), "qualityExpression") == keys.end()) return std::string();
        return metadata.get_qualityExpression();
    } catch (const zorv::config::QevPathNotFound&) {
        return std::string();
    } catch (const std::exception& e) {
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoException, std::string("Unknown error occurred ") + e.what());
    }
}

template <class T>
std::shared_ptr<const typename QevVimoDataPoint<T>::WriteSettings> QevVimoDataPoint<T>::GetWriteSettings(
    std::shared_ptr<Metadata> metadata) {
    {
        std::lock_guard<std::mutex> lock(m_mutex_metadata);
        if (m_write_settings && m_write_settings->metadata == metadata) return m_write_settings;
    }
    auto settings = std::make_shared<WriteSettings>();
    settings->quality_expression = GetQualityExpression(*metadata);
    const DataPointInfoPtr node = GetDataPointInfo();
    settings->server_alias = QevVimoUtil::GetServerAlias(*node);
    settings->notification_only = node->get_isSubscriptionNotificationOnly();
    settings->metadata = std::move(metadata);
    std::lock_guard<std::mutex> lock(m_mutex_metadata);
    m_write_settings = settings;
    return settings;
}

template <class T>
int64_t QevVimoDataPoint<T>::GetMaxAge() const {
    const int64_t known = m_max_age_known.load(std::memory_order_acquire);
    if (known != MAX_AGE_UNKNOWN) return known;
    std::lock_guard<std::mutex> lock(m_mutex_max_age);
    const int64_t fetched_meanwhile = m_max_age_known.load(std::memory_order_acquire);
    if (fetched_meanwhile != MAX_AGE_UNKNOWN) return fetched_meanwhile;
    int64_t max_age;
    try {
        max_age = GetMetadata()->get_maxAge();
    } catch (const zorv::config::QevPathNotFound&) {
        max_age = -1;
    }
    m_max_age_known.store(max_age, std::memory_order_release);
    return max_age;
}

}  // namespace zorv::vimo

#include "qevVimoDataPointWrite.h"
#include "qevVimoDataPointRead.h"
#include "qevVimoDataPointChange.h"
#include "qevVimoDataPointSubscription.h"
#include "qevVimoDataPointInstances.h"
