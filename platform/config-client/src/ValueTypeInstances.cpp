// The one instance of MdBase<T> and QevDataPoint<T> per value type (declared extern in MdBase.h).
#include "config/MdBase.h"

namespace zorv::config {

#define QEV_CONFIG_INSTANCES(T) \
    template class MdBase<T>;   \
    template class QevDataPoint<T>;
QEV_CONFIG_FOR_EACH_VALUE_TYPE(QEV_CONFIG_INSTANCES)
QEV_CONFIG_FOR_EACH_UNCODED_VECTOR_TYPE(QEV_CONFIG_INSTANCES)
#undef QEV_CONFIG_INSTANCES

}  // namespace zorv::config
