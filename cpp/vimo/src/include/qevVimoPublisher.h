#pragma once
// Announces changes made outside the data point objects (typically by configuration tools): a
// changed metadata instance and a changed data point configuration. Every process's data points
// with listeners react (metadata re-read, listeners told). The one publisher of a process comes
// from QevVimoFactory::GetPublisherInstance().
//
// Both operations raise QevVimoException "pub/sub data point provider not registered" when no
// publish/subscribe provider is registered; provider failures pass through. They take no lock of
// their own and may run on any thread.

#include <string>

#include "kesh/Uri.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

class QEV_VIMO_VISIBLE QevVimoPublisher {
public:
    // Publishes "time stamp, blank, instance name" on "METADATA_UPDATE"; a name that
    // QevVimoUtil::CheckMetadataInstanceName refuses raises and nothing is published.
    virtual void PublishMetaDataChange(const std::string& metaDataInstanceName) = 0;
    // Publishes a CONFIG change message on the channel of the data point whose configuration URI
    // (or data point URI) is given.
    virtual void PublishConfigurationChange(const zorv::kesh::Uri& uri) = 0;
    virtual ~QevVimoPublisher() = default;
};

}  // namespace zorv::vimo
