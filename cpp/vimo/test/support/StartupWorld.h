#pragma once
// A configuration store of its own, seeded with the qev-config tool the way a user seeds one, with
// a client configuration node for the running test services imported through the same tool. The
// factory and the registry are reset on entry and exit, so each test starts the library afresh.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QevVimoConfigClass.h"
#include "config/Serialization.h"
#include "provider/qevVimoProviderFactory.h"
#include "qevVimoFactory.h"
#include "TemporaryConfigStore.h"
#include "TestEnvironment.h"
#include "ToolRunner.h"

namespace zorv::vimo::testing {

inline const std::string CLIENT_CONFIG_URI = "qev.config://remote/vimo/configurations/vimoClientConfig";
inline const std::string EXTERNAL_ALIAS = "ext";

class StartupWorld {
public:
    StartupWorld() {
        Reset();
        auto run = Tool({"seed", QEV_CONFIG_SEEDS});
        EXPECT_EQ(run.code, 0) << run.err;
    }
    ~StartupWorld() { Reset(); }

    // The client configuration for the test services: the standalone Redis (or the cluster) as
    // regular server, the standalone Redis as publish/subscribe server, the second Redis under
    // EXTERNAL_ALIAS and the object store.
    static std::shared_ptr<zorv::config::classes::QevVimoConfigClass> ServicesConfiguration(bool cluster) {
        auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
        const std::string redis = RequireEnv("VIMO_TEST_REDIS");
        std::string regular = redis;
        if (cluster) {
            const std::string nodes = RequireEnv("VIMO_TEST_CLUSTER");
            regular = nodes.substr(0, nodes.find(','));
        }
        configuration->set_redisServers({"0:" + regular + (cluster ? ":CLUSTER" : ":SINGLE")});
        configuration->set_redisServersExternal({EXTERNAL_ALIAS + ":" + RequireEnv("VIMO_TEST_REDIS_EXT") + ":SINGLE"});
        configuration->set_pubSubServerInfo("0:" + redis + ":SINGLE");
        configuration->set_valueSizeLimitRedisExt(1024);
        configuration->set_valueSizeLimitHDFS(4096);
        configuration->set_extRedisKeyExpireTime(300);
        configuration->set_largeStorageLocation("us-east-1");
        configuration->set_largeStorageEndpoint(RequireEnv("VIMO_TEST_S3_ENDPOINT"));
        configuration->set_largeStorageAccessKey(RequireEnv("VIMO_TEST_S3_ACCESS_KEY"));
        configuration->set_largeStorageSecretKey(RequireEnv("VIMO_TEST_S3_SECRET_KEY"));
        configuration->set_largeStorageBucketName(RequireEnv("VIMO_TEST_S3_BUCKET"));
        return configuration;
    }

    // Stores `node` as the latest client configuration, through the tool.
    void ImportClientConfiguration(const zorv::config::QevNodeContainer& node) {
        const std::string file = store.Root() + "/client-config.json";
        std::ofstream(file) << zorv::config::serialization::nodeToJson(node);
        auto run = Tool({"import-node", CLIENT_CONFIG_URI, file, "--new-version"});
        ASSERT_EQ(run.code, 0) << run.err;
    }

    zorv::config::test::ToolRun Tool(const std::vector<std::string>& arguments) {
        return zorv::config::test::runTool(QEV_CONFIG_TOOL, arguments, store.Root());
    }

    static void Reset() {
        QevVimoFactory::ResetCache();
        QevVimoFactory::SetConfigurableMode(QevVimoFactory::AUTOMATIC_CONFIGURABLE_MODE);
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoGlobal::SetTargetConfigStorage("remote");
        QevVimoGlobal::SetWriteEnabled(true);
    }

    TemporaryConfigStore store;
};

}  // namespace zorv::vimo::testing
