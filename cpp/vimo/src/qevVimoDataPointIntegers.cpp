// Explicit instances of the data point template (spread over several files so they build in parallel).
#include "qevVimoDataPoint.h"

namespace zorv::vimo {

template class QevVimoDataPoint<int8_t>;
template class QevVimoDataPoint<uint8_t>;
template class QevVimoDataPoint<int16_t>;
template class QevVimoDataPoint<uint16_t>;
template class QevVimoDataPoint<int32_t>;
template class QevVimoDataPoint<uint32_t>;
template class QevVimoDataPoint<int64_t>;
template class QevVimoDataPoint<uint64_t>;

}  // namespace zorv::vimo
