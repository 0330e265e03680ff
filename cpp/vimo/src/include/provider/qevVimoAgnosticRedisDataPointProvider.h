#pragma once
// The Redis data point provider: one body of code for a single server and for a Redis Cluster,
// over the client layer of platform/redis. Two instances exist, both compiled into the client
// library (callers need neither hiredis nor the bodies):
//   <zorv::redis::Redis,        zorv::redis::Subscriber, std::string_view, zorv::redis::Error>
//   <zorv::redis::RedisCluster, zorv::redis::Subscriber, std::string_view, zorv::redis::Error>
// with the subclasses QevVimoRedisDataPointProvider and QevVimoRedisClusterDataPointProvider.
//
// What it keeps in Redis (one flat key space):
//   record      key = the URI's path as passed (callers pass normalised, lower-case URIs),
//               value = the stored record (see QevVimoSerializationUtil)
//   raw slices  key_name + "_" + i, i from 0; an unsliced raw value is the single key "_0"
//   lock        key = the text of QevVimoUtil::MakeVimoUri(uri), value = the lock id, with a TTL
//   channels    the URI's path lower-cased, or a fixed channel name (published, not stored)
//
// Ownership: a provider must be owned by std::shared_ptr (data point objects, pooled slice reads
// and the subscription thread take shares or weak references of it); StartSubscription and
// GetDataPoint raise std::bad_weak_ptr otherwise.
//
// Threading: every storage operation runs on the caller's thread and may be called by any number
// of threads at once; each command borrows a connection from the storage client's pool. Raw
// slice transfers run on the caller-supplied thread_pool when QevVimoCallContext has one (a raw
// operation must not run on a worker of that pool). One subscription thread per started provider
// receives the channel messages and calls every provider listener on that thread; a second
// thread keeps the subscriber connection read while the listeners are busy. Destroying the
// provider stops both threads and joins them (at most one subscriber socket time-out, one error
// pause or the handling of one message), except when the provider is destroyed on the
// subscription thread itself (a listener dropped the last reference): that thread is then left
// to end on its own right after that message.
//
// Errors: a failure of the Redis client layer is logged at DEBUG and raised as QevVimoStorageError
// "Redis error:" + a sentence naming the operation, the URI, host and port and the layer's text;
// a server that did not answer in time as its QevVimoStorageTimeoutError, naming that server.
// Outcome of a lost connection: a write's step (record and announcements, a transaction or a
// script) is never sent a second time, since the connection may have been lost after the server
// ran it. When it was lost once the step may have been sent, the record is read back: holding this
// write's bytes, the write succeeded (its announcements ran with it); otherwise, or when the read
// fails too, the failure is raised as any other. A time-out is raised as it is: the server may yet
// run the step after any read.
//
// A write lands only on its own data point: every record write (WriteValue, WriteValueAndPublish,
// WriteValueDataLocationKey and ...AndPublish) is one script on the server that stores the record,
// its expiry and its announcements only over a record of the write's own type code (one round
// trip, all or nothing; see StoreRecord). So an object kept from before another process deleted
// its data point, or deleted it and created it again with another value type, writes nothing and
// announces nothing: QevVimoDpUndefinedException, or QevVimoInvalidTypeException "Data point
// <uri> holds a value of type <found>, not <written>". A data point made again with the same type
// takes the write.
// Expire, ExpireOldSliced, ExpireOld and DeleteOld never raise (they log at WARN).
//
// Expiry times are milliseconds and applied with PEXPIRE; a time of 0 removes the key at once.

#include <log4cplus/logger.h>

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "provider/qevVimoDataPointProviderImplBase.h"
#include "provider/qevVimoLeaseKeeper.h"
#include "qevVimoExport.h"
#include "qevVimoGlobal.h"
#include "redis/Errors.h"
#include "redis/Redis.h"
#include "redis/RedisCluster.h"
#include "redis/Subscriber.h"
#include "redis/Transaction.h"

namespace zorv::config::classes {
class QevVimoConfigClass;
}

namespace zorv::vimo::impl {

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
class QEV_VIMO_VISIBLE QevVimoAgnosticRedisDataPointProvider
    : public QevVimoDataPointProviderImplBase,
      public std::enable_shared_from_this<
          QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>> {
public:
    using ConfigurationPtr = std::shared_ptr<zorv::config::classes::QevVimoConfigClass>;

    // The subscription thread's state. Channels are queued by caller threads (Subscribe,
    // Unsubscribe) and subscribed or released by the thread in that order, which then waits for
    // messages and hands each to the callback. The thread keeps running after errors: a client
    // error pauses 1 s and makes a new subscriber that subscribes again every channel whose last
    // request was a subscription (the requests queued meanwhile taken first, so that a released
    // channel is not subscribed again); any other exception (a listener's
    // included) makes a new subscriber at once. Either way the loss is logged at WARN and the
    // provider's listeners are told (callbacks.lost), so they can catch up.
    // A second thread keeps the connection read while the listeners are slower than the
    // messages: whatever arrives while the subscription thread has not read the connection for
    // a while (kDrainInterval to kDrainIntervalIdle; kDrainIntervalWhileFlowing while messages
    // keep coming) goes to the subscriber's queue (bounded), so that the server never drops the
    // subscriber for its output buffer. Messages that do not fit the queue are
    // dropped: told where they were lost (callbacks.dropped), logged at WARN (at most every
    // kDropWarningInterval, with the count since the last line), and the listeners catch up (at
    // most once per kDropCatchUpInterval, callbacks.catch_up).
    // What the threads use is shared with them, so the consumer may be destroyed on the
    // subscription thread itself.
    template <class REDISCLIENT1, class REDISSUBSCRIBER1>
    class ThreadSubscriberConsumer {
    public:
        // A request for the thread: SUBSCRIBE of the subscription `generation` of the channel
        // (its confirmation reports it), or UNSUBSCRIBE.
        struct Request {
            std::string channel;
            uint64_t generation = 0;
            bool subscribe = true;
        };
        // Requests waiting for the thread; Push at the front, Pop from the back (FIFO).
        template <class T>
        class Queue {
        public:
            void Push(const T& item) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_queue.push_front(item);
                    m_size.store(m_queue.size(), std::memory_order_release);
                }
                m_condition.notify_one();
            }
            // Waits while the queue is empty.
            T Pop() {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_condition.wait(lock, [this] { return !m_queue.empty(); });
                T item = std::move(m_queue.back());
                m_queue.pop_back();
                m_size.store(m_queue.size(), std::memory_order_release);
                return item;
            }
            // Without the mutex: the subscription thread asks after every message.
            bool IsEmpty() const { return m_size.load(std::memory_order_acquire) == 0; }

        private:
            std::mutex m_mutex;
            std::condition_variable m_condition;
            std::deque<T> m_queue;
            std::atomic<size_t> m_size{0};  // m_queue's, written under m_mutex
        };

        static constexpr int32_t SUBSCRIBER_RECREATE_TIMEOUT_SEC = 1;
        static constexpr std::chrono::milliseconds kDrainInterval{10};
        static constexpr std::chrono::milliseconds kDrainIntervalWhileFlowing{1};
        static constexpr std::chrono::milliseconds kDrainIntervalIdle{100};
        static constexpr std::chrono::seconds kDropWarningInterval{10};
        static constexpr std::chrono::seconds kDropCatchUpInterval{1};

        // Called on the subscription thread.
        struct Callbacks {
            // Every message.
            std::function<void(const std::string& channel, std::string_view message)> message;
            // Messages were lost: a new subscriber replaced one that failed (or came up after
            // attempts that failed) and every channel is live again. The listeners catch up.
            std::function<void()> lost;
            // Messages were dropped from the subscriber's queue just here: called before any
            // message received after them.
            std::function<void()> dropped;
            // After drops, at most once per kDropCatchUpInterval: the listeners catch up.
            std::function<void()> catch_up;
            // After every message and every idle wait: the provider's pending work.
            std::function<void()> round;
            // The server confirmed the subscription `generation` of the channel (taken from the
            // queue, or subscribed again by a new subscriber): what is published on it from now on
            // arrives, unless a release of it was sent since.
            std::function<void(const std::string& channel, uint64_t generation)> subscribed;
            // The subscriber failed: its channels are no longer live.
            std::function<void()> failed;
        };

        // Shares the subscriber client and takes the callbacks; every consume waits at most
        // `consume_timeout`, and each subscriber's queue holds at most `queue_limit` bytes.
        ThreadSubscriberConsumer(std::shared_ptr<REDISCLIENT1>& redis_client_subscriber, Callbacks callbacks,
                                 std::chrono::milliseconds consume_timeout, size_t queue_limit);
        // Stops the threads and joins them (the subscription thread is woken: about a round trip);
        // on the subscription thread itself it does not wait for that thread, which ends after
        // its current round.
        ~ThreadSubscriberConsumer();
        ThreadSubscriberConsumer(const ThreadSubscriberConsumer&) = delete;
        ThreadSubscriberConsumer& operator=(const ThreadSubscriberConsumer&) = delete;

        // Queues the subscription `generation` of a channel (or its release); the thread sends it
        // once woken (Wake) or after its wait.
        void Subscribe(const std::string& channel, uint64_t generation = 0);
        void Unsubscribe(const std::string& channel);
        // Wakes the thread from its wait for messages: its round's work (Callbacks::round) runs now.
        void Wake();
        // Whether the caller is the subscription thread.
        bool OnThread() const;
        // Starts the subscription thread and the one that keeps its connection read; later calls
        // do nothing.
        void Start();
        // Waits at most `timeout` until the thread has subscribed every channel queued so far
        // (their confirmations read); false when it has not.
        bool WaitUntilSubscribed(std::chrono::milliseconds timeout);

    private:
        struct SharedState;

        static void SubscriptionLoop(const std::shared_ptr<SharedState>& state);
        static void DrainLoop(const std::shared_ptr<SharedState>& state);
        static std::shared_ptr<REDISSUBSCRIBER1> CreateNewSubscriber(
            SharedState& state, const std::unordered_map<std::string, uint64_t>& kept);

        std::shared_ptr<SharedState> m_state;
        std::mutex m_mutex_start;
        std::thread m_thread;
        std::thread m_drainer;
    };

    // Connects with the process-wide connection settings as they stand now
    // (QevVimoGlobal::GetVimoDbConfiguration), or with the given ones: pools, time-outs and the
    // login sent on every connection (storage, subscriber, every cluster node).
    QevVimoAgnosticRedisDataPointProvider(const ConfigurationPtr& configuration, const std::string& host,
                                          uint16_t port);
    QevVimoAgnosticRedisDataPointProvider(const ConfigurationPtr& configuration, const std::string& host,
                                          uint16_t port, std::shared_ptr<const VimoDbConfiguration> connection_settings);
    ~QevVimoAgnosticRedisDataPointProvider() override;
    QevVimoAgnosticRedisDataPointProvider(const QevVimoAgnosticRedisDataPointProvider&) = delete;
    QevVimoAgnosticRedisDataPointProvider& operator=(const QevVimoAgnosticRedisDataPointProvider&) = delete;

    // The data point's lease for this thread's operation: a turn among this process's threads, then
    // SET NX PX of the hold key (HoldKey) to a new token, retried while another process holds it,
    // up to kHoldWait; renewed until the lease is destroyed. Its held steps (StoreRecord's
    // kCreation, the deletion's record removal) find it on this thread and check it on the server.
    std::unique_ptr<LifeCycleHold> HoldLifeCycle(const Uri& uri) override;
    void ConfirmLifeCycleLease(const Uri& uri) override;
    // Sends nothing: the configuration node that the caller made (exclusively, under the hold) makes
    // the data point the caller's, and its first write (RecordWrite::kCreation) takes over whatever
    // record it finds.
    std::shared_ptr<QevVimoTypedDataBase> CreateDataPoint(const Uri& uri, MetadataPtr& metadata,
                                                          DataPointInfoPtr& data_point_config_node) override;
    // The record's value; a missing record gives the metadata type's default value with quality
    // BAD (QevVimoDpUndefinedException without metadata). Up to 12 GETs 60 ms apart by default.
    std::shared_ptr<QevVimoDpValueBase> ReadValue(const Uri& uri, ReadPolicy read_policy) override;
    // When `pubsub` is a Redis provider of this provider's own server: GET of the record and the
    // barrier's PUBLISH in one MULTI/EXEC on the record's node (one round trip; on a cluster the
    // node's messages reach the subscriber in the order that node published them), on the client
    // of the read policy. Otherwise one GET, then the barrier's PUBLISH through `pubsub`. Either
    // way a missing record is answered at once (the answer must be the one the barrier stands
    // with) and reported (RecordBehindBarrier::missing), with the value ReadValue answers after its
    // attempts, or none when the data point is not defined either (nothing raised).
    RecordBehindBarrier ReadValueAndPublish(const Uri& uri, ReadPolicy read_policy, QevVimoDataPointProvider& pubsub,
                                            const SubscriptionBarrier& barrier) override;
    // Slices 0..n-1 joined (n = 0 and n = 1 both read the single key "_0"); a missing slice raises
    // QevVimoDpUndefinedException, a negative count QevVimoStorageError.
    std::string ReadValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                             ReadPolicy read_policy) override;
    // A count of 0 or 1: one round trip on the calling thread (GET and PTTL of "_0"), the bytes
    // copied into the destination. Otherwise the length and time to live of every slice (STRLEN,
    // PTTL) are read first, so the value is sized only once every slice is known to exist and to
    // fit one value (every slice but the last as long as the first, QevVimoStorageError
    // otherwise), and every slice is received straight into the destination. Up to kSliceBatch
    // slices without a thread pool: one round trip on a single server (on a cluster one per node
    // for the sizes, then one per node for the slices), the first slices asked for together with
    // the sizes (see ReadSlicesPlaced). Otherwise two steps, each one round trip per kSliceBatch
    // slices (and per node): the sizes, then the slices (GET), on the caller's thread pool when
    // there is one (all its tasks have ended when this returns or raises). A missing slice raises
    // QevVimoDpUndefinedException. Returns whether a slice has a time to live.
    bool ReadValueRawInto(const Uri& uri, const std::string& key_name, int32_t num_of_slices, ReadPolicy read_policy,
                          const std::function<char*(size_t size)>& destination) override;
    // As the variant with quality, quality OK.
    std::unique_ptr<ByteBuffer> WriteValue(const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value,
                                           size_t value_size, int64_t timestamp, QevVimoDataLocation data_location,
                                           const std::string& trace, const ExpirePolicy& expire_policy) override;
    void WriteValueDataLocationKey(const Uri& uri, const std::string& data_location_key, int64_t timestamp,
                                   QevVimoDpQuality quality, QevBasicDataType data_type,
                                   QevVimoDataLocation data_location, const std::string& trace,
                                   int32_t num_of_slices, RecordWrite kind) override;
    // When `pubsub` is a Redis provider of this provider's own server: the record and the
    // announcement in one StoreRecord (one round trip; both run or neither), sent once (see
    // "Outcome of a lost connection" above). Otherwise as the default.
    void WriteValueDataLocationKeyAndPublish(const Uri& uri, const std::string& data_location_key, int64_t timestamp,
                                             QevVimoDpQuality quality, QevBasicDataType data_type,
                                             QevVimoDataLocation data_location, const std::string& trace,
                                             int32_t num_of_slices, QevVimoDataPointProvider& pubsub,
                                             const std::string& channel, std::string_view message,
                                             RecordWrite kind) override;
    // slice_size 0: the single key "_0" with all bytes, returns 0. Otherwise slices of at most
    // slice_size bytes, returns their number; an empty value is the single empty slice "_0" and
    // returns 1. With expire_new each slice is written together with its time to live (SET PX).
    // Slices are views of `value`, never copies: without a thread pool every slice is sent in one
    // pipelined step (one round trip); with one, each slice is a task, and the call returns once
    // every task has finished and then raises the first failed slice's error.
    int32_t WriteValueRaw(const Uri& uri, const std::string& key_name, const char* value, size_t value_size,
                          size_t slice_size, const ExpirePolicy& expire_policy) override;
    // 0 for slice_size 0, else ceil(value_size / slice_size) and at least 1 (capped at the
    // largest int32_t).
    int32_t RawSliceCount(size_t value_size, size_t slice_size) const override;
    // Without a thread pool the release goes out with the slices (one round trip, for up to
    // kSliceBatch released slices); with one, after them.
    int32_t WriteValueRawReleasing(const Uri& uri, const std::string& key_name, const char* value, size_t value_size,
                                   size_t slice_size, const ExpirePolicy& expire_policy,
                                   const RawValueRelease& release) override;
    // PERSIST of slices 0..max(n,1)-1 with the release, in one pipelined step (one round trip per
    // server for up to kSliceBatch released slices); slices that were persistent already are
    // checked with one more step (EXISTS), and one that was not there raises QevVimoStorageError.
    // True when PERSIST took a time to live off some slice.
    bool PersistValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                         const RawValueRelease& release) override;
    // StoreRecord without announcements: one step that replaces the record and clears any time to
    // live; with expire_new the record then expires after expire_new_time_ms. expire_old needs no
    // action: the new record replaces the old.
    std::unique_ptr<ByteBuffer> WriteValue(const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value,
                                           size_t value_size, int64_t timestamp, QevVimoDpQuality quality,
                                           QevVimoDataLocation data_location, const std::string& trace,
                                           const ExpirePolicy& expire_policy, RecordWrite kind) override;
    // When `pubsub` is a Redis provider of this provider's own server: the record, the expiry of
    // expire_new and the announcements in one StoreRecord (one round trip; all run or none), sent
    // once (see "Outcome of a lost connection" above). Otherwise as the default.
    [[gnu::hot]] void WriteValueAndPublish(const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value,
                                           size_t value_size, int64_t timestamp, QevVimoDpQuality quality,
                                           QevVimoDataLocation data_location, const std::string& trace,
                                           const ExpirePolicy& expire_policy, QevVimoDataPointProvider& pubsub,
                                           const std::string& channel,
                                           const std::function<std::string_view(ByteBuffer& record)>& announcement,
                                           const Announcements& followers, RecordWrite kind) override;
    // Removes the configuration node, then the record (QevVimoDpUndefinedException when neither
    // exists), under this thread's lease of the data point or one taken for the call (see
    // qevVimoLifeCycle.h).
    void DeleteDataPoint(const Uri& uri) override;
    // When `pubsub` is a Redis provider of this provider's own server: removes the configuration
    // node, then removes the record and sends the announcements in one script, which checks the
    // lease and releases it (one round trip), sent once. A record left alone (no node) is deleted
    // and announced; with neither, QevVimoDpUndefinedException and nothing announced. Otherwise
    // the record's removal, then the announcements through `pubsub` under the lease confirmed.
    void DeleteDataPointAndPublish(const Uri& uri, QevVimoDataPointProvider& pubsub,
                                   const Announcements& announcements) override;
    // expire_time_ms <= 0: DEL of every slice; > 0: every slice (at least "_0") expires after
    // expire_time_ms; a negative slice count does nothing. One round trip per kSliceBatch slices;
    // a batch in which a slice was missing is the last (one WARN naming the first missing slice,
    // and how many were missing when more than one).
    void DeleteValueRaw(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                        int64_t expire_time_ms) override;
    std::shared_ptr<QevVimoTypedDataBase> GetDataPoint(const Uri& uri, ReadPolicy read_policy) override;
    // EXISTS of the record (with read_policy's attempts), then the metadata its node names (see
    // ReadNode): the record is not read, so a damaged one still makes the data point exist.
    bool DataPointExists(const Uri& uri, ReadPolicy read_policy) override;
    // The server the storage client sends the record's commands to now (see
    // zorv::redis::CommandClient::server_of).
    std::string ServerOf(const Uri& uri) override { return m_redis_client->server_of(ConstructKeyValue(uri)); }

    // Queues "DELETED_DPS", "CREATED_DPS" and "METADATA_UPDATE", starts the subscription thread
    // (once) and waits at most kStartSubscriptionWait until they are subscribed (WARN when not).
    void StartSubscription() override;
    static constexpr std::chrono::milliseconds kStartSubscriptionWait{2000};
    // Does nothing: the thread ends with the provider.
    void StopSubscription() override;
    // PUBLISH through the subscriber client's own pool.
    void Publish(const std::string& channel, std::string_view message) override;
    // All PUBLISH commands in one round trip (one MULTI/EXEC on the publishing connection).
    void PublishAll(const Announcements& messages) override;

    void Expire(const Uri& uri, const ExpirePolicy& expire_policy, bool is_key_sliced) override;
    // With expire_old: the slices named by the current record (at least "_0") expire after
    // expire_old_time_ms.
    void ExpireOldSliced(const Uri& uri, const ExpirePolicy& expire_policy) override;
    // With expire_old: the record expires after expire_old_time_ms.
    void ExpireOld(const Uri& uri, const ExpirePolicy& expire_policy) override;
    void DeleteOld(const Uri& uri) override;
    // SET NX PX of the lock entry, retried every 5 ms until `timeout` (QevVimoTimeoutException
    // naming the data point and the wait); not reentrant. Returns the new lock id. A validity of 0 s or less raises
    // QevVimoException before anything is sent.
    std::string Lock(const Uri& uri, std::chrono::seconds lock_validity_time, std::chrono::seconds timeout) override;
    // Deletes the lock entry only when it still holds lock_id (atomically, on the server).
    bool Unlock(const Uri& uri, const std::string& lock_id) override;
    // On a single server the first attempt sends the lock's SET NX PX and the record's GET together
    // (one round trip); later attempts, and every attempt on a cluster (whose lock and record keys
    // lie in other slots), send the SET alone and the GET once the lock is taken. A failure after
    // the lock was taken releases it before raising. A record that cannot be decoded is logged at
    // WARN and given as null.
    std::string LockAndReadValue(const Uri& uri, std::chrono::seconds lock_validity_time,
                                 std::chrono::seconds timeout, std::shared_ptr<QevVimoDpValueBase>& current) override;

    // Slice commands sent in one round trip at most: a count from a damaged or hostile record costs
    // no more than one batch of commands for slices that do not exist.
    static constexpr int32_t kSliceBatch = 4096;
    // Slices a read asks for together with their sizes, the first kAwaitedBytes / (their number)
    // bytes of each.
    static constexpr int32_t kFirstWindowSlices = 64;

    // Queue the channel's subscription, or its release, for the subscription thread (run under
    // the listener mutex, in the order decided).
    bool SubscribeChannel(const std::string& channel, uint64_t generation) override;
    void ReleaseChannel(const std::string& channel) override;

    // A transaction on a new connection of its own (MULTI sent); see the subclasses.
    virtual zorv::redis::Transaction GetTransaction(const std::string& transaction_param) = 0;

protected:
    using Consumer = ThreadSubscriberConsumer<REDISCLIENT, REDISSUBSCRIBER>;

    const int32_t NUM_OF_READ_ATTEMPTS = 12;
    const std::chrono::milliseconds READ_AGAIN_AFTER_TIMEOUT_MS{60};

    std::string m_host;
    uint16_t m_port;
    std::shared_ptr<REDISCLIENT> m_redis_client;             // every storage command
    std::shared_ptr<REDISCLIENT> m_redis_client_subscriber;  // the subscriber connection and PUBLISH
    std::unique_ptr<Consumer> m_redis_subscriber_consumer;
    // Set once, before the subscription thread starts; read by it only.
    std::once_flag m_self_once;
    std::weak_ptr<QevVimoAgnosticRedisDataPointProvider> m_self;
    const ConfigurationPtr m_configuration;
    const std::shared_ptr<const VimoDbConfiguration> m_connection_settings;
    std::mutex m_mutex_bounded_clients;
    std::map<int64_t, std::shared_ptr<REDISCLIENT>> m_bounded_clients;  // by time limit (ms); see ReadClient
    // The leases' renewals, apart from the storage client's pool: every wait of a renewal (its
    // connection, connecting, the reply) ends within LeaseKeeper::kRenewalLimit.
    std::shared_ptr<REDISCLIENT> m_renewal_client;
    // This process's side of the data points' leases (see the life-cycle lease below); made with
    // the storage client, and gone before it.
    std::unique_ptr<LeaseKeeper> m_leases;

protected:
    bool OnSubscriptionThread() const override { return m_redis_subscriber_consumer->OnThread(); }
    void WakeSubscriptionThread() override { m_redis_subscriber_consumer->Wake(); }

private:
    void ConstructRedisClient();
    // The subscription thread's callback: hands one message to the listeners while holding a
    // share of the provider, so a listener may drop the last outside reference.
    void OnSubscriptionMessage(const std::string& channel, std::string_view message);

    static std::string_view ConstructKeyValue(const Uri& uri) { return uri.path_view(); }
    // Whether `other` is a Redis provider of the same kind on the same server.
    [[gnu::hot]] bool SharesServerWith(const QevVimoDataPointProvider& other) const;
    static std::string ConstructKeySliceName(const std::string& key_name, int key_slice_id);
    // The names of slices first..first+count-1.
    static std::vector<std::string> SliceKeys(const std::string& key_name, int32_t first, int32_t count);
    // " Host:" + host + ":" + port, the ending of every error sentence.
    std::string HostText() const;
    // The same ending for a step on `key`: the server (a cluster: the node) that serves it now.
    std::string KeyHostText(const std::string& key) const;
    // "host:port" of the server (a cluster: the node serving the key's slot, as the storage client
    // knows it now) that holds the lease of `hold_key`.
    std::string LeaseServer(const std::string& hold_key) const;
    // Whether a transaction on the storage client that raised `failure` ran all the same, as
    // `ran` (a read on the storage client) tells; see "Outcome of a lost connection". Asked only
    // when the failure lost the connection once the transaction may have been sent: what a closed
    // connection carried and the server had not run by then never runs. False otherwise, and when
    // the read fails.
    bool RanDespite(const REDISEXCEPTION& failure, const Uri& uri, const std::function<bool()>& ran);

    // The client a read uses: the storage client, or for a policy with a time limit a client whose
    // connecting, wait for a pooled connection and every reply are bounded by that limit (made
    // when first needed, one per limit, kept for the provider's life).
    std::shared_ptr<REDISCLIENT> ReadClient(const ReadPolicy& read_policy);
    // GET with up to read_policy's count (default 12) attempts READ_AGAIN_AFTER_TIMEOUT_MS apart;
    // a count of 0 sends nothing. Empty when the key stayed absent.
    std::optional<std::string> ReadWithAttempts(std::string_view key, const Uri& uri, ReadPolicy read_policy);
    // The attempt loop itself: `attempt` sends one read on the policy's client and returns whether
    // the key was there.
    bool ReadWithAttempts(std::string_view key, const Uri& uri, ReadPolicy read_policy,
                          const std::function<bool(REDISCLIENT&)>& attempt);
    // GET of one slice straight into `destination` (at most `capacity` bytes), with attempts; its
    // length must be `expected` (QevVimoStorageError otherwise), a missing slice raises
    // QevVimoDpUndefinedException.
    void ReadSliceInto(const Uri& uri, const std::string& key, ReadPolicy read_policy, char* destination,
                       size_t expected);
    // The value of a data point without record: its metadata type's default, quality BAD.
    std::shared_ptr<QevVimoDpValueBase> DefaultValueOfMissingRecord(const Uri& uri);
    // The same, null when the data point is not defined (QevVimoDpUndefinedException above).
    std::shared_ptr<QevVimoDpValueBase> DefaultValueIfDefined(const Uri& uri);
    // What the data point's configuration node says now: whether it exists (a node of another
    // class is none) and, `with_metadata`, the metadata it names (null when that is not defined).
    // The provider's one reading of whether a data point is defined; other failures raise.
    struct NodeState {
        bool exists = false;
        MetadataPtr metadata;
    };
    NodeState ReadNode(const Uri& uri, bool with_metadata);

    // Record writes (qevVimoRedisRecordWrite.cpp). (channel, message) pairs published in order.
    using Publications = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 2>;
    // Stores `record` (a record of type code `type`) under the data point's key, then PEXPIRE `ttl`
    // milliseconds unless it is empty, then publishes `publications`: one script on the server, so
    // one round trip and all or nothing, which runs over a record of the same type code, and
    // otherwise as `kind` allows (see RecordWrite and qevVimoLifeCycle.h):
    // - another type code (or a record too short to hold one) there: nothing is written or
    //   published, QevVimoInvalidTypeException naming the data point, the found and the written
    //   type;
    // - no record (an expired record, or a deleted data point): under the data point's hold the
    //   configuration node decides. None (or no metadata): QevVimoDpUndefinedException; metadata of
    //   another type: QevVimoInvalidTypeException; else the script again, now also over no record;
    // - kCreation under this process's hold: the held script at once, over whatever is there.
    // A lost connection: see "Outcome of a lost connection"; other client failures raise
    // QevVimoStorageError.
    void StoreRecord(const Uri& uri, QevBasicDataType type, std::string_view record, std::string_view ttl,
                     const Publications& publications, RecordWrite kind);
    // One run of the record script (`args` its arguments); what it returned (see the script), a
    // step whose connection was lost but that ran taken as stored.
    long long RunRecordScript(const Uri& uri, std::string_view key, std::string_view record,
                              const zorv::redis::Command& args);
    // Raises as StoreRecord does unless the data point's node exists and (`check_type`) names
    // metadata of type `type`.
    void ExpectOwnDataPoint(const Uri& uri, QevBasicDataType type, bool check_type);
    // The write's refusal when the data point's node is gone: QevVimoDpUndefinedException.
    [[noreturn]] void RefuseMissingDataPoint(const Uri& uri);
    // The write's refusal when the script found `outcome` (a type code, or a record too short to
    // hold one): QevVimoInvalidTypeException.
    [[noreturn]] void RefuseOtherType(const Uri& uri, long long outcome, QevBasicDataType type);

    // The life-cycle lease (qevVimoRedisLifeCycle.cpp, qevVimoLifeCycle.h). The key: "{" + record
    // key + "}.hold", in the record's cluster slot; the markers of its held steps beside it, one key
    // per token.
    class RedisLease;
    static std::string HoldKey(const Uri& uri);
    static std::string MarkerKey(const Uri& uri, const std::string& token);
    // The lease this thread holds of the data point (taken through this provider), or null.
    RedisLease* CurrentLease(const Uri& uri);
    // Runs `step` with this thread's lease of the data point, taking one for the call when it
    // holds none: no record step of the life cycle runs without a lease.
    template <class Step>
    auto UnderLease(const Uri& uri, Step&& step);
    // SET NX PX of the hold key to the lease's token (or the take-over of a lease of this process
    // whose release did not go), retried while another process holds it, up to `deadline`.
    void TakeLease(const Uri& uri, LeaseKeeper::Lease& lease, std::optional<std::string> left,
                   std::chrono::steady_clock::time_point deadline);
    // Sets the key's token from `from` to `to` with the full validity when it holds `from`: false
    // when it does not (a renewal is a move to the same token).
    bool MoveLease(const std::string& key, const std::string& from, const std::string& to);
    // The lease's end: released on the server unless a held step did, it was lost, or the server
    // stopped answering (then left to the keeper); the turn passes on.
    void EndLease(RedisLease& lease);
    // Renews the lease on the server now (a bounded wait): whether it is still the operation's
    // with kConfigStepBudget known left. A server that does not answer makes its state unknown
    // and raises.
    bool RenewOnServer(RedisLease& lease);
    // See LifeCycleHold::Confirm. VerifyLease: renews the lease on the server now, which proves
    // that it held all the while since it was taken (raises as ConfirmLease when it did not).
    void ConfirmLease(RedisLease& lease);
    void VerifyLease(RedisLease& lease);
    // QevVimoTimeoutException: the lease lapsed before a step, or its server stopped answering;
    // the text says what the operation changed (LifeCycleHold::Changed).
    [[noreturn]] void RefuseLostLease(const RedisLease& lease);
    // One held step: its token, the marker it leaves and when it was sent.
    struct HeldStep {
        std::string token;
        std::string marker_key;
        std::string marker;
        std::string marker_validity;  // ms
        std::chrono::steady_clock::time_point sent;
    };
    HeldStep BeginHeldStep(RedisLease& lease);
    // The text of a held step's failure: operation, data point, the lease's server, the failure.
    std::string StepFailureText(const RedisLease& lease, const std::string& operation,
                                const REDISEXCEPTION& failure);
    // A held step's failure: an error reply is the answer (raised with the server's text); a lost
    // answer is settled by the step's marker: what the step left after its marker when it ran;
    // empty when it did not (the lease moved to a new token, so it never runs). A lease found lost
    // or a server that does not answer (the outcome unknown) raise.
    std::optional<std::string> SettleFailedStep(RedisLease& lease, const REDISEXCEPTION& failure,
                                                const HeldStep& step, const std::string& operation);
    // StoreRecord's first write of a creation under this thread's lease (false: no lease, nothing
    // done), and its write that found no record, under the lease (this thread's, or one taken for
    // it), once the node says the data point is there with metadata of `type`.
    bool StoreCreationRecord(const Uri& uri, std::string_view type_code, std::string_view record, std::string_view ttl,
                             const Publications& publications);
    void StoreRecordUnderLease(const Uri& uri, QevBasicDataType type, std::string_view type_code,
                               std::string_view record, std::string_view ttl, const Publications& publications);
    // The record write under the lease (`mode` "any" or "typed-or-none"; `type_code` one byte):
    // one script that checks the lease, leaves the step's marker and, when `publications` are
    // given, releases the lease. `creation`: a creation's first write (kept for its rollback).
    // Returns as the record script does; raises as SettleFailedStep, and when it did not run.
    long long StoreHeldRecord(const Uri& uri, std::string_view type_code, std::string_view mode,
                              std::string_view record, std::string_view ttl, const Publications& publications,
                              RedisLease& lease, bool creation);
    // The node's removal under the lease (the node read under it, removed only while it is still
    // that one), then the record's: DEL under the lease, with `announcements` (published when the
    // node or the record went) and the lease's release when they are given. The removed record's
    // value is kept for RemovedValue. QevVimoDpUndefinedException when neither was there.
    void DeleteUnderLease(const Uri& uri, RedisLease& lease, const Announcements& announcements);
    // A deletion's read of the node's owner, kept in the lease (kOwnerRead after it).
    void ReadNodeOwner(RedisLease& lease);
    // See LifeCycleHold::ReadForDeletion: the owner, then the record by kHeldReadScript.
    std::shared_ptr<QevVimoDpValueBase> ReadForDeletion(RedisLease& lease);
    // Whether a record was removed.
    bool DeleteHeldRecord(const Uri& uri, RedisLease& lease, bool node_removed, const Announcements& announcements);
    // See LifeCycleHold::RollBackRecord.
    LifeCycleHold::RecordRollBack RollBackHeldRecord(RedisLease& lease);
    // The value of `uri`'s stored record (a value kept elsewhere without its bytes), and the type
    // code in its header. A record they cannot decode, or whose type code no value type has,
    // raises QevVimoUndecodableRecordException: the decoder's text followed by the data point.
    std::shared_ptr<QevVimoDpValueBase> DecodeRecord(const Uri& uri, std::string_view stored);
    QevBasicDataType DecodeRecordType(const Uri& uri, std::string_view stored);
    void RequireValueType(const Uri& uri, QevBasicDataType type);
    [[noreturn]] void RaiseUndecodableRecord(const Uri& uri, const QevVimoException& failure);
    std::shared_ptr<QevVimoTypedDataBase> MakeDataPoint(const Uri& uri, QevBasicDataType type,
                                                        std::shared_ptr<QevVimoDpValueBase> value,
                                                        bool is_first_created);

    // Slices as (key, bytes), the bytes views of the caller's value.
    using Slices = std::vector<std::pair<std::string_view, REDISSTRINGVIEW>>;
    // Every slice stored in one pipelined step (with expire_new, together with its time to live),
    // with the first batch of `release` (see Release); then the rest of it.
    void WriteValueAndExpire(const Uri& uri, const Slices& slices, const ExpirePolicy& expire_policy,
                             const RawValueRelease& release = {});
    // A value is at most 2147483647 bytes and every slice but the last is as long as slice 0, so a
    // count above ceil(2147483647 / first_length) (above 1 for an empty slice 0) comes from a
    // damaged or hostile record or message: QevVimoStorageError, before anything is fetched or
    // allocated for it.
    void CheckSliceCount(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                         size_t first_length) const;
    // What the first step of a read learnt: the length of slice 0 and of the last slice, and
    // whether a slice has a time to live.
    struct SliceSizes {
        size_t first = 0;
        size_t last = 0;
        bool expiring = false;
    };
    // The replies of SizeCommands for slices at..at+batch-1 taken into `sizes` (slice 0's length
    // checks the count first, see CheckSliceCount): the first of them that is missing (or empty,
    // in a value of more than one slice), counted from `at`, with `sizes` unchanged; -1 when
    // every one is there. Slices that cannot be those of one value raise QevVimoStorageError.
    int32_t TakeSliceSizes(const Uri& uri, const std::string& key_name, int32_t num_of_slices, int32_t at,
                           int32_t batch, const zorv::redis::Reply* replies, SliceSizes& sizes) const;
    // STRLEN and PTTL of each key; the commands view `keys`.
    static std::vector<zorv::redis::Command> SizeCommands(const std::vector<std::string>& keys);
    // The sizes of every slice, kSliceBatch per round trip, with the read policy's attempts.
    SliceSizes ReadSliceSizes(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                              const ReadPolicy& read_policy);
    // ReadValueRawInto of 2 to kSliceBatch slices without a thread pool, in one exchange (with the
    // read policy's attempts): the sizes of every slice, sent together with the start of the first
    // kFirstWindowSlices slices (GETRANGE, kAwaitedBytes in all at most: their sizes are not known
    // yet); once the sizes are read, the value is sized (only then, and once) and the rest of
    // those slices (GETRANGE) and the other slices (GET) follow as replies are received into it,
    // kAwaitedBytes awaited at most. A missing slice drops what was asked for and tries again.
    bool ReadSlicesPlaced(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                          const ReadPolicy& read_policy, const std::function<char*(size_t size)>& destination);
    // ReadValueRawInto of the single slice "_0" (a count of 0 or 1).
    bool ReadOneSliceInto(const Uri& uri, const std::string& key_name, int32_t num_of_slices,
                          const ReadPolicy& read_policy, const std::function<char*(size_t size)>& destination);
    // Every slice GET into place, kSliceBatch per round trip, with the read policy's attempts.
    void ReadSlicesInto(const Uri& uri, const std::string& key_name, int32_t num_of_slices, const SliceSizes& sizes,
                        const ReadPolicy& read_policy, char* target);
    // Lock and LockAndReadValue: SET NX PX until taken or `timeout` passed (the deadline checked
    // before every attempt, the first one too unless first_attempt_always); with `record`, the
    // record's bytes once the lock is taken (nothing when absent) are put there, read as
    // LockAndReadValue says.
    std::string TakeLock(const Uri& uri, std::chrono::seconds lock_validity_time, std::chrono::seconds timeout,
                         bool first_attempt_always, std::optional<std::string>* record);
    // Unlock of a lock taken by an operation that then failed; its own failure is logged at WARN
    // (the lock then ends with its validity).
    void ReleaseAfterFailure(const Uri& uri, const std::string& lock_id);
    // The exception of a missing slice, its TRACE line logged.
    QevVimoDpUndefinedException MissingSlice(const Uri& uri, const std::string& key, int32_t num_of_slices) const;
    // The commands that release the slices first..first+count-1 of `release` (PEXPIRE, or DEL
    // for a time of 0 or less), appended to `commands`; `keys` and `ttl` hold what they view.
    static void AppendRelease(const RawValueRelease& release, int32_t first, int32_t count,
                              std::deque<std::string>& keys, const std::string& ttl,
                              std::vector<zorv::redis::Command>& commands);
    // The replies to a batch AppendRelease made (from `first`): one WARN when slices were not there;
    // whether the release goes on with the next batch (every slice was there, more remain).
    bool ReleaseAnswered(const Uri& uri, const RawValueRelease& release, int32_t first,
                         const zorv::redis::Reply* replies, int32_t count);
    // Releases the slices of `release` from slice `first` on, one batch per round trip (see
    // DeleteValueRaw). Raises the client's errors.
    void Release(const Uri& uri, const RawValueRelease& release, int32_t first = 0);
    // The number of slices a release touches in all: max(n, 1).
    static int32_t SlicesOf(const RawValueRelease& release) { return std::max<int32_t>(release.num_of_slices, 1); }
};

// The script of every record write (see StoreRecord): for a client that sends the same bytes.
QEV_VIMO_VISIBLE const zorv::redis::Script& RecordWriteScript();

using RedisSingleProviderBase =
    QevVimoAgnosticRedisDataPointProvider<zorv::redis::Redis, zorv::redis::Subscriber, std::string_view,
                                          zorv::redis::Error>;
using RedisClusterProviderBase =
    QevVimoAgnosticRedisDataPointProvider<zorv::redis::RedisCluster, zorv::redis::Subscriber, std::string_view,
                                          zorv::redis::Error>;

// Both instances are compiled into the client library.
extern template class QevVimoAgnosticRedisDataPointProvider<zorv::redis::Redis, zorv::redis::Subscriber,
                                                            std::string_view, zorv::redis::Error>;
extern template class QevVimoAgnosticRedisDataPointProvider<zorv::redis::RedisCluster, zorv::redis::Subscriber,
                                                            std::string_view, zorv::redis::Error>;

}  // namespace zorv::vimo::impl
