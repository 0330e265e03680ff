#include "data_point_large_transfer.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "meta/MdVimoArray.h"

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

private:
    std::shared_ptr<VectorDataPoint> m_data_point;
    std::shared_ptr<VectorDataPoint> m_warm;
    const size_t* m_limit;
    const size_t* m_warm_limit;
};

// The slices our external placement writes (kSliceSize bytes each), SET (sent from the value's own
// bytes) and GET one after another;
// a read receives them into one value of its final size, allocated afresh, as a reader that keeps
// the value does (and as ours does).
class RawExternalTransfer : public LargeTransfer {
public:
    RawExternalTransfer(const Services& services, const Names& names)
        : m_redis(services.redis_ext), m_key(names.raw_slices) {}
    void Prepare(const std::vector<double>& value) override { Write(value); }
    void Write(const std::vector<double>& value) override {
        const std::string_view bytes = BytesOf(value);
        for (size_t i = 0, position = 0; position < bytes.size(); ++i, position += kSliceSize)
            m_redis.SetFromBytes(SliceKey(i), bytes.substr(position, kSliceSize));
    }
    size_t Read() override {
        std::vector<double> value(kLargeSize / sizeof(double));
        char* target = reinterpret_cast<char*>(value.data());
        size_t received = 0;
        for (size_t i = 0; i < kLargeSize / kSliceSize; ++i) {
            auto reply = m_redis.Command({"GET", SliceKey(i)});
            if (reply->type != REDIS_REPLY_STRING || received + reply->len > kLargeSize)
                throw std::runtime_error("raw slice missing or too long: " + SliceKey(i));
            std::memcpy(target + received, reply->str, reply->len);
            received += reply->len;
        }
        benchmark::DoNotOptimize(value.data());
        return received;
    }
    void Warm() override {
        m_redis.Run({"SET", m_key + "_warm", BytesOf(SmallValue())});
        m_redis.Run({"GET", m_key + "_warm"});
    }

private:
    std::string SliceKey(size_t i) const { return m_key + "_" + std::to_string(i); }

    RawRedis m_redis;
    const std::string m_key;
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
                                                   const Names& names) {
    switch (route) {
        case LargeRoute::OursExternal:
            return std::make_unique<OursTransfer>(world, names.external_vector, names.external_warm, nullptr, nullptr);
        case LargeRoute::RawExternal:
            return std::make_unique<RawExternalTransfer>(services, names);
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
    world.Create<std::vector<double>>(names.external_warm, metadata, BenchWorld::EXTERNAL_ALIAS);
    world.Create<std::vector<double>>(names.object_vector, metadata, "");
    world.Create<std::vector<double>>(names.object_warm, metadata, "");
}

}  // namespace zorv::vimo::bench
