// The stale timer of each value type: one per process, defined here and nowhere else, so that no
// deliverable that compiles the data point header holds a timer (and a thread) of its own.
#include "qevVimoDataPoint.h"

namespace zorv::vimo {

template <class T>
CppTime::Timer& QevVimoDataPoint<T>::GetTimer() {
    static CppTime::Timer timer;
    return timer;
}

#define QEV_VIMO_DATA_POINT_TIMER(T) template CppTime::Timer& QevVimoDataPoint<T>::GetTimer();
QEV_VIMO_FOR_EACH_DATA_POINT_TYPE(QEV_VIMO_DATA_POINT_TIMER)
#undef QEV_VIMO_DATA_POINT_TIMER

}  // namespace zorv::vimo
