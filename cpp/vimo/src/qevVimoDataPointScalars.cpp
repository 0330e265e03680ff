// Explicit instances of the data point template (spread over several files so they build in parallel).
#include "qevVimoDataPoint.h"

namespace zorv::vimo {

template class QevVimoDataPoint<float>;
template class QevVimoDataPoint<double>;
template class QevVimoDataPoint<bool>;
template class QevVimoDataPoint<std::string>;

}  // namespace zorv::vimo
