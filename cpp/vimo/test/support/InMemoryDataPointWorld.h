#pragma once
// A world without servers: the in-memory provider as regular (order 0) and publish/subscribe
// provider, local files under the remote-file provider's alias, and a configuration store of its
// own. Listeners run on the thread that writes, publishes or deletes. Values stay inline: the
// in-memory provider keeps no records that point elsewhere, so the object-store limit is 0.

#include <memory>

#include "DataPointWorldBase.h"
#include "provider/qevVimoInMemoryDataPointProvider.h"
#include "provider/qevVimoLocalFileProvider.h"

namespace zorv::vimo::testing {

class InMemoryDataPointWorld : public DataPointWorldBase {
public:
    InMemoryDataPointWorld() {
        in_memory = std::make_shared<test::QevVimoInMemoryDataPointProvider>(
            std::make_shared<zorv::config::classes::QevVimoConfigClass>());
        provider = in_memory;
        local_files = std::make_shared<test::QevVimoLocalFileProvider>();
        QevVimoProviderFactory::ClearAllDataPointProviders();
        QevVimoProviderFactory::RegisterRegularDataPointProvider(0, in_memory);
        QevVimoProviderFactory::RegisterPubSubDataPointProvider(in_memory);
        QevVimoProviderFactory::RegisterExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS, local_files);
        ResetSettings();
    }

    std::shared_ptr<test::QevVimoInMemoryDataPointProvider> in_memory;
    std::shared_ptr<test::QevVimoLocalFileProvider> local_files;
};

}  // namespace zorv::vimo::testing
