#include <log4cplus/loggingmacros.h>

#include "provider/qevVimoProviderFactory.h"
#include "qevVimoUtil.h"

namespace zorv::vimo {

namespace {

// The registered publish/subscribe provider; without one, a WARN on `logger` and nothing.
std::shared_ptr<QevVimoDataPointProvider> PublishingProvider(log4cplus::Logger& logger) {
    // The registry's lock is held only while the pointer is copied.
    auto provider = QevVimoProviderFactory::GetPubSubDataPointProvider();
    if (!provider) LOG4CPLUS_WARN(logger, "data point provider for pub/sub not set. No publishing support.");
    return provider;
}

}  // namespace

void QevVimoUtil::PublishMessage(const std::string& channel_name, std::string_view message,
                                 log4cplus::Logger& logger) {
    if (auto provider = PublishingProvider(logger)) provider->Publish(channel_name, message);
}

void QevVimoUtil::PublishMessages(const std::vector<std::pair<std::string, std::string_view>>& messages,
                                  log4cplus::Logger& logger) {
    if (auto provider = PublishingProvider(logger)) provider->PublishAll(messages);
}

void QevVimoUtil::PublishMessage(QevVimoSubscriptionChannel::ChannelType channel_type, std::string_view message,
                                 log4cplus::Logger& logger) {
    PublishMessage(QevVimoSubscriptionChannel::GetChannelName(channel_type), message, logger);
}

}  // namespace zorv::vimo
