// Explicit instances of the data point template (spread over several files so they build in parallel).
#include "qevVimoDataPoint.h"

namespace zorv::vimo {

template class QevVimoDataPoint<std::vector<int16_t>>;
template class QevVimoDataPoint<std::vector<int32_t>>;
template class QevVimoDataPoint<std::vector<int64_t>>;

}  // namespace zorv::vimo
