#pragma once
// The Redis connection settings for the servers a client configuration names: the process-wide
// settings (QevVimoGlobal::GetVimoDbConfiguration) with the configuration's login for that kind of
// server. Start-up builds every Redis provider with them; a tool that reaches a configured server
// directly logs in the same way.

#include <memory>

#include "QevVimoConfigClass.h"
#include "qevVimoExport.h"
#include "qevVimoGlobal.h"

namespace zorv::vimo {

enum class QevVimoRedisServerKind {
    REGULAR,  // "redisServers" and "pubSubServerInfo": login "redisUser", "redisPassword"
    EXTERNAL  // "redisServersExternal": login "redisUserExternal", "redisPasswordExternal"
};

// A new settings object; a missing or empty login key keeps the process-wide value.
QEV_VIMO_VISIBLE std::shared_ptr<VimoDbConfiguration> RedisConnectionSettings(
    const zorv::config::classes::QevVimoConfigClass& configuration, QevVimoRedisServerKind kind);

}  // namespace zorv::vimo
