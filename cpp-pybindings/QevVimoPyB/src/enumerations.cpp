// The two value enumerations.

#include "qevVimoPyB.h"

#include "qevVimoDpQuality.h"
#include "qevVimoDpValue.h"

namespace zorv::vimo::pybind {

// Registers the data point quality and the data location as Python enumerations. The members are
// not exported to the module, so Python reaches them through their class, as in
// QevVimoDpQuality.OK.
void bindEnumerations(py::module_ m) {
    py::enum_<QevVimoDpQuality>(m, "QevVimoDpQuality")
        .value("OK", QevVimoDpQuality::OK)
        .value("SUSPECT", QevVimoDpQuality::SUSPECT)
        .value("BAD", QevVimoDpQuality::BAD);
    py::enum_<QevVimoDataLocation>(m, "QevVimoDataLocation")
        .value("VALUE", QevVimoDataLocation::VALUE)
        .value("REMOTEFS", QevVimoDataLocation::REMOTEFS)
        .value("EXTERNALDB", QevVimoDataLocation::EXTERNALDB);
}

}  // namespace zorv::vimo::pybind
