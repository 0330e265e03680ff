#pragma once
// What the data point benchmark shares with the second processes it starts: the service addresses
// from the environment, the providers registered the way start-up registers them, data points made
// the way the facade makes them, the names every process derives from one prefix, and a raw hiredis
// connection and object-store client for the paths beneath ours.
//
// Threading: everything here is used from one thread per process, except the providers, which the
// library's own threads use as well.

#include <hiredis/hiredis.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_environment.h"
#include "provider/qevVimoRedisDataPointProvider.h"
#include "provider/qevVimoRemoteFileProvider.h"
#include "qevVimoDataPoint.h"
#include "storage/QevS3Storage.h"

namespace zorv::vimo::bench {

using Uri = zorv::kesh::Uri;

// The test services (scripts/services.sh env).
struct Services {
    Address redis;
    Address redis_ext;
    std::string s3_endpoint;
    std::string s3_bucket;
    std::string s3_access_key;
    std::string s3_secret_key;

    // Empty, after a message on stderr naming the variable, when one is missing.
    static std::optional<Services> FromEnvironment();
};

// Size of the large values and of their slices in the external database; the external writes are
// measured with kHugeSize values too.
constexpr size_t kLargeSize = 16u << 20;
constexpr size_t kHugeSize = 64u << 20;
constexpr size_t kSliceSize = 1u << 20;
// The grace time of replaced slices in the external database, ours and raw: 0, removed as soon as
// the new record is stored, so the server's memory stays flat. (With the seeded configuration's
// 1 s the server holds a second of writes and both sides mostly wait on its fresh memory.)
constexpr size_t kOldSlicesExpireMs = 0;
// The object-store limit the large writes pass as their override: the value goes to the store.
constexpr size_t kObjectStoreLimit = 1u << 20;

// Names of the data points, keys and objects of one run; every process of the run derives the same
// ones from the prefix the first process chose.
struct Names {
    explicit Names(std::string prefix);
    std::string prefix;   // "/bench<pid>"
    Uri inline_double;    // inline double, written and read
    Uri latency_double;   // the double the latency listener watches
    Uri external_vector;  // vector<double> under the external alias
    Uri external_huge;    // the same, for the kHugeSize writes
    Uri object_vector;    // vector<double> written with the object-store override
    Uri external_warm;    // small twins of the two above, to warm connections up
    Uri object_warm;
    std::string raw_record;  // key of the raw record writes
    std::string raw_channel;
    std::string raw_slices;  // key of the raw record; its slices: raw_slices + "_" + n + "_" + i
    std::string raw_folder;  // folder of the raw objects
    // The doubles of the listener-throughput case.
    Uri ThroughputDouble(size_t i) const { return Uri("qev.vimo://" + prefix + "/throughput_" + std::to_string(i)); }
    // The doubles of the subscription case.
    Uri SubscribeDouble(size_t i) const { return Uri("qev.vimo://" + prefix + "/subscribe_" + std::to_string(i)); }
};

// A benchmark program's main: warnings and errors of the library go to stderr (stdout carries the
// second processes' answers), configured as a user who wants to see warnings does (the loggers'
// level, not only the appender's, so lines below it are not even formatted); the services are
// read from the environment and `run` is called with them. What it raises is printed as
// "<program>: <what>"; 1 then, or when a service variable is missing.
int BenchMain(const char* program, const std::function<int(const Services&)>& run);

// Providers registered as start-up registers them: the regular Redis (also the publish/subscribe
// provider, its subscription started), the external Redis under EXTERNAL_ALIAS, the object store
// under the remote-file alias. The configuration store is the one QEV_CONFIG_DIR names (see
// TemporaryConfigStore).
class BenchWorld {
public:
    static constexpr const char* EXTERNAL_ALIAS = "ext";

    explicit BenchWorld(const Services& services);
    ~BenchWorld();
    BenchWorld(const BenchWorld&) = delete;
    BenchWorld& operator=(const BenchWorld&) = delete;

    // Saves the metadata and the data point's node, creates the data point through the regular
    // provider and writes the metadata's default value, as the facade's create does.
    template <class T>
    std::shared_ptr<QevVimoDataPoint<T>> Create(const Uri& uri,
                                                const std::shared_ptr<zorv::config::classes::meta::MdVimo<T>>& metadata,
                                                const std::string& server_alias);
    // Another object of an existing data point, as the facade's get makes it.
    template <class T>
    std::shared_ptr<QevVimoDataPoint<T>> Get(const Uri& uri);
    // The same from another provider of the regular Redis (NewRegularProvider).
    template <class T>
    static std::shared_ptr<QevVimoDataPoint<T>> Get(impl::QevVimoRedisDataPointProvider& provider, const Uri& uri);

private:
    void SaveDefinition(const Uri& uri, zorv::config::QevDataPointMetadataBase& metadata,
                        const std::string& server_alias);
    std::shared_ptr<QevVimoTypedDataBase> CreateUntyped(
        const Uri& uri, std::shared_ptr<zorv::config::QevDataPointMetadataBase> metadata);

    std::shared_ptr<impl::QevVimoRedisDataPointProvider> m_regular;
};

// A new provider of the regular Redis, not registered, its subscription not started. BenchWorld
// registers one; the data points of another one write on connections nothing else in the process
// uses.
std::shared_ptr<impl::QevVimoRedisDataPointProvider> NewRegularProvider(const Services& services);

// One raw hiredis connection. Every reply is checked: a failed command would flatter the raw side.
// Counts its round trips: each Command, Pipeline and GetManyInto is one.
class RawRedis {
public:
    explicit RawRedis(const Address& address);
    ~RawRedis();
    RawRedis(const RawRedis&) = delete;
    RawRedis& operator=(const RawRedis&) = delete;

    using Reply = std::unique_ptr<redisReply, void (*)(void*)>;
    Reply Command(const std::vector<std::string_view>& args);
    void Run(const std::vector<std::string_view>& args) { Command(args); }
    // The commands written together, then every reply read: one round trip. Arguments of 64 KiB
    // or more are sent from the caller's bytes (one gathered write, no copy).
    void Pipeline(const std::vector<std::vector<std::string_view>>& commands);
    // GET of every key written together (one round trip), each value received from the socket
    // straight into `destination` after the one before, as a competent client reads multi-MiB
    // slices; the values' total length (at most `capacity` bytes, else it raises).
    size_t GetManyInto(const std::vector<std::string>& keys, char* destination, size_t capacity);
    uint64_t RoundTrips() const { return m_round_trips; }

private:
    void Send(const std::vector<std::vector<std::string_view>>& commands);
    size_t Receive(char* into, size_t size);

    redisContext* m_context;
    std::string m_out;  // the encoded commands, reused
    std::vector<std::vector<std::string_view>> m_gets;  // GetManyInto's commands, reused
    uint64_t m_round_trips = 0;
};

// The minor page faults of a Redis server on this machine (its process id from INFO server, its
// counter from /proc), so a benchmark can tell whether the server was touching fresh memory.
class ServerFaults {
public:
    explicit ServerFaults(const Address& address);
    // Nothing when the server's process cannot be read (another machine, another user).
    std::optional<uint64_t> Count() const;

private:
    std::string m_stat;  // /proc/<pid>/stat
};

// Our own object-store client, the layer directly beneath the remote-file provider.
std::unique_ptr<zorv::storage::QevS3Storage> RawObjectStore(const Services& services);

// The inline double record of `value` and the VALUE message announcing it, byte for byte as the
// write path stores and publishes them. A raw writer encodes each new value and time stamp with
// Encode, into the same two strings, as a client writing changing values must.
struct EncodedDouble {
    explicit EncodedDouble(double value, int64_t timestamp) { Encode(value, timestamp); }
    void Encode(double value, int64_t timestamp);
    std::string record;
    std::string message;
};

// A large vector<double> of kLargeSize bytes; `seed` varies its content.
std::vector<double> LargeValue(double seed);

// --- template definitions ------------------------------------------------------------------------

template <class T>
std::shared_ptr<QevVimoDataPoint<T>> BenchWorld::Create(
    const Uri& uri, const std::shared_ptr<zorv::config::classes::meta::MdVimo<T>>& metadata,
    const std::string& server_alias) {
    SaveDefinition(uri, *metadata, server_alias);
    auto data_point = std::dynamic_pointer_cast<QevVimoDataPoint<T>>(CreateUntyped(uri, metadata));
    if (!data_point) throw std::runtime_error("not a data point of the metadata's type: " + uri.string());
    data_point->WriteValue(metadata->get_default_value(), QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr,
                           nullptr);
    return data_point;
}

template <class T>
std::shared_ptr<QevVimoDataPoint<T>> BenchWorld::Get(const Uri& uri) {
    return Get<T>(*m_regular, uri);
}

template <class T>
std::shared_ptr<QevVimoDataPoint<T>> BenchWorld::Get(impl::QevVimoRedisDataPointProvider& provider, const Uri& uri) {
    auto data_point = std::dynamic_pointer_cast<QevVimoDataPoint<T>>(provider.GetDataPoint(uri, ReadPolicy{}));
    if (!data_point) throw std::runtime_error("not a data point of the expected type: " + uri.string());
    return data_point;
}

}  // namespace zorv::vimo::bench
