#pragma once
// What the benchmark programs take from their environment: the test services' addresses
// (scripts/services.sh env), and a configuration store seeded for the test Redis.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "QevVimoConfigClass.h"
#include "config/QevConfigClient.h"
#include "config/Serialization.h"

namespace zorv::vimo::bench {

struct Address {
    std::string host;
    uint16_t port = 0;
};

// The variable's value; empty, after a message on stderr naming it, when it is unset or empty.
inline std::optional<std::string> EnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
        std::fprintf(stderr,
                     "%s is not set: start the services (scripts/services.sh start) and export their addresses "
                     "(eval \"$(scripts/services.sh env)\")\n",
                     name);
        return std::nullopt;
    }
    return std::string(value);
}

// "host:port" from the variable; empty, after a message on stderr, when it is missing or malformed.
inline std::optional<Address> AddressFromEnvironment(const char* name) {
    auto text = EnvironmentVariable(name);
    if (!text) return std::nullopt;
    const auto colon = text->rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "%s is not host:port: %s\n", name, text->c_str());
        return std::nullopt;
    }
    return Address{text->substr(0, colon), static_cast<uint16_t>(std::atoi(text->c_str() + colon + 1))};
}

// Stores the metadata instances of `seeds`/metadata and a client configuration for the single
// Redis at `redis` in the current configuration store (QEV_CONFIG_DIR); writing must be enabled.
// `pubsub`: the publish/subscribe server when it is apart from `redis`.
inline void SeedConfigStore(const std::string& seeds, const Address& redis, const Address* pubsub = nullptr) {
    for (const auto& entry : std::filesystem::directory_iterator(seeds + "/metadata")) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        zorv::config::QevConfigClient::SaveMetadata("remote", zorv::config::serialization::metadataFromJson(text.str()));
    }
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
    const std::string server = "0:" + redis.host + ":" + std::to_string(redis.port) + ":SINGLE";
    configuration->set_redisServers({server});
    configuration->set_pubSubServerInfo(
        pubsub ? "0:" + pubsub->host + ":" + std::to_string(pubsub->port) + ":SINGLE" : server);
    zorv::config::QevConfigClient::SaveTargetConfig(
        zorv::kesh::Uri("qev.config://remote/vimo/configurations/vimoClientConfig"), configuration);
}

// A fresh configuration store under /tmp named after `name` (QEV_CONFIG_DIR), seeded as above for
// the test Redis, whose address it returns; nothing when that is not set. Writing must be enabled.
// With VIMO_BENCH_PUBSUB_APART set, the announcements go through the external Redis.
inline std::optional<Address> MakeSeededStore(const std::string& seeds, const std::string& name) {
    const auto redis = AddressFromEnvironment("VIMO_TEST_REDIS");
    if (!redis) return std::nullopt;
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    ::setenv("QEV_CONFIG_DIR", pattern.c_str(), 1);
    const auto apart = EnvironmentVariable("VIMO_BENCH_PUBSUB_APART") ? AddressFromEnvironment("VIMO_TEST_REDIS_EXT")
                                                                        : std::nullopt;
    SeedConfigStore(seeds, *redis, apart ? &*apart : nullptr);
    return redis;
}

}  // namespace zorv::vimo::bench
