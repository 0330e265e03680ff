#pragma once
// Turns a type code into a data point object of the right value type. Called by the providers when
// they create (is_first_created true) or fetch (false) a data point.

#include <memory>

#include "kesh/Uri.h"
#include "qevVimoDpValue.h"
#include "qevVimoExport.h"
#include "qevVimoTypedDataBase.h"
#include "qevVimoValueTypes.h"

namespace zorv::config::classes {
class QevVimoConfigClass;
}

namespace zorv::vimo {

class QevVimoDataPointProvider;

class QEV_VIMO_VISIBLE QevVimoDataPointFactory {
public:
    // A QevVimoDataPoint<T> for the code's value type (matrix codes make the vector instance of
    // their element type). A code outside 0..23 raises QevVimoException UnsupportedTypeText(code)
    // followed by " for data point uri: <uri>". The object keeps neither `data_point_value` nor
    // `configuration`: it reads its record and configuration node when it needs them.
    static std::shared_ptr<QevVimoTypedDataBase> CreateDataPoint(
        const zorv::kesh::Uri& uri, QevBasicDataType qev_basic_type,
        std::shared_ptr<QevVimoDpValueBase>& data_point_value,
        std::shared_ptr<QevVimoDataPointProvider> data_point_provider,
        std::shared_ptr<QevVimoDataPointProvider> data_point_provider_pubsub,
        const std::shared_ptr<zorv::config::classes::QevVimoConfigClass>& configuration, bool is_first_created);
};

}  // namespace zorv::vimo
