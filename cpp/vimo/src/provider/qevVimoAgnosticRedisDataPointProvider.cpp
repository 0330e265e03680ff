// The Redis provider's construction, record operations and publish/subscribe entry points. Raw
// slices, expiry and locks, and the subscription thread live in files of their own.
#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "qevVimoRedisProviderDefinitions.h"

#include <log4cplus/loggingmacros.h>

#include <thread>

#include "QevVimoConfigClass.h"
#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoSubscriptionChannel.h"
#include "qevVimoDataPointFactory.h"
#include "qevVimoDataPointValueUtil.h"
#include "qevVimoGlobal.h"
#include "qevVimoListenerCall.h"
#include "qevVimoLifeCycle.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoSerializationUtil.h"
#include "qevVimoUtil.h"

namespace zorv::vimo::impl {

namespace {

// Common base of the command, renewal, publishing and time-limited clients. The connect time-out
// stays at zero here. The renewal client and the clients made in ReadClient overwrite it on the
// returned copy, so that for them connecting is held to the same limit as the socket.
zorv::redis::ConnectionOptions MakeConnectionOptions(const std::string& host, uint16_t port,
                                                     const VimoDbConfiguration& settings, int64_t socket_timeout_ms) {
    zorv::redis::ConnectionOptions options;
    options.host = host;
    options.port = port;
    options.user = settings.db_user;
    options.password = settings.db_password;
    options.db = 0;
    options.keep_alive = false;
    options.connect_timeout = std::chrono::milliseconds(0);
    options.socket_timeout = std::chrono::milliseconds(socket_timeout_ms);
    return options;
}

// The wait time-out is how long a caller may wait for a pooled connection to come free. Callers
// that work under a limit pass that same limit here, otherwise a busy pool could hold them up
// longer than the server itself may.
zorv::redis::ConnectionPoolOptions MakePoolOptions(size_t size, int64_t wait_timeout_ms, int64_t lifetime_ms) {
    zorv::redis::ConnectionPoolOptions options;
    options.size = size;
    options.wait_timeout = std::chrono::milliseconds(wait_timeout_ms);
    options.connection_lifetime = std::chrono::milliseconds(lifetime_ms);
    options.connection_idle_time = std::chrono::milliseconds(0);
    return options;
}

// The keeper's limit as a plain millisecond count, because the option helpers take integers.
// ConstructRedisClient uses it for both the socket and the pool wait of the renewal client.
constexpr int64_t kRenewalLimitMs = LeaseKeeper::kRenewalLimit.count();

// KEYS[1] the hold; ARGV[1] the token it must hold, ARGV[2] the validity (ms). 1: renewed; 0: it
// holds something else or nothing.
constexpr const char* kRenewLeaseScript = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1)";

// Records up to this size are encoded in stack memory on the write path.
constexpr size_t kStackRecordBlock = 256;

// The stored record: the encoded block from its position to its limit.
std::string_view RecordBytes(const ByteBuffer& buffer) {
    // This is a view, not a copy: the buffer's memory must outlive every use of it. Start and
    // length are fixed at the moment of the call, so a later change of the buffer's position or
    // limit does not alter the view.
    return std::string_view(buffer.getBuffer() + buffer.getPosition(), buffer.getRemaining());
}

}  // namespace

// A copy of the process-wide settings: they may change later, while read clients with a time limit
// are still made from these.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    QevVimoAgnosticRedisDataPointProvider(const ConfigurationPtr& configuration, const std::string& host, uint16_t port)
    : QevVimoAgnosticRedisDataPointProvider(
          configuration, host, port,
          std::make_shared<const VimoDbConfiguration>(*QevVimoGlobal::GetVimoDbConfiguration())) {}

// The other constructor delegates to this one with its copy of the settings. The clients are built
// in the body, after all members are initialised, because ConstructRedisClient reads m_host,
// m_port and m_connection_settings. No subscription thread is started here: that needs shared
// ownership, which does not exist before the constructor has returned (see StartSubscription).
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    QevVimoAgnosticRedisDataPointProvider(const ConfigurationPtr& configuration, const std::string& host, uint16_t port,
                                          std::shared_ptr<const VimoDbConfiguration> connection_settings)
    : QevVimoDataPointProviderImplBase("QevVimoRedisDataPointProvider"),
      m_host(host),
      m_port(port),
      m_configuration(configuration),
      m_connection_settings(std::move(connection_settings)) {
    ConstructRedisClient();
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                      REDISEXCEPTION>::~QevVimoAgnosticRedisDataPointProvider() {
    // The subscription and catch-up threads call into this object: they end before anything else goes.
    m_redis_subscriber_consumer.reset();
    // This comes after the consumer's end because the consumer's catch_up callback leads to
    // CatchUpAll. With the consumer gone, no subscription event asks for another catch-up while
    // the running ones are being stopped.
    StopCatchUps();
}

// Builds everything that talks to the server, in order of dependence: the command client and the
// renewal client come before the lease keeper whose callbacks use them, and the publishing client
// before the consumer that is handed it. The consumer is only created here; StartSubscription
// starts it.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ConstructRedisClient() {
    const VimoDbConfiguration& settings = *m_connection_settings;
    // Reads without a time limit, record writes and lease releases go through this client.
    // Publications on their own and lease renewals have separate clients, so a pool used up by
    // slow commands does not hold them back.
    m_redis_client = std::make_shared<REDISCLIENT>(
        MakeConnectionOptions(m_host, m_port, settings, settings.db_socket_timeout_ms),
        MakePoolOptions(settings.db_connection_pool_size, settings.db_connection_pool_wait_timeout_ms,
                        settings.db_connection_pool_conn_lifetime_ms));
    // One renewal at a time per server (the keeper's thread of that server); a second connection
    // for a lease whose slot moved to a node that has its own.
    zorv::redis::ConnectionOptions renewal = MakeConnectionOptions(m_host, m_port, settings, kRenewalLimitMs);
    // Replaces the zero from MakeConnectionOptions. The same limit then holds for connecting, for
    // the socket and for the wait for a pooled connection, so none of the three steps can by
    // itself hold up the keeper's thread for longer than a renewal may take.
    renewal.connect_timeout = LeaseKeeper::kRenewalLimit;
    m_renewal_client = std::make_shared<REDISCLIENT>(
        renewal, MakePoolOptions(2, kRenewalLimitMs, settings.db_connection_pool_conn_lifetime_ms));
    // The renewal goes by the key: to `server` unless its slot moved since (then to the new node).
    m_leases = std::make_unique<LeaseKeeper>(
        [this, validity = std::to_string(std::chrono::milliseconds(kLeaseValidity).count())](
            const std::string&, const std::string& key, const std::string& token) {
            // Comparing and extending must be one step on the server. Were they two commands, the
            // hold could expire and pass to another owner in between, and this call would prolong
            // the other's hold. If the key holds token B and the renewal comes with A, the script
            // returns 0 and the result is false; an expired key gives false as well, since a
            // missing value equals no token.
            return m_renewal_client->eval_integer(kRenewLeaseScript, {key}, {token, validity}) == 1;
        },
        [this](const std::string& key, const std::string& token) {
            // Giving a lease back goes through the ordinary command client, not the renewal
            // client, so it may take as long as any command. The script's answer is dropped: the
            // keeper is not told whether the token still matched.
            m_redis_client->eval_integer(kCompareAndDeleteScript, {key}, {token});
        });
    // The subscriber client's pool publishes: its replies may take as long as any command's. Only
    // the subscriber's idle wait for a message is short (it bounds how soon new channels are
    // subscribed).
    m_redis_client_subscriber = std::make_shared<REDISCLIENT>(
        MakeConnectionOptions(m_host, m_port, settings, settings.db_socket_timeout_ms),
        MakePoolOptions(settings.db_subscriber_connection_pool_size,
                        settings.db_subscriber_connection_pool_wait_timeout_ms,
                        settings.db_subscriber_connection_pool_conn_lifetime_ms));
    // The consumer dies first in the destructor, so the raw pointer never outlives the provider
    // while the thread runs (see OnSubscriptionMessage for destruction on the thread itself).
    typename Consumer::Callbacks callbacks;
    // Unlike the callbacks below, this one takes no share of the provider itself:
    // OnSubscriptionMessage does so through m_self, which spares a copy of the weak reference for
    // every message.
    callbacks.message = [this](const std::string& channel, std::string_view message) {
        OnSubscriptionMessage(channel, message);
    };
    // The share taken by lock() keeps the provider alive until the call has ended. If the last
    // share is already gone, the lock fails and the event is dropped, since nobody is left to be
    // told of a loss. The dropped, catch_up and subscribed callbacks follow the same pattern.
    callbacks.lost = [this] {
        if (auto self = this->weak_from_this().lock()) MessagesLost();
    };
    callbacks.dropped = [this] {
        if (auto self = this->weak_from_this().lock()) MessagesDropped();
    };
    callbacks.catch_up = [this] {
        if (auto self = this->weak_from_this().lock()) CatchUpAll();
    };
    // The generation is the number given to Subscribe for this channel. It is handed on to
    // ChannelLive unchanged, so a confirmation can be matched with the request it belongs to.
    callbacks.subscribed = [this](const std::string& channel, uint64_t generation) {
        if (auto self = this->weak_from_this().lock()) ChannelLive(channel, generation);
    };
    callbacks.failed = [this] { SubscriberFailed(); };
    // Runs on the subscription thread. Due log summaries are written in each round, whether or not
    // the provider has work. RoundWorkDue is asked before a share is taken, so an idle round does
    // not touch the reference count.
    callbacks.round = [this] {
        ListenerCall::LogDueSummaries();
        if (!RoundWorkDue()) return;
        // The tasks and the lists let go may hold the provider's last outside share: it then ends
        // as `self` goes, the round's last step.
        if (const auto self = m_self.lock()) EndRound();
    };
    // The time-out given here is the short idle wait, separate from the socket time-out of the
    // client beside it. The queue limit counts bytes, not messages.
    m_redis_subscriber_consumer = std::make_unique<Consumer>(
        m_redis_client_subscriber, std::move(callbacks),
        std::chrono::milliseconds(settings.db_subscriber_socket_timeout_ms), settings.db_subscriber_queue_limit_bytes);
}

// Entry point for each received message, on the subscription thread. It relies on m_self, which
// StartSubscription sets before it starts that thread; with an empty m_self the message would be
// dropped silently.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::OnSubscriptionMessage(const std::string& channel,
                                                                                  std::string_view message) {
    // Empty only while the provider is being destroyed on another thread, which waits for this
    // thread: the message is dropped. Otherwise `self` may turn out to be the last share, and the
    // provider is then destroyed here, on its own subscription thread, as the last step.
    auto self = m_self.lock();
    if (!self) return;
    MessageCallback(channel, message);
}

// The address the provider was configured with, as a tail for log and error texts. The leading
// space belongs to it: callers append it directly, and port 6379 on host db gives " Host:db:6379".
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::HostText() const {
    return " Host:" + m_host + ":" + std::to_string(m_port);
}

// Names the server that the client holds responsible for this key. In a cluster that can be
// another node than the configured address which HostText reports.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                  REDISEXCEPTION>::KeyHostText(const std::string& key) const {
    return " Host:" + m_redis_client->server_of(key);
}

// The server name under which a hold is kept. It can go out of date when a slot moves; that does
// no harm to renewals, because the renewal callback ignores the server it is given and lets the
// client route by the key.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                  REDISEXCEPTION>::LeaseServer(const std::string& hold_key) const {
    return m_redis_client->server_of(hold_key);
}

// Settles whether a transaction took effect although its call failed. It answers true only if the
// connection broke after the request may have been sent and the `ran` probe then finds the effect
// in the store. False means not confirmed, which is weaker than not run.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::RanDespite(
    const REDISEXCEPTION& failure, const Uri& uri, const std::function<bool()>& ran) {
    // A time-out is no lost connection: the server may run the transaction after the read.
    const auto* lost = dynamic_cast<const zorv::redis::IoError*>(&failure);
    // Three cases end here without a probe: the failure is no I/O error, the request was certainly
    // not sent, or it was a time-out. After a time-out a probe could find nothing, and the
    // transaction could still run a moment later, so a negative reading would prove nothing.
    if (lost == nullptr || !lost->maybe_sent() || dynamic_cast<const zorv::redis::TimeoutError*>(lost) != nullptr)
        return false;
    // The probe may meet the same broken server. A Redis error from it counts as not confirmed and
    // is only logged, so the first failure is not replaced by a second one. Exceptions of other
    // kinds pass through.
    try {
        if (!ran()) return false;
    } catch (const REDISEXCEPTION& e) {
        LOG4CPLUS_DEBUG(m_logger, "Redis error:Reading back data point uri: " << uri.string() << HostText()
                                                                             << " failed. What: " << e.what());
        return false;
    }
    LOG4CPLUS_TRACE(m_logger, "The store shows that the step for data point uri: "
                                  << uri.string() << " ran, although its connection was lost." << HostText()
                                  << " What: " << failure.what());
    return true;
}

// The one place that forms the key of a slice: name "k" and id 3 give "k_3". Writers and readers
// of slices must both go through it, because a slice stored under another form of name would not
// be found.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                  REDISEXCEPTION>::ConstructKeySliceName(const std::string& key_name,
                                                                                         int key_slice_id) {
    return key_name + "_" + std::to_string(key_slice_id);
}

// Reads without a limit share the main client. With a limit, the time-outs are part of a client's
// options, so each distinct limit gets a client and a pool of its own, made at first use and kept:
// limits of 50 ms and 51 ms lead to two clients. The limit bounds single steps; the whole read is
// bounded by the policy's deadline.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::shared_ptr<REDISCLIENT>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::ReadClient(
    const ReadPolicy& read_policy) {
    if (!read_policy.time_limit) return m_redis_client;
    const int64_t limit_ms = read_policy.time_limit->count();
    std::lock_guard<std::mutex> lock(m_mutex_bounded_clients);
    // Looking up an unknown limit inserts an empty pointer, which is filled below under the same
    // lock, so two threads cannot both build a client for one limit. If building throws, the entry
    // stays empty and the next call tries again. The caller gets its own share and uses the client
    // without the lock.
    std::shared_ptr<REDISCLIENT>& client = m_bounded_clients[limit_ms];
    if (!client) {
        const VimoDbConfiguration& settings = *m_connection_settings;
        zorv::redis::ConnectionOptions options = MakeConnectionOptions(m_host, m_port, settings, limit_ms);
        options.connect_timeout = std::chrono::milliseconds(limit_ms);
        client = std::make_shared<REDISCLIENT>(
            options, MakePoolOptions(settings.db_connection_pool_size, limit_ms,
                                     settings.db_connection_pool_conn_lifetime_ms));
    }
    return client;
}

// Slice keys in rising order of their ids: name "k", first 2 and count 3 give k_2, k_3, k_4. The
// sum of first and count must fit in an int32_t.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::vector<std::string> QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                               REDISEXCEPTION>::SliceKeys(const std::string& key_name,
                                                                                          int32_t first,
                                                                                          int32_t count) {
    std::vector<std::string> keys;
    // A negative count turned into size_t would become a huge reservation and throw. Clamped to
    // zero it yields an empty list, as the loop below does not run either.
    keys.reserve(static_cast<size_t>(std::max<int32_t>(count, 0)));
    for (int32_t i = first; i < first + count; ++i) keys.push_back(ConstructKeySliceName(key_name, i));
    return keys;
}

// Reads the key's text through the general form below. An empty optional means that no attempt
// found the key; a stored empty string has a value and counts as found, so it ends the attempts.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::optional<std::string>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::ReadWithAttempts(
    std::string_view key, const Uri& uri, ReadPolicy read_policy) {
    std::optional<std::string> value;
    ReadWithAttempts(key, uri, read_policy,
                     [&](REDISCLIENT& client) { return (value = client.get(key)).has_value(); });
    return value;
}

// Repeats `attempt` until it reports a find or the attempts are used up. Only a missing value is
// tried again: a Redis failure ends the read at once with an exception. False therefore means that
// the store answered and had nothing, or that the policy allowed no attempt.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ReadWithAttempts(std::string_view key, const Uri& uri, ReadPolicy read_policy,
                     const std::function<bool(REDISCLIENT&)>& attempt) {
    const std::shared_ptr<REDISCLIENT> client = ReadClient(read_policy);
    // With 3 attempts a missing key costs three requests and two pauses. A policy of 0 attempts
    // skips the loop: nothing is sent, no deadline is checked, and the value is reported as
    // missing.
    const uint32_t attempts = read_policy.read_attempt_num.value_or(static_cast<uint32_t>(NUM_OF_READ_ATTEMPTS));
    // The logger is asked once per read; the clock is read only for the TRACE line of the time taken.
    const bool tracing = m_logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL);
    if (tracing)
        LOG4CPLUS_TRACE(m_logger, "Reading value from redis with key: " << key << " for data point:" << uri.string()
                                                                          << " thread id:" << std::this_thread::get_id());
    const auto start = tracing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    bool found = false;
    uint32_t sent = 0;
    while (sent < attempts && !found) {
        if (sent > 0) std::this_thread::sleep_for(READ_AGAIN_AFTER_TIMEOUT_MS);
        // Checked after the pause, so that time spent sleeping counts, and also before the first
        // request. If the first attempt finds nothing and the deadline passes during the pause,
        // the caller gets a storage error and not the answer "missing", although one request was
        // answered.
        if (read_policy.DeadlinePassed())
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                                   "Redis error:Read time limit reached before get key value : " + std::string(key) +
                                       " for data point: " + uri.string() + HostText());
        ++sent;
        try {
            found = attempt(*client);
        } catch (const REDISEXCEPTION& e) {
            QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                         "Redis error:Redis client error while get key value : " + std::string(key) +
                                             " for data point: " + uri.string() + HostText() + " What:" + e.what());
        }
    }
    if (tracing)
        LOG4CPLUS_TRACE(m_logger, "Finished Reading value from redis with key: "
                                  << key << " for data point:" << uri.string() << " Read took(ms):"
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()
                                  << " Num of read attempts:" << sent << " thread id:" << std::this_thread::get_id());
    return found;
}

// Looks the data point up in the configuration, not in Redis. The result keeps two questions
// apart: whether the node exists and which metadata it has. Without with_metadata the second
// lookup is saved, and empty metadata then says nothing about the node. Exceptions other than
// undefined metadata reach the caller.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
auto QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::ReadNode(
    const Uri& uri, bool with_metadata) -> NodeState {
    NodeState state;
    DataPointInfoPtr node;
    try {
        node = QevVimoUtil::RetrieveConfiguration(uri, m_logger);
    } catch (const QevVimoUndefinedMetadataException&) {
        return state;
    }
    // The lookup can report an unknown node by exception or by a null pointer. Both end as exists
    // == false with empty metadata.
    state.exists = node != nullptr;
    if (!state.exists || !with_metadata) return state;
    try {
        state.metadata = QevVimoUtil::RetrieveMetadataOf(*node, uri, m_logger);
    } catch (const QevVimoUndefinedMetadataException&) {
        // a node that names no metadata: nothing is defined
    }
    return state;
}

// For callers that must have a value: the default of a defined data point, or
// QevVimoDpUndefinedException if it has no metadata. The returned pointer is therefore not null,
// which GetDataPoint relies on when it asks the value for its type.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::shared_ptr<QevVimoDpValueBase> QevVimoAgnosticRedisDataPointProvider<
    REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::DefaultValueOfMissingRecord(const Uri& uri) {
    std::shared_ptr<QevVimoDpValueBase> value = DefaultValueIfDefined(uri);
    if (!value) throw QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
    return value;
}

// Null means that the data point is not defined. Callers for which that is a failure use
// DefaultValueOfMissingRecord instead; ReadValueAndPublish passes the null on as an answer.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::shared_ptr<QevVimoDpValueBase> QevVimoAgnosticRedisDataPointProvider<
    REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::DefaultValueIfDefined(const Uri& uri) {
    const MetadataPtr metadata = ReadNode(uri, true).metadata;
    if (!metadata) return nullptr;
    auto value = QevVimoDataPointValueUtil::CreateDefaultDataPointValue(metadata->getType());
    value->SetQuality(QevVimoDpQuality::BAD);
    return value;
}

// The provider hands itself to the new object, so it must already be owned by a shared_ptr;
// otherwise shared_from_this() throws. Notifications go through the factory's publish/subscribe
// provider, which may be another object than this one. A null value means that only the type is
// known so far.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::shared_ptr<QevVimoTypedDataBase>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::MakeDataPoint(
    const Uri& uri, QevBasicDataType type, std::shared_ptr<QevVimoDpValueBase> value, bool is_first_created) {
    return QevVimoDataPointFactory::CreateDataPoint(uri, type, value, this->shared_from_this(),
                                                    QevVimoProviderFactory::GetPubSubDataPointProvider(),
                                                    m_configuration, is_first_created);
}

// Sends nothing to the server. The type comes from the metadata, which must not be null, and the
// data point starts without a value, marked as first created.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::shared_ptr<QevVimoTypedDataBase>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::CreateDataPoint(
    const Uri& uri, MetadataPtr& metadata, DataPointInfoPtr&) {
    // A record at the key now is no value of the new data point: a write that another process's
    // object made into it once the node existed is of its type, and the first write replaces it;
    // one left behind by a writer that ended half way goes the same way.
    return MakeDataPoint(uri, metadata->getType(), nullptr, true);
}

// A missing record is not an error for a defined data point: after the policy's attempts it reads
// as the BAD default. Only without metadata does the call throw. A record that exists but cannot
// be decoded raises, and is not replaced by the default.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::shared_ptr<QevVimoDpValueBase>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::ReadValue(
    const Uri& uri, ReadPolicy read_policy) {
    const std::optional<std::string> stored = ReadWithAttempts(ConstructKeyValue(uri), uri, read_policy);
    if (!stored) return DefaultValueOfMissingRecord(uri);
    return DecodeRecord(uri, *stored);
}

// Reads the record and sends a barrier message on the barrier's channel, so that the place of the
// read among the channel's messages can be told. If the channel is served by the same server, both
// happen in one transaction; otherwise the read comes first and the message after it. The result
// carries which of the two ways was taken.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
RecordBehindBarrier
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                      REDISEXCEPTION>::ReadValueAndPublish(const Uri& uri, ReadPolicy read_policy,
                                                                           QevVimoDataPointProvider& pubsub,
                                                                           const SubscriptionBarrier& barrier) {
    const std::string_view key = ConstructKeyValue(uri);
    const bool one_step = SharesServerWith(pubsub);
    std::optional<std::string> stored;
    try {
        if (one_step) {
            // As one transaction, no other client's write can fall between the GET and the
            // PUBLISH. Replies come in the order of the commands, so the front one is the GET's.
            // Any reply that is not a string, such as the nil for a missing key, leaves `stored`
            // empty.
            std::vector<zorv::redis::Reply> replies =
                ReadClient(read_policy)->atomic(key, {{"GET", key}, {"PUBLISH", barrier.channel, barrier.message}});
            if (replies.front().type == zorv::redis::Reply::Type::String) stored = std::move(replies.front().text);
        } else {
            stored = ReadClient(read_policy)->get(key);
        }
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     "Redis error:Redis client error while get key value : " + std::string(key) +
                                         " for data point: " + uri.string() + HostText() + " What:" + e.what());
    }
    // What the store answered: a missing record is not waited for (the read policy's attempts),
    // and is reported, also for a data point that is not defined either: the barrier stands with
    // that answer as with any other.
    RecordBehindBarrier read;
    if (stored) {
        // The write id is taken from the raw bytes, as the decoded value alone is what the other
        // field holds. If decoding raises here, a one-step barrier has already been sent, while a
        // separate one has not.
        read = RecordBehindBarrier{DecodeRecord(uri, *stored), !one_step, QevVimoWriteId::OfRecord(*stored)};
    } else {
        read = RecordBehindBarrier::Missing(DefaultValueIfDefined(uri), !one_step);
    }
    // Must stay behind the read: were the barrier sent first, a write made between the two steps
    // could be in the value although its own message comes after the barrier.
    if (!one_step) pubsub.Publish(barrier.channel, barrier.message);
    return read;
}

// Does not return. DecodeRecord and DecodeRecordType depend on that: after their catch blocks they
// would otherwise go on with a record or type that was never filled in.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::RaiseUndecodableRecord(const Uri& uri,
                                                                                   const QevVimoException& failure) {
    // The decoder's raise site is kept: only the data point is added to its text.
    const std::string text = std::string(failure.what()) + " in the record of data point uri: " + uri.string();
    LOG4CPLUS_DEBUG(m_logger, text);
    throw zorv::error::details::CreateExceptionObject<QevVimoUndecodableRecordException>(
        0, failure.GetFileName().c_str(), static_cast<int>(failure.GetLineNumber()), failure.GetFunctionName().c_str(),
        text);
}

// Turns stored bytes into a value object in three steps: decode, check the type, fill a default
// value of that type. A decoder failure comes out as QevVimoUndecodableRecordException with the
// data point's uri in its text.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::shared_ptr<QevVimoDpValueBase>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::DecodeRecord(
    const Uri& uri, std::string_view stored) {
    DeserializedDpValue record;
    try {
        record = QevVimoSerializationUtil::DeserializeDp(stored.data(), stored.size());
    } catch (const QevVimoException& e) {
        RaiseUndecodableRecord(uri, e);
    }
    // Has to come before the next line, which creates a value object by type code: decoding alone
    // does not ensure that the code is one a value type exists for.
    RequireValueType(uri, record.basic_data_type);
    auto value = QevVimoDataPointValueUtil::CreateDefaultDataPointValue(record.basic_data_type);
    // The slice count only counts for a value kept in the external database. Such a record with 4
    // slices passes 4 on; for any other location 0 is passed, whatever the field holds.
    const int32_t slices = record.data_location == QevVimoDataLocation::EXTERNALDB ? record.num_of_slices : 0;
    QevVimoDataPointValueUtil::WriteDataPointValue(value, record, slices, false);
    return value;
}

// Makes the object for an existing data point. With a record, only its type is decoded and the
// object is created without a value. Without one, the type comes from the metadata and the BAD
// default goes along as the value; an undefined data point throws.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::shared_ptr<QevVimoTypedDataBase>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::GetDataPoint(
    const Uri& uri, ReadPolicy read_policy) {
    const std::optional<std::string> stored = ReadWithAttempts(ConstructKeyValue(uri), uri, read_policy);
    if (!stored) {
        auto value = DefaultValueOfMissingRecord(uri);
        return MakeDataPoint(uri, value->GetType(), value, false);
    }
    const QevBasicDataType type = DecodeRecordType(uri, *stored);
    LOG4CPLUS_TRACE(m_logger, "Qev basic data type id is: " << static_cast<int>(type)
                                                            << " for data point uri: " << uri.string());
    return MakeDataPoint(uri, type, nullptr, false);
}

// Decodes just the header, which is enough to choose the object's type and saves decoding a value
// that may be large. Damage behind the header is therefore not looked for here; it shows when
// DecodeRecord reads the whole record.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
QevBasicDataType QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                                       REDISEXCEPTION>::DecodeRecordType(const Uri& uri,
                                                                                         std::string_view stored) {
    QevBasicDataType type{};
    try {
        type = QevVimoSerializationUtil::DeserializeDpHeader(stored.data(), stored.size()).basic_data_type;
    } catch (const QevVimoException& e) {
        RaiseUndecodableRecord(uri, e);
    }
    RequireValueType(uri, type);
    return type;
}

template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::RequireValueType(const Uri& uri, QevBasicDataType type) {
    // The header, or a record whose value is kept elsewhere, decodes whatever its type code: one
    // that no value type has fails as the decoding of a value block of it does.
    if (IsKnownType(type)) return;
    // The exception is created as an object and handed over instead of thrown, so an unknown type
    // code ends in the same exception type, with the same uri text, as a failure inside the
    // decoder.
    RaiseUndecodableRecord(uri, QEV_CREATE_EXCEPTION(QevVimoException, QevVimoUndecodableRecordException::getMessage() +
                                                                           UnsupportedTypeText(type)));
}

// Either a record or metadata is enough. A record answers at once without the configuration
// lookup. A data point that is defined but was never written uses up all read attempts and their
// pauses before the metadata is asked, so a policy with one attempt suits callers that expect
// this.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::DataPointExists(const Uri& uri, ReadPolicy read_policy) {
    const std::string_view key = ConstructKeyValue(uri);
    if (ReadWithAttempts(key, uri, read_policy, [&](REDISCLIENT& client) { return client.exists(key) > 0; }))
        return true;
    // A node without metadata counts as not existing here, although ReadNode reports its node as
    // present.
    return ReadNode(uri, true).metadata != nullptr;
}

// Short form for ordinary updates: quality OK and RecordWrite::kUpdate.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::unique_ptr<ByteBuffer>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::WriteValue(
    const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value, size_t value_size, int64_t timestamp,
    QevVimoDataLocation data_location, const std::string& trace, const ExpirePolicy& expire_policy) {
    return WriteValue(uri, qev_basic_data_type, value, value_size, timestamp, QevVimoDpQuality::OK, data_location,
                      trace, expire_policy, RecordWrite::kUpdate);
}

// Encodes the record, stores it without announcing it, and returns the encoded block so the caller
// can use the same bytes again. If the store fails, the exception leaves and no block is returned.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::unique_ptr<ByteBuffer>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::WriteValue(
    const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value, size_t value_size, int64_t timestamp,
    QevVimoDpQuality quality, QevVimoDataLocation data_location, const std::string& trace,
    const ExpirePolicy& expire_policy, RecordWrite kind) {
    // No delete before the write: the new record replaces the old one (and its time to live) in
    // one step, so a failed write keeps the old value and readers never see a gap.
    std::unique_ptr<ByteBuffer> buffer = QevVimoSerializationUtil::SerializeDp(
        qev_basic_data_type, value, value_size, timestamp, quality, data_location, trace);
    // An empty text stands for "no time to live"; it is not the same as "0". With expire_new set
    // and 5000 ms the text is "5000".
    const std::string ttl = expire_policy.expire_new ? std::to_string(expire_policy.expire_new_time_ms) : std::string();
    StoreRecord(uri, qev_basic_data_type, RecordBytes(*buffer), ttl, {}, kind);
    return buffer;
}

// Decides whether a record and its message can go out in one transaction. The cast matches only a
// provider of the same client type, so a cluster provider and a single-server one do not share.
// Host names are compared as text: two names for one machine count as different servers, and the
// write then takes the two-step way of the base class.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::SharesServerWith(const QevVimoDataPointProvider& other)
    const {
    if (&other == this) return true;
    const auto* redis = dynamic_cast<const QevVimoAgnosticRedisDataPointProvider*>(&other);
    return redis != nullptr && redis->m_host == m_host && redis->m_port == m_port;
}

// Stores a value and announces it in a single step on the server, so subscribers do not hear of a
// record that was not stored, nor miss one that was. That only works if `pubsub` uses this server;
// otherwise the base class's version does the work with the same arguments.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    WriteValueAndPublish(const Uri& uri, QevBasicDataType qev_basic_data_type, const void* value, size_t value_size,
                         int64_t timestamp, QevVimoDpQuality quality, QevVimoDataLocation data_location,
                         const std::string& trace, const ExpirePolicy& expire_policy, QevVimoDataPointProvider& pubsub,
                         const std::string& channel, const std::function<std::string_view(ByteBuffer&)>& announcement,
                         const Announcements& followers, RecordWrite kind) {
    if (!SharesServerWith(pubsub)) {
        QevVimoDataPointProviderImplBase::WriteValueAndPublish(uri, qev_basic_data_type, value, value_size, timestamp,
                                                               quality, data_location, trace, expire_policy, pubsub,
                                                               channel, announcement, followers, kind);
        return;
    }
    // A small record (every scalar, with or without a trace) is encoded on the stack.
    const size_t block_size = QevVimoSerializationUtil::DpBlockSize(value_size, trace);
    char local[kStackRecordBlock];
    // The size is known before encoding, so the block fits exactly. A block of 256 bytes still
    // goes on the stack, one of 257 on the heap. Either memory lives until the end of the method,
    // which the views taken below need, as they reach into it during StoreRecord.
    const std::unique_ptr<char[]> heap(block_size > sizeof local ? new char[block_size] : nullptr);
    ByteBuffer buffer(heap ? heap.get() : local, block_size, ByteBuffer::NATIVE_ORDER);
    QevVimoSerializationUtil::SerializeDpInto(buffer, qev_basic_data_type, value, value_size, timestamp, quality,
                                              data_location, trace);
    // The record's bytes are taken before the announcement rewrites the block's first byte.
    const std::string_view record = RecordBytes(buffer);
    // The callback turns the encoded block into the message, so the value is not encoded a second
    // time. The message may point into the same block; neither the block nor the buffer may be
    // reused before StoreRecord has returned.
    const std::string_view message = announcement(buffer);
    const std::string ttl = expire_policy.expire_new ? std::to_string(expire_policy.expire_new_time_ms) : std::string();
    // The data point's own channel comes first and the followers after it in their given order.
    // All of them go into the one StoreRecord call together with the record.
    Publications publications{{channel, message}};  // held in place unless there are followers
    for (const auto& [follower_channel, follower] : followers) publications.emplace_back(follower_channel, follower);
    StoreRecord(uri, qev_basic_data_type, record, ttl, publications, kind);
}

// Stores a record that holds the place of the value instead of the value. The number of slices
// goes into it because DecodeRecord takes it from there for an external value.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    WriteValueDataLocationKey(const Uri& uri, const std::string& data_location_key, int64_t timestamp,
                              QevVimoDpQuality quality, QevBasicDataType data_type, QevVimoDataLocation data_location,
                              const std::string& trace, int32_t num_of_slices, RecordWrite kind) {
    std::unique_ptr<ByteBuffer> buffer =
        QevVimoSerializationUtil::SerializeDpExternal(data_type, data_location_key.data(), data_location_key.size(),
                                                      timestamp, quality, data_location, trace, num_of_slices);
    // The two empty arguments mean no time to live and no publications: this form stores silently.
    StoreRecord(uri, data_type, RecordBytes(*buffer), {}, {}, kind);
}

// As the form above, with one message sent in the same step as the record. The message comes ready
// from the caller and is not derived from the encoded block, as it is in WriteValueAndPublish.
// With a `pubsub` on another server the base class takes over.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    WriteValueDataLocationKeyAndPublish(const Uri& uri, const std::string& data_location_key, int64_t timestamp,
                                        QevVimoDpQuality quality, QevBasicDataType data_type,
                                        QevVimoDataLocation data_location, const std::string& trace,
                                        int32_t num_of_slices, QevVimoDataPointProvider& pubsub,
                                        const std::string& channel, std::string_view message, RecordWrite kind) {
    if (!SharesServerWith(pubsub)) {
        QevVimoDataPointProviderImplBase::WriteValueDataLocationKeyAndPublish(
            uri, data_location_key, timestamp, quality, data_type, data_location, trace, num_of_slices, pubsub, channel,
            message, kind);
        return;
    }
    std::unique_ptr<ByteBuffer> buffer =
        QevVimoSerializationUtil::SerializeDpExternal(data_type, data_location_key.data(), data_location_key.size(),
                                                      timestamp, quality, data_location, trace, num_of_slices);
    StoreRecord(uri, data_type, RecordBytes(*buffer), {}, {{channel, message}}, kind);
}

// Requests the fixed channels, starts the subscription thread and waits a limited time for the
// server's confirmation. The provider must be owned by a shared_ptr by now, otherwise the first
// line throws. Running out of time is only logged; the thread keeps running and start-up goes on.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::StartSubscription() {
    // The thread's callbacks rely on shared ownership; the message callback locks this copy of
    // the weak reference (weak_from_this() would copy it for every message).
    const auto self = this->shared_from_this();
    // The subscription thread reads m_self without a lock. Setting it once, before Start(), means
    // no write can meet those reads, even if this method is called again.
    std::call_once(m_self_once, [&] { m_self = self; });
    // Requested before the thread starts, so the wait at the end covers these channels and the
    // barrier channel too.
    for (auto type : {QevVimoSubscriptionChannel::DELETED_DPS, QevVimoSubscriptionChannel::CREATED_DPS,
                      QevVimoSubscriptionChannel::METADATA_UPDATE})
        m_redis_subscriber_consumer->Subscribe(QevVimoSubscriptionChannel::GetChannelName(type));
    m_redis_subscriber_consumer->Subscribe(BarrierChannel());
    SubscriptionThreadStarted();
    m_redis_subscriber_consumer->Start();
    // Announcements made after this returns (this process's own creations included) reach the
    // subscription; a server that does not answer in time only delays it.
    if (!m_redis_subscriber_consumer->WaitUntilSubscribed(kStartSubscriptionWait))
        LOG4CPLUS_WARN(m_logger, "Subscription to the data point channels not confirmed within "
                                     << kStartSubscriptionWait.count() << " ms" << HostText()
                                     << "; announcements made until it is may be missed.");
}

// Does nothing: the subscription thread keeps running until the destructor resets the consumer.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::StopSubscription() {}

// Goes through the subscriber client's pool, so publishing does not compete with record commands
// for connections. The number of receivers that Redis returns is ignored: a message nobody listens
// to is not a failure.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::Publish(
    const std::string& channel, std::string_view message) {
    try {
        m_redis_client_subscriber->publish(channel, message);
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     "Redis error:Redis client error while publishing to channel: " + channel +
                                         HostText() + " What: " + e.what());
    }
}

// Sends several messages in one call to the client. An empty list returns before anything is sent.
// The pairs only refer to the strings in `messages`, which the caller keeps alive until this
// returns.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::PublishAll(
    const Announcements& messages) {
    if (messages.empty()) return;
    std::vector<std::pair<std::string_view, std::string_view>> publications;
    publications.reserve(messages.size());
    std::string channels;
    for (const auto& [channel, message] : messages) {
        publications.emplace_back(channel, message);
        // Collected for the error text alone, as a failure of the joint call does not say which
        // channel it concerns: channels a and b appear as "a, b".
        channels += (channels.empty() ? "" : ", ") + channel;
    }
    try {
        m_redis_client_subscriber->publish_all(publications);
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     "Redis error:Redis client error while publishing to channel: " + channels +
                                         HostText() + " What: " + e.what());
    }
}

// Only files the request, so it returns without waiting for the server. True means requested, not
// active: messages published before the confirmation may not arrive. The generation comes back
// through the subscribed callback.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::SubscribeChannel(const std::string& channel,
                                                                             uint64_t generation) {
    LOG4CPLUS_TRACE(m_logger, "Requesting a subscription for channel: " << channel);
    m_redis_subscriber_consumer->Subscribe(channel, generation);
    return true;  // live once the subscription thread has it confirmed (ChannelLive)
}

// The counterpart of SubscribeChannel, likewise handed to the consumer. Messages already received
// for the channel may still be delivered after this returns.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ReleaseChannel(const std::string& channel) {
    LOG4CPLUS_TRACE(m_logger, "Releasing channel: " << channel);
    m_redis_subscriber_consumer->Unsubscribe(channel);
}

// The template's members are defined in a .cpp file, so other files can link only against the
// types instantiated here. An instantiation covers just the members whose definitions are visible
// at this point; a further client type needs its own line here and wherever other members are
// defined.
template class QevVimoAgnosticRedisDataPointProvider<zorv::redis::Redis, zorv::redis::Subscriber, std::string_view,
                                                     zorv::redis::Error>;
// The cluster form uses the same subscriber, view and error types, but it is a class of its own,
// unrelated to the one above; the cast in SharesServerWith depends on that.
template class QevVimoAgnosticRedisDataPointProvider<zorv::redis::RedisCluster, zorv::redis::Subscriber,
                                                     std::string_view, zorv::redis::Error>;

}  // namespace zorv::vimo::impl
