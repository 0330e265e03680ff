#pragma once
// Metadata of the values of data points of type T, with the attributes the client library reads:
// "maxAge" (seconds), "formula", "qualityExpression", "dataTypeGroup". A missing attribute raises
// QevPathNotFound from its getter.
// Registered as "MdVimo" with QevDataPointMetadataFactory when the library loads; the allocator
// takes the basic type text (a vector or matrix text gives MdVimo<std::vector<E>>).
//
// Ownership and threading: as for every metadata (config/QevDataPointMetadataBase.h); copies share
// the attribute node.

#include <cstdint>
#include <string>

#include "config/ConfigExport.h"
#include "config/MdBase.h"
#include "config/QevConfigMacros.h"

namespace zorv::config::classes::meta {

namespace detail {
QEV_CONFIG_VISIBLE void registerMdVimo();
}

template <class T>
class QEV_CONFIG_VISIBLE MdVimo : public zorv::config::MdBase<T> {
public:
    std::string getClassName() const override { return "MdVimo"; }
    // Registers the class name again (it is registered when the library loads); harmless to repeat.
    static void forceRegistration() { detail::registerMdVimo(); }

    DECLARE_METADATA_FIELD(int64_t, maxAge)
    DECLARE_METADATA_FIELD(std::string, formula)
    DECLARE_METADATA_FIELD(std::string, qualityExpression)
    DECLARE_METADATA_FIELD(std::string, dataTypeGroup)
};

// Built once in the library: the 19 value types, and the vectors that array metadata derives from.
#define QEV_VIMO_EXTERN_MDVIMO(T) extern template class MdVimo<T>;
QEV_CONFIG_FOR_EACH_VALUE_TYPE(QEV_VIMO_EXTERN_MDVIMO)
QEV_CONFIG_FOR_EACH_UNCODED_VECTOR_TYPE(QEV_VIMO_EXTERN_MDVIMO)
#undef QEV_VIMO_EXTERN_MDVIMO

}  // namespace zorv::config::classes::meta
