#pragma once
// The storage interface of data points. Data points, the facade and the start-up factory reach
// every store (Redis, Redis Cluster, the object store, test stores) only through this interface;
// providers are held by std::shared_ptr and found in the provider registry.
//
// Operations a provider does not offer fail loudly: the defaults of the last six raise
// QevVimoIllegalOperationException ("Illegal operation").

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byteBuffer.h"
#include "kesh/Uri.h"
#include "qevVimoDpQuality.h"
#include "qevVimoDpValue.h"
#include "qevVimoExceptions.h"
#include "qevVimoExport.h"
#include "qevVimoLifeCycle.h"
#include "qevVimoValueTypes.h"
#include "qevVimoWriteId.h"

namespace zorv::config {
class QevDataPointMetadataBase;
namespace classes {
class QevVimoDataPointInfo;
}
}  // namespace zorv::config

namespace zorv::vimo {

class QevVimoTypedDataBase;

// Whether the replaced and the new value expire, and after how many milliseconds.
struct ExpirePolicy {
    bool expire_old = false;
    bool expire_new = false;
    size_t expire_old_time_ms = 0;
    size_t expire_new_time_ms = 0;
};

// What a record write may take the place of (see qevVimoLifeCycle.h). kUpdate: the data point's
// own record, one of the write's type code, or no record while the data point's configuration node
// names metadata of that type (the record expired). kCreation: the first write of a data point
// whose node the caller has just made under the data point's life-cycle hold, so whatever record
// is there is none of its values and is taken over; without that hold it writes as kUpdate.
enum class RecordWrite { kUpdate, kCreation };

// A taken life-cycle lease (qevVimoLifeCycle.h), owned by the operation that took it and used on
// its thread only; destroying it releases the lease (a release that does not go is left to the
// process, and the lease lapses at the latest). It keeps what its operation changed, so that every
// error says it the one way.
class LifeCycleHold {
public:
    virtual ~LifeCycleHold() = default;
    // Whether nothing more may be changed under it: the lease was found lost (another process may
    // have taken the data point since), or the server did not answer a step (its outcome unknown).
    virtual bool Lapsed() const = 0;
    // The operation's own name: the owner a creation writes into the node it makes.
    virtual const std::string& Identity() const = 0;
    // A step on the configuration store: taken once the lease is known to be valid for
    // kConfigStepBudget more (confirmed on the server first when less is known). The store cannot
    // check the lease, so `step` must be conditional on what this operation made or read under it
    // (the node's owner): landing late, it then changes nothing another operation made. When it
    // returns true, `done` is recorded. QevVimoTimeoutException (its text ending with Changed())
    // when the lease cannot be confirmed.
    virtual bool StoreStep(LifeCycleChange done, const std::function<bool()>& step) = 0;
    // A deletion's reads, in this order: the node's owner, from the configuration store, then the
    // record, by one step on the server that also proves the lease held all the while since it was
    // taken, so that the owner read is the one of the data point this operation holds (its node's
    // removal is conditional on it). Returns the record's value, or what a missing record reads as
    // (ReadValue); raises as ReadValue, or as StoreStep when the lease did not hold.
    virtual std::shared_ptr<QevVimoDpValueBase> ReadForDeletion() = 0;
    // Before an announcement sent apart from its record step: as StoreStep's confirmation.
    virtual void Confirm() = 0;
    // What the operation changed so far and left so ("nothing was changed", "its configuration
    // node was made, its first value not written", ...).
    virtual std::string Changed() const = 0;
    // The value of the record that a held removal took away, when there was one.
    virtual std::shared_ptr<QevVimoDpValueBase> RemovedValue() const = 0;
    // A failed creation's record step: removes the record while it holds the bytes this creation's
    // first write sent, checked with the lease on the server; the removed value is then
    // RemovedValue. Raises as the held steps do.
    enum class RecordRollBack { kRemoved, kNone, kAnothers };
    virtual RecordRollBack RollBackRecord() = 0;
};

// Number of read attempts; empty lets the provider use its own count.
struct ReadPolicy {
    std::optional<uint32_t> read_attempt_num;
    // Longest one request of the read may take, connecting included: the object store's transfer,
    // or each Redis command (connecting, the wait for a pooled connection, the reply); empty: the
    // provider's own settings.
    std::optional<std::chrono::milliseconds> time_limit{};
    // When set, no request of the read starts after it (QevVimoStorageError): with time_limit it
    // bounds the whole read, however many requests it takes.
    std::optional<std::chrono::steady_clock::time_point> deadline{};

    // What is left of time_limit for a request starting now: the limit itself, capped by what is
    // left until the deadline (0 when the deadline has passed); empty when neither is set.
    std::optional<std::chrono::milliseconds> RequestLimit() const {
        if (!deadline) return time_limit;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                                 std::chrono::steady_clock::now());
        const auto capped = std::max(left, std::chrono::milliseconds(0));
        return time_limit ? std::min(*time_limit, capped) : capped;
    }
    bool DeadlinePassed() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

// The slices of a raw value that another replaces, and when they go: after expire_time_ms
// milliseconds, or at once for 0 or less (as DeleteValueRaw). A negative slice count names nothing.
struct RawValueRelease {
    std::string key_name;
    int32_t num_of_slices = -1;
    int64_t expire_time_ms = 0;

    bool Empty() const { return num_of_slices < 0; }
};

// A marker message of a publish/subscribe provider (see QevVimoDataPointProvider::NewBarrier).
struct SubscriptionBarrier {
    std::string channel;
    std::string message;
};

// A record read together with a barrier (see QevVimoDataPointProvider::ReadValueAndPublish).
struct RecordBehindBarrier {
    std::shared_ptr<QevVimoDpValueBase> record;
    // False: the read and the barrier were one step on the store that also publishes, so the
    // barrier follows the announcement of every write the read includes and of no other. True:
    // the barrier was published after the read, by another server; it only tells that every
    // announcement published before the read ended came before it (the announcements on either
    // side of it may be of writes the read includes or misses: a writer stores and announces in
    // two steps too).
    bool two_steps = false;
    // The write the record holds (QevVimoWriteId::OfRecord of its bytes).
    QevVimoWriteId id;
    // The store holds no record: `record` is the default value of a missing record (the type's zero
    // or empty value, quality BAD, time stamp 0), or null when the data point is not defined either
    // (no configuration node naming its metadata). What that means is the reader's to decide.
    bool missing = false;

    // For a record whose bytes are not at hand (a provider that keeps none): an identity no
    // announcement matches. Such a provider hands messages over as they are published, so none is
    // looked for.
    static RecordBehindBarrier Of(std::shared_ptr<QevVimoDpValueBase> record, bool two_steps) {
        RecordBehindBarrier read{std::move(record), two_steps, {}};
        read.id = Unannounced(read.record->GetTimestamp(), read.record->GetQuality());
        return read;
    }
    // No record (see `missing`): the identity of the default value of a missing record, the same
    // whether the data point is still defined or not.
    static RecordBehindBarrier Missing(std::shared_ptr<QevVimoDpValueBase> default_value, bool two_steps) {
        return RecordBehindBarrier{std::move(default_value), two_steps, Unannounced(0, QevVimoDpQuality::BAD), true};
    }

private:
    static QevVimoWriteId Unannounced(int64_t timestamp, QevVimoDpQuality quality) {
        QevVimoWriteId id;
        id.timestamp = timestamp;
        id.quality = quality;
        id.place = ~uint64_t{0};
        return id;
    }
};

// Callbacks of a subscribing provider. Called on the provider's subscription thread (or, for
// the in-memory test provider, on the publishing thread).
class QEV_VIMO_VISIBLE QevVimoDataPointProviderListener {
public:
    using Uri = zorv::kesh::Uri;
    virtual void OnMessage(const std::string& channel, std::string_view message) = 0;
    virtual void OnDeleted(const Uri& uri) = 0;
    // Messages were lost (the provider's subscription was lost and is in place again, or
    // messages were dropped), or the listener asked for it (CatchUp): the listener catches up.
    // `attempt` counts the calls for one loss from 0; the result tells whether it is done
    // (caught up, or nothing to catch up): false makes the provider call again later.
    virtual bool OnResubscribed(unsigned attempt) { return true; }
    // Messages were lost: called on the subscription thread before any later message, and before
    // OnResubscribed, which a provider with a subscription thread calls on another thread.
    virtual void OnMessagesLost() {}
    virtual ~QevVimoDataPointProviderListener() = default;
};

class QEV_VIMO_VISIBLE QevVimoDataPointProvider {
public:
    using Uri = zorv::kesh::Uri;
    using MetadataPtr = std::shared_ptr<zorv::config::QevDataPointMetadataBase>;
    // (channel, message) pairs published in order; the message bytes belong to the caller.
    using Announcements = std::vector<std::pair<std::string, std::string_view>>;
    using DataPointInfoPtr = std::shared_ptr<zorv::config::classes::QevVimoDataPointInfo>;

    // The data point's life-cycle hold (qevVimoLifeCycle.h), held until the object is destroyed;
    // waits for another holder up to kHoldWait (QevVimoTimeoutException). A provider whose data
    // points live in one process only needs none: the default returns nullptr.
    virtual std::unique_ptr<LifeCycleHold> HoldLifeCycle(const Uri& uri) { return nullptr; }
    // Before a creation's announcements go apart from its first write: confirms the lease this
    // thread holds of the data point, if any, as LifeCycleHold::Confirm does.
    virtual void ConfirmLifeCycleLease(const Uri& uri) {}

    virtual std::shared_ptr<QevVimoTypedDataBase> CreateDataPoint(const Uri& uri, MetadataPtr& metadata,
                                                                  DataPointInfoPtr& data_point_config_node) = 0;
    // A stored record that cannot be decoded raises QevVimoUndecodableRecordException (the
    // facade's deletion then removes it without looking for a value it may name elsewhere).
    virtual std::shared_ptr<QevVimoDpValueBase> ReadValue(const Uri& uri, ReadPolicy read_policy) = 0;
    // Raw bytes of a value kept outside its record, slices joined in order.
    virtual std::string ReadValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                                     ReadPolicy read_policy) = 0;
    // The same bytes as ReadValueRaw, into memory the caller provides: destination(size) is called
    // once, with the value's total size, and returns where its `size` bytes go. A provider that
    // learns the size first receives the bytes there directly; the default reads them with
    // ReadValueRaw and copies them. Raises what ReadValueRaw raises. Returns whether some slice of
    // the value is set to expire (a writer is replacing it, or stopped part way); the default,
    // for stores whose values never expire, false.
    virtual bool ReadValueRawInto(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                                  ReadPolicy read_policy, const std::function<char*(size_t size)>& destination) {
        const std::string bytes = ReadValueRaw(uri, key_name, num_of_slices, read_policy);
        char* target = destination(bytes.size());
        if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
        return false;
    }
    virtual std::unique_ptr<ByteBuffer> WriteValue(const Uri& uri, QevBasicDataType qev_basic_data_type,
                                                   const void* value, size_t value_size, int64_t timestamp,
                                                   QevVimoDataLocation data_location, const std::string& trace,
                                                   const ExpirePolicy& expire_policy) = 0;
    // Writes a record that points to a value kept elsewhere (see RecordWrite for `kind`).
    virtual void WriteValueDataLocationKey(const Uri& uri, const std::string& data_location_key, int64_t timestamp,
                                           QevVimoDpQuality quality, QevBasicDataType data_type,
                                           QevVimoDataLocation data_location, const std::string& trace,
                                           int32_t num_of_slices, RecordWrite kind) = 0;
    // Stores the record as WriteValueDataLocationKey does, then publishes `message` on `channel`
    // through `pubsub`. A provider that shares its server with `pubsub` may send both together on
    // one connection, in that order. Nothing is announced when the store fails.
    virtual void WriteValueDataLocationKeyAndPublish(const Uri& uri, const std::string& data_location_key,
                                                     int64_t timestamp, QevVimoDpQuality quality,
                                                     QevBasicDataType data_type, QevVimoDataLocation data_location,
                                                     const std::string& trace, int32_t num_of_slices,
                                                     QevVimoDataPointProvider& pubsub, const std::string& channel,
                                                     std::string_view message, RecordWrite kind) {
        WriteValueDataLocationKey(uri, data_location_key, timestamp, quality, data_type, data_location, trace,
                                  num_of_slices, kind);
        ReachLifeCycleStep(uri, LifeCycleStep::kRecordWritten);
        if (kind == RecordWrite::kCreation) ConfirmLifeCycleLease(uri);
        pubsub.Publish(channel, message);
    }
    // Stores raw bytes under key_name, in slices of at most slice_size bytes (0: unsliced);
    // returns the number of slices (0 when unsliced).
    virtual int32_t WriteValueRaw(const Uri& uri, const std::string& key_name, const char* value, size_t value_size,
                                  size_t slice_size, const ExpirePolicy& expire_policy) = 0;
    // What WriteValueRaw returns for a value of `value_size` bytes and `slice_size`, known without
    // writing: the slices that a write which failed part way may have left. The default, for a
    // store that writes every value whole: 0.
    virtual int32_t RawSliceCount(size_t value_size, size_t slice_size) const { return 0; }
    // As WriteValueRaw, and lets the slices of `release` go as it says, in the same step where
    // the store allows. The default: WriteValueRaw, then DeleteValueRaw of `release`.
    virtual int32_t WriteValueRawReleasing(const Uri& uri, const std::string& key_name, const char* value,
                                           size_t value_size, size_t slice_size, const ExpirePolicy& expire_policy,
                                           const RawValueRelease& release) {
        const int32_t slices = WriteValueRaw(uri, key_name, value, value_size, slice_size, expire_policy);
        if (!release.Empty()) DeleteValueRaw(uri, release.key_name, release.num_of_slices, release.expire_time_ms);
        return slices;
    }
    // Clears the time to live of the slices WriteValueRaw wrote with expire_new (num_of_slices as it
    // returned), so that a record may name them, and lets the slices of `release` go as it says,
    // in the same step where the store allows. Returns whether some slice had a time to live that
    // this cleared (false when all were persistent already). Raises QevVimoStorageError when a
    // slice to keep is gone (after `release` was applied). The default releases only and returns
    // false: for a provider whose values never expire.
    virtual bool PersistValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                                 const RawValueRelease& release) {
        if (!release.Empty()) DeleteValueRaw(uri, release.key_name, release.num_of_slices, release.expire_time_ms);
        return false;
    }
    // Stores the record (see RecordWrite for `kind`); returns the encoded value message block (see
    // QevVimoSerializationUtil).
    virtual std::unique_ptr<ByteBuffer> WriteValue(const Uri& uri, QevBasicDataType qev_basic_data_type,
                                                   const void* value, size_t value_size, int64_t timestamp,
                                                   QevVimoDpQuality quality, QevVimoDataLocation data_location,
                                                   const std::string& trace, const ExpirePolicy& expire_policy,
                                                   RecordWrite kind) = 0;
    // Stores the record as the WriteValue with quality does, then announces it: `announcement` turns
    // the stored record's block into the message (it may rewrite the block's byte 0, never the
    // record's bytes) and returns the message's bytes, published on `channel` by `pubsub`; then
    // `followers` are published, in order. A provider that shares its server with `pubsub` may
    // send all together on one connection, in that order; the default stores, then publishes
    // through `pubsub` (all messages together). Nothing is announced when the store fails.
    virtual void WriteValueAndPublish(const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value,
                                      size_t value_size, int64_t timestamp, QevVimoDpQuality quality,
                                      QevVimoDataLocation data_location, const std::string& trace,
                                      const ExpirePolicy& expire_policy, QevVimoDataPointProvider& pubsub,
                                      const std::string& channel,
                                      const std::function<std::string_view(ByteBuffer& record)>& announcement,
                                      const Announcements& followers, RecordWrite kind) {
        std::unique_ptr<ByteBuffer> record = WriteValue(uri, qev_basic_data_type, value, value_size, timestamp,
                                                        quality, data_location, trace, expire_policy, kind);
        ReachLifeCycleStep(uri, LifeCycleStep::kRecordWritten);
        if (kind == RecordWrite::kCreation) ConfirmLifeCycleLease(uri);
        const std::string_view message = announcement(*record);
        if (followers.empty()) {
            pubsub.Publish(channel, message);
            return;
        }
        Announcements all{{channel, message}};
        all.insert(all.end(), followers.begin(), followers.end());
        pubsub.PublishAll(all);
    }
    virtual void DeleteDataPoint(const Uri& uri) = 0;
    // Deletes the data point as DeleteDataPoint does, then publishes `announcements` through
    // `pubsub`, in order; nothing is announced when the deletion fails. A provider that shares its
    // server with `pubsub` may remove the record and announce in one step.
    virtual void DeleteDataPointAndPublish(const Uri& uri, QevVimoDataPointProvider& pubsub,
                                           const Announcements& announcements) {
        DeleteDataPoint(uri);
        pubsub.PublishAll(announcements);
    }
    virtual void DeleteValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                                int64_t expire_time_ms) = 0;
    virtual std::shared_ptr<QevVimoTypedDataBase> GetDataPoint(const Uri& uri, ReadPolicy read_policy) = 0;
    // Whether the data point is defined: it has a record, or a configuration node naming its
    // metadata. A provider that keeps records should answer without decoding the record (a
    // damaged one still exists, and can be deleted); the default asks GetDataPoint.
    virtual bool DataPointExists(const Uri& uri, ReadPolicy read_policy) {
        try {
            GetDataPoint(uri, read_policy);
            return true;
        } catch (const QevVimoDpUndefinedException&) {
            return false;
        }
    }
    // The server ("host:port") that a read of the data point's record goes to now, as far as the
    // provider knows without asking one (a Redis Cluster: the node that serves the record's key);
    // empty for a provider whose records live in no server. A QevVimoStorageTimeoutError names
    // servers the same way.
    virtual std::string ServerOf(const Uri& uri) { return {}; }
    virtual void Subscribe(const Uri& uri, const std::shared_ptr<QevVimoDataPointProviderListener>& listener) = 0;
    virtual void Unsubscribe(const Uri& uri, const std::shared_ptr<QevVimoDataPointProviderListener>& listener) = 0;
    // Waits at most `timeout` until the data point's channel is live: what is published on it from
    // then on reaches this provider's listeners. False when it is not: the subscriber is down or
    // its subscription was never started (no wait), or the caller is the subscription thread
    // itself (which cannot wait for itself). A
    // provider that hands messages over as they are published is live at once.
    virtual bool WaitUntilLive(const Uri& uri, std::chrono::milliseconds timeout) { return true; }
    // A new barrier of this publish/subscribe provider: `passed(true)` runs once, on the
    // subscription thread, when the barrier's message arrives (after every message that the
    // subscriber received before it), once it was published on its channel. `passed(false)` runs
    // instead when messages were lost while it was pending (the subscriber was lost and is back,
    // or messages were dropped): its message tells nothing about order any more. Empty for a
    // provider that hands messages over as they are published: nothing published earlier can
    // come later.
    virtual std::optional<SubscriptionBarrier> NewBarrier(std::function<void(bool arrived)> passed) {
        return std::nullopt;
    }
    // Forgets a barrier whose message was not published (or may not have been): its `passed`
    // never runs.
    virtual void CancelBarrier(const SubscriptionBarrier& barrier) {}
    // Tells `listener` of messages lost since it was last told (its OnMessagesLost, on this
    // thread), as its next message would: a provider may tell a listener of a loss only where it
    // next takes part. The owner of a barrier calls it when the barrier's `passed(true)` runs,
    // before acting on it. A provider that tells every listener at once does nothing.
    virtual void TellLosses(const std::shared_ptr<QevVimoDataPointProviderListener>& listener) {}
    // Asks `listener` to catch up (its OnResubscribed) as after lost messages, on the provider's
    // catch-up thread; a provider without one does nothing.
    virtual void CatchUp(const std::shared_ptr<QevVimoDataPointProviderListener>& listener) {}
    // Runs `task` on the subscription thread, in turn with the messages; at once on the calling
    // thread for a provider without such a thread.
    virtual void RunOnSubscriptionThread(std::function<void()> task) { task(); }
    // Reads the record as ReadValue does and publishes `barrier` through `pubsub` after the read
    // (see RecordBehindBarrier). A provider that can tell a missing record reports it (`missing`)
    // and publishes the barrier all the same. The default: ReadValue, then Publish (a missing
    // record reads as ReadValue answers it).
    virtual RecordBehindBarrier ReadValueAndPublish(const Uri& uri, ReadPolicy read_policy,
                                                    QevVimoDataPointProvider& pubsub,
                                                    const SubscriptionBarrier& barrier) {
        RecordBehindBarrier read = RecordBehindBarrier::Of(ReadValue(uri, read_policy), true);
        pubsub.Publish(barrier.channel, barrier.message);
        return read;
    }
    virtual void StartSubscription() = 0;
    virtual void StopSubscription() = 0;
    virtual void Publish(const std::string& channel, std::string_view message) = 0;
    // Publishes every (channel, message) pair, in order. A provider may send them together (one
    // round trip); the default publishes them one after another.
    virtual void PublishAll(const Announcements& messages) {
        for (const auto& [channel, message] : messages) Publish(channel, message);
    }
    virtual void Expire(const Uri& uri, const ExpirePolicy& expire_policy, bool is_key_sliced) = 0;
    virtual void ExpireOldSliced(const Uri& uri, const ExpirePolicy& expire_policy) { throw IllegalOperation(); }
    virtual void ExpireOld(const Uri& uri, const ExpirePolicy& expire_policy) { throw IllegalOperation(); }
    virtual void DeleteOld(const Uri& uri) { throw IllegalOperation(); }
    // Takes the data point's lock and returns its id.
    virtual std::string Lock(const Uri& uri, std::chrono::seconds lock_validity_time, std::chrono::seconds timeout) {
        throw IllegalOperation();
    }
    // Takes the data point's lock as Lock does, except that the first attempt is made whatever the
    // time-out, and reads the record it guards: `current` is the record's value (as ReadValue
    // gives it, a value kept elsewhere without its bytes), or null when there is no record or it
    // cannot be decoded.
    virtual std::string LockAndReadValue(const Uri& uri, std::chrono::seconds lock_validity_time,
                                         std::chrono::seconds timeout, std::shared_ptr<QevVimoDpValueBase>& current) {
        throw IllegalOperation();
    }
    // Releases the lock if lock_id still holds it; false otherwise.
    virtual bool Unlock(const Uri& uri, const std::string& lock_id) { throw IllegalOperation(); }
    virtual ~QevVimoDataPointProvider() = default;

private:
    static QevVimoIllegalOperationException IllegalOperation() {
        return QEV_CREATE_EXCEPTION(QevVimoIllegalOperationException);
    }
};

}  // namespace zorv::vimo
