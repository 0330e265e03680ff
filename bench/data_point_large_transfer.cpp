#include "data_point_large_transfer.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "meta/MdVimoArray.h"
#include "redis/CommandClient.h"

namespace zorv::vimo::bench {

namespace {

using VectorDataPoint = QevVimoDataPoint<std::vector<double>>;

std::string_view BytesOf(const std::vector<double>& value) {
    return {reinterpret_cast<const char*>(value.data()), value.size() * sizeof(double)};
}

const std::vector<double>& SmallValue() {
    static const std::vector<double> value(128, 0.25);
    return value;
}

// Our data point; `limit` is the object-store limit the writes pass (nullptr: the configured one).
class OursTransfer : public LargeTransfer {
public:
    OursTransfer(BenchWorld& world, const Uri& uri, const Uri& warm_uri, const size_t* limit, const size_t* warm_limit)
        : m_data_point(world.Get<std::vector<double>>(uri)),
          m_warm(world.Get<std::vector<double>>(warm_uri)),
          m_limit(limit),
          m_warm_limit(warm_limit) {}
    void Prepare(const std::vector<double>& value) override { Write(value); }
    void Write(const std::vector<double>& value) override {
        m_data_point->WriteValue(value, QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr, m_limit);
    }
    size_t Read() override { return m_data_point->ReadValue(false)->GetValue().size() * sizeof(double); }
    void Warm() override {
        m_warm->WriteValue(SmallValue(), QevVimoUtil::Now(), QevVimoDpQuality::OK, false, nullptr, m_warm_limit);
        if (m_warm->ReadValue(false)->GetValue() != SmallValue()) throw std::runtime_error("warm-up value differs");
    }
    // Those of the calling thread: our transfers run on it (no slice thread pool is installed).
    uint64_t RoundTrips() const override { return zorv::redis::round_trips_on_this_thread(); }

private:
    std::shared_ptr<VectorDataPoint> m_data_point;
    std::shared_ptr<VectorDataPoint> m_warm;
    const size_t* m_limit;
    const size_t* m_warm_limit;
};

// The job our external placement does, done by a competent client: each write stores the value
// under fresh slice keys (kSliceSize bytes each, every SET in one round trip, sent from the value's
// own bytes), stores the record naming them and the value's size and announces it (one round trip
// to the regular server), then lets the previous value's slices expire after the same grace time
// ours gives them (one round trip), so the external server's memory does not grow. A read GETs the
// prepared value's record (one round trip), then sends the GETs of all its slices together and
// receives them straight from the socket into one value of its final size, allocated afresh, as a
// reader that keeps the value does (and as ours does): one round trip.
class RawExternalTransfer : public LargeTransfer {
public:
    RawExternalTransfer(const Services& services, std::string key)
        : m_redis(services.redis_ext), m_regular(services.redis), m_key(std::move(key)) {}
    ~RawExternalTransfer() override {
        try {
            ExpireSlices(m_written, std::chrono::milliseconds(0));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "raw slices %s left behind: %s\n", m_written.c_str(), e.what());
        }
    }
    void Prepare(const std::vector<double>& value) override {
        m_redis.Pipeline(SliceSets(ReadSource(), BytesOf(value)));
        m_regular.Run({"SET", ReadRecord(), Record(ReadSource(), value.size() * sizeof(double))});
    }
    void Write(const std::vector<double>& value) override {
        const std::string previous = m_written;
        m_written = m_key + "_" + std::to_string(++m_writes);
        m_redis.Pipeline(SliceSets(m_written, BytesOf(value)));
        const std::string record = Record(m_written, value.size() * sizeof(double));
        m_regular.Pipeline({{"SET", m_key, record}, {"PUBLISH", m_key, record}});
        ExpireSlices(previous, std::chrono::milliseconds(kOldSlicesExpireMs));
        m_written_slices = SliceCount(value.size() * sizeof(double));
    }
    size_t Read() override {
        const auto record = m_regular.Command({"GET", ReadRecord()});
        const std::string_view text(record->str, record->len);
        const size_t space = text.rfind(' ');
        if (record->type != REDIS_REPLY_STRING || space == std::string_view::npos)
            throw std::runtime_error("raw read: no record under " + ReadRecord());
        const std::string value_key(text.substr(0, space));
        const size_t bytes = std::stoul(std::string(text.substr(space + 1)));
        std::vector<double> value(bytes / sizeof(double));
        m_keys.clear();
        for (size_t i = 0; i < SliceCount(bytes); ++i) m_keys.push_back(SliceKey(value_key, i));
        const size_t received = m_redis.GetManyInto(m_keys, reinterpret_cast<char*>(value.data()), bytes);
        benchmark::DoNotOptimize(value.data());
        return received;
    }
    void Warm() override {
        m_redis.Run({"SET", m_key + "_warm", BytesOf(SmallValue())});
        m_redis.Run({"GET", m_key + "_warm"});
        m_redis.Run({"DEL", m_key + "_warm"});
        m_regular.Run({"GET", m_key});
    }
    uint64_t RoundTrips() const override { return m_redis.RoundTrips() + m_regular.RoundTrips(); }

private:
    static size_t SliceCount(size_t bytes) { return std::max<size_t>(1, (bytes + kSliceSize - 1) / kSliceSize); }
    static std::string SliceKey(const std::string& value_key, size_t i) { return value_key + "_" + std::to_string(i); }
    std::string ReadSource() const { return m_key + "_read"; }  // on the external server
    std::string ReadRecord() const { return m_key + "_read_record"; }  // on the regular server
    // The record names the value's slices and its size in bytes: "<value key> <size>".
    static std::string Record(const std::string& value_key, size_t bytes) {
        return value_key + " " + std::to_string(bytes);
    }

    std::vector<std::vector<std::string_view>> SliceSets(const std::string& value_key, std::string_view bytes) {
        m_keys.clear();
        for (size_t i = 0; i < SliceCount(bytes.size()); ++i) m_keys.push_back(SliceKey(value_key, i));
        std::vector<std::vector<std::string_view>> commands;
        for (size_t i = 0; i < m_keys.size(); ++i)
            commands.push_back({"SET", m_keys[i], bytes.substr(i * kSliceSize, kSliceSize)});
        return commands;
    }
    // PEXPIRE of every slice of `value_key` (0 ms: removed at once), in one round trip.
    void ExpireSlices(const std::string& value_key, std::chrono::milliseconds time_to_live) {
        if (value_key.empty()) return;
        const std::string ttl = std::to_string(time_to_live.count());
        m_keys.clear();
        for (size_t i = 0; i < m_written_slices; ++i) m_keys.push_back(SliceKey(value_key, i));
        std::vector<std::vector<std::string_view>> commands;
        for (const auto& key : m_keys) commands.push_back({"PEXPIRE", key, ttl});
        m_redis.Pipeline(commands);
    }

    RawRedis m_redis;
    RawRedis m_regular;
    const std::string m_key;      // the record; its values' slices are m_key + "_" + n + "_" + i
    std::string m_written;        // the value written last, "" before the first write
    size_t m_written_slices = 0;  // its slice count
    size_t m_writes = 0;
    std::vector<std::string> m_keys;  // slice keys of the commands being built
};

// One object per value in the object store, through the client our remote-file provider uses.
class RawObjectStoreTransfer : public LargeTransfer {
public:
    RawObjectStoreTransfer(const Services& services, const Names& names)
        : m_store(RawObjectStore(services)), m_folder(names.raw_folder) {}
    void Prepare(const std::vector<double>& value) override {
        const std::string_view bytes = BytesOf(value);
        m_store->WriteObject(m_folder, "read_source", bytes.data(), bytes.size());
    }
    void Write(const std::vector<double>& value) override {
        const std::string_view bytes = BytesOf(value);
        m_store->WriteObject(m_folder, NewKey(), bytes.data(), bytes.size());
    }
    size_t Read() override { return m_store->ReadObject(m_folder, "read_source").size(); }
    void Warm() override {
        const std::string key = NewKey();
        const std::string_view bytes = BytesOf(SmallValue());
        m_store->WriteObject(m_folder, key, bytes.data(), bytes.size());
        if (m_store->ReadObject(m_folder, key) != bytes) throw std::runtime_error("warm-up object differs");
    }
    uint64_t RoundTrips() const override { return 0; }

private:
    // Unique across the processes of a run.
    std::string NewKey() { return std::to_string(::getpid()) + "_" + std::to_string(m_written++); }

    std::unique_ptr<zorv::storage::QevS3Storage> m_store;
    const std::string m_folder;
    size_t m_written = 0;
};

const size_t kLargeObjectStoreLimit = kObjectStoreLimit;
const size_t kWarmObjectStoreLimit = 1;  // the small warm-up value goes to the object store too

}  // namespace

std::string RouteName(LargeRoute route) {
    switch (route) {
        case LargeRoute::OursExternal:
            return "ours_external";
        case LargeRoute::RawExternal:
            return "raw_external";
        case LargeRoute::OursObjectStore:
            return "ours_object_store";
        case LargeRoute::RawObjectStore:
            return "raw_object_store";
    }
    return "unknown";
}

bool ParseRoute(const std::string& name, LargeRoute& route) {
    for (LargeRoute candidate : {LargeRoute::OursExternal, LargeRoute::RawExternal,
                                 LargeRoute::OursObjectStore, LargeRoute::RawObjectStore}) {
        if (RouteName(candidate) == name) {
            route = candidate;
            return true;
        }
    }
    return false;
}

std::unique_ptr<LargeTransfer> LargeTransfer::Make(LargeRoute route, BenchWorld& world, const Services& services,
                                                   const Names& names, bool huge) {
    if (huge && route != LargeRoute::OursExternal && route != LargeRoute::RawExternal)
        throw std::invalid_argument("huge values are written to the external database only");
    switch (route) {
        case LargeRoute::OursExternal:
            return std::make_unique<OursTransfer>(world, huge ? names.external_huge : names.external_vector,
                                                  names.external_warm, nullptr, nullptr);
        case LargeRoute::RawExternal:
            return std::make_unique<RawExternalTransfer>(services, huge ? names.raw_slices + "_huge" : names.raw_slices);
        case LargeRoute::OursObjectStore:
            return std::make_unique<OursTransfer>(world, names.object_vector, names.object_warm,
                                                  &kLargeObjectStoreLimit, &kWarmObjectStoreLimit);
        case LargeRoute::RawObjectStore:
            return std::make_unique<RawObjectStoreTransfer>(services, names);
    }
    throw std::invalid_argument("unknown route");
}

void CreateLargeDataPoints(BenchWorld& world, const Names& names) {
    auto metadata = std::make_shared<zorv::config::classes::meta::MdVimoArray<double>>();
    metadata->setInstanceName("BenchVectorDouble");
    world.Create<std::vector<double>>(names.external_vector, metadata, BenchWorld::EXTERNAL_ALIAS);
    world.Create<std::vector<double>>(names.external_huge, metadata, BenchWorld::EXTERNAL_ALIAS);
    world.Create<std::vector<double>>(names.external_warm, metadata, BenchWorld::EXTERNAL_ALIAS);
    world.Create<std::vector<double>>(names.object_vector, metadata, "");
    world.Create<std::vector<double>>(names.object_warm, metadata, "");
}

}  // namespace zorv::vimo::bench
