/*
 * Creates a data point from its metadata: the metadata object makes the entry, which then gets
 * that same metadata attached before the caller receives it; null metadata throws.
 */
#include "config/QevDataPointBase.h"

#include "config/QevConfigExceptions.h"
#include "config/QevDataPointMetadataBase.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config {

QevDataPointBase::~QevDataPointBase() = default;

std::shared_ptr<QevDataPointBase> QevDataPointBase::createFor(const std::shared_ptr<QevDataPointMetadataBase>& metadata) {
    if (!metadata) throw QEV_CREATE_EXCEPTION(QevConfigException, "A configuration entry needs a metadata");
    auto entry = metadata->makeDataPoint();
    entry->setMetadata(metadata);
    return entry;
}

}  // namespace zorv::config
