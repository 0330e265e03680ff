#pragma once
// The 19 data point types are built once, in the client library (with the data point factory);
// consumers compile only the inline members.

namespace zorv::vimo {

#define QEV_VIMO_FOR_EACH_DATA_POINT_TYPE(X)                                                                  \
    X(int8_t) X(uint8_t) X(int16_t) X(uint16_t) X(int32_t) X(uint32_t) X(int64_t) X(uint64_t) X(float)         \
    X(double) X(bool) X(std::string) X(std::vector<int16_t>) X(std::vector<int32_t>) X(std::vector<int64_t>) \
    X(std::vector<float>) X(std::vector<double>) X(std::vector<std::string>) X(BinaryData)

#define QEV_VIMO_EXTERN_DATA_POINT(T) extern template class QevVimoDataPoint<T>;
QEV_VIMO_FOR_EACH_DATA_POINT_TYPE(QEV_VIMO_EXTERN_DATA_POINT)
#undef QEV_VIMO_EXTERN_DATA_POINT

}  // namespace zorv::vimo
