// The change publisher of the start-up factory.
#include <log4cplus/loggingmacros.h>

#include <string_view>

#include "provider/qevVimoProviderFactory.h"
#include "provider/qevVimoSubscriptionChannel.h"
#include "qevVimoFactory.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoSerializationUtil.h"
#include "qevVimoUtil.h"

namespace zorv::vimo {

// Keeps no state: the provider is looked up on each call, so the publisher can be created before a
// provider is registered.
class QevVimoFactory::QevVimoPublisherImpl : public QevVimoPublisher {
public:
    void PublishMetaDataChange(const std::string& metaDataInstanceName) override {
        QevVimoUtil::CheckMetadataInstanceName(metaDataInstanceName);
        // __func__ is passed along because inside PubSubProvider it would name the helper and not
        // the operation that failed.
        auto provider = PubSubProvider(__func__);
        provider->Publish(QevVimoSubscriptionChannel::GetChannelName(QevVimoSubscriptionChannel::METADATA_UPDATE),
                          QevVimoUtil::ConstructGeneralMessage(QevVimoUtil::Now(), metaDataInstanceName));
    }

    void PublishConfigurationChange(const zorv::kesh::Uri& uri) override {
        auto provider = PubSubProvider(__func__);
        // A CONFIG message holds only the type byte and the time stamp, 9 bytes in all; what
        // changed is told by the channel alone.
        auto message =
            QevVimoSerializationUtil::SerializeChangeMessage(QevVimoPublishMessageType::CONFIG, QevVimoUtil::Now());
        const std::string channel =
            QevVimoUtil::EraseTargetConfigDataPointsPath(QevVimoUtil::UriToLowerCasePathAsString(uri));
        // The length is given explicitly because the message is binary and may contain zero bytes,
        // at which a plain C string would end.
        provider->Publish(channel, std::string_view(message->getBuffer(), message->getSize()));
    }

private:
    // The registered publish/subscribe provider; a missing one is an error here, not a warning,
    // raised in the name of `operation`.
    static std::shared_ptr<QevVimoDataPointProvider> PubSubProvider(const char* operation) {
        auto provider = QevVimoProviderFactory::GetFactory().GetPubSubDataPointProviderInternal();
        if (!provider) {
            const std::string text = "pub/sub data point provider not registered";
            LOG4CPLUS_DEBUG(QevVimoFactory::GetLogger(), text);
            throw zorv::error::details::CreateExceptionObject<QevVimoException>(0, __FILE__, __LINE__, operation, text);
        }
        return provider;
    }
};

// The publisher is created once and shared by its callers. GetInstanceInternal runs on each call
// for its effect, its result being dropped; if it throws, the caller gets the exception and no
// publisher.
std::shared_ptr<QevVimoPublisher> QevVimoFactory::GetPublisherInstanceInternal() {
    static std::shared_ptr<QevVimoPublisher> qev_vimo_publisher_impl = std::make_shared<QevVimoPublisherImpl>();
    GetInstanceInternal();
    return qev_vimo_publisher_impl;
}

}  // namespace zorv::vimo
