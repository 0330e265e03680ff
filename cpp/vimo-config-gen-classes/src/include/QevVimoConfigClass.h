#pragma once
// Client configuration node ("/vimo/configurations/vimoClientConfig"): Redis servers and their
// logins, the publish/subscribe server, value size limits and the object store settings.
// Registered as "QevVimoConfigClass" with QevNodeFactory when the library loads.
// A getter of a missing key gives the default of its metadata class (empty list, empty text, 0).
// "largeStorageAccessKey", "largeStorageSecretKey", "redisPassword" and "redisPasswordExternal"
// are secrets: never log or echo them (for any dump use
// zorv::config::serialization::nodeToDisplayJson, which masks them).
//
// Ownership and threading: held by std::shared_ptr; no locks (see config/QevNodeContainer.h).

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigExport.h"
#include "config/MdBase.h"
#include "config/QevConfigMacros.h"
#include "config/QevNodeContainer.h"

namespace zorv::config::classes {

class QEV_CONFIG_VISIBLE QevVimoConfigClass : public zorv::config::QevNodeContainer {
public:
    ~QevVimoConfigClass() override;
    std::string getClassName() const override;
    static std::string getRegistrationClassName();
    static void forceRegistration();

    // "order:host_name:port:type" per regular Redis server
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::vector<std::string>>, redisServers)
    // "alias:host_name:port:type" per external Redis database
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::vector<std::string>>, redisServersExternal)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, pubSubServerInfo)
    // The key is spelled so in every stored configuration.
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<int32_t>, pubSubHandlerProccesingInterval)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<int32_t>, valueSizeLimitRedisExt)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<int32_t>, valueSizeLimitHDFS)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<int32_t>, extRedisKeyExpireTime)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, largeStorageLocation)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, largeStorageEndpoint)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, largeStorageAccessKey)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, largeStorageSecretKey)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, largeStorageBucketName)
    // Redis login of the regular and publish/subscribe servers, and of the external databases.
    // Optional: a missing or empty key leaves the process-wide login of the client library's
    // connection settings (user "default", no password, unless the program set others).
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, redisUser)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, redisPassword)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, redisUserExternal)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, redisPasswordExternal)
};

}  // namespace zorv::config::classes
