/*
 * Builds the connection settings for a regular or external Redis server from a copy of the global
 * ones, so the global object stays unchanged. An empty user or password for the chosen kind keeps
 * the global value.
 */
#include "qevVimoConnectionSettings.h"

namespace zorv::vimo {

std::shared_ptr<VimoDbConfiguration> RedisConnectionSettings(
    const zorv::config::classes::QevVimoConfigClass& configuration, QevVimoRedisServerKind kind) {
    auto settings = std::make_shared<VimoDbConfiguration>(*QevVimoGlobal::GetVimoDbConfiguration());
    const bool external = kind == QevVimoRedisServerKind::EXTERNAL;
    const std::string user = external ? configuration.get_redisUserExternal() : configuration.get_redisUser();
    const std::string password =
        external ? configuration.get_redisPasswordExternal() : configuration.get_redisPassword();
    if (!user.empty()) settings->db_user = user;
    if (!password.empty()) settings->db_password = password;
    return settings;
}

}  // namespace zorv::vimo
