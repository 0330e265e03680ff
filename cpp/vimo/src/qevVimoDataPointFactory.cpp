/*
 * Creates the data point object whose value type matches a runtime type code, refusing unknown
 * codes before the type is chosen, and returns it through the untyped base pointer.
 */
#include "qevVimoDataPointFactory.h"

#include "qevVimoDataPoint.h"

namespace zorv::vimo {

std::shared_ptr<QevVimoTypedDataBase> QevVimoDataPointFactory::CreateDataPoint(
    const zorv::kesh::Uri& uri, QevBasicDataType qev_basic_type, std::shared_ptr<QevVimoDpValueBase>& /*data_point_value*/,
    std::shared_ptr<QevVimoDataPointProvider> data_point_provider,
    std::shared_ptr<QevVimoDataPointProvider> data_point_provider_pubsub,
    const std::shared_ptr<zorv::config::classes::QevVimoConfigClass>& /*configuration*/, bool is_first_created) {
    if (!IsKnownType(qev_basic_type))
        throw QEV_CREATE_EXCEPTION(QevVimoException,
                                   UnsupportedTypeText(qev_basic_type) + " for data point uri: " + uri.string());
    // The return type is spelled out because each T makes a different shared_ptr type; all of them
    // convert to the base pointer.
    return VisitValueType(qev_basic_type, [&](auto tag) -> std::shared_ptr<QevVimoTypedDataBase> {
        using T = typename decltype(tag)::type;
        return std::make_shared<QevVimoDataPoint<T>>(uri, data_point_provider, data_point_provider_pubsub,
                                                     is_first_created);
    });
}

}  // namespace zorv::vimo
