/*
 * Emits the single compiled copy of the MdVimo specializations that the header declares extern,
 * and registers the type-driven allocator under "MdVimo" when the library loads.
 */
#include "meta/MdVimo.h"

#include "MetadataRegistration.h"
#include "RegisterOnLoad.h"

namespace zorv::config::classes::meta {

#define INSTANCE(T) template class MdVimo<T>;
QEV_CONFIG_FOR_EACH_VALUE_TYPE(INSTANCE)
QEV_CONFIG_FOR_EACH_UNCODED_VECTOR_TYPE(INSTANCE)
#undef INSTANCE

void detail::registerMdVimo() {
    QevDataPointMetadataFactory::registerMetadataClass("MdVimo", &detail::allocateByType<MdVimo>);
}

namespace {
const classes::detail::RegisterOnLoad registration(&detail::registerMdVimo);
}

}  // namespace zorv::config::classes::meta
