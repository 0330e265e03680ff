// Explicit instances of the data point template (spread over several files so they build in parallel).
#include "qevVimoDataPoint.h"

namespace zorv::vimo {

template class QevVimoDataPoint<std::vector<float>>;
template class QevVimoDataPoint<std::vector<double>>;
template class QevVimoDataPoint<std::vector<std::string>>;
template class QevVimoDataPoint<BinaryData>;

}  // namespace zorv::vimo
