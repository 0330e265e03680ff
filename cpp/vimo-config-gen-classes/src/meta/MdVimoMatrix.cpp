/*
 * Instantiates the matrix template for the value types and registers its allocator at library
 * load; vector and matrix texts end at their element type.
 */
#include "meta/MdVimoMatrix.h"

#include "MetadataRegistration.h"
#include "RegisterOnLoad.h"

namespace zorv::config::classes::meta {

#define INSTANCE(T) template class MdVimoMatrix<T>;
QEV_CONFIG_FOR_EACH_VALUE_TYPE(INSTANCE)
#undef INSTANCE

void detail::registerMdVimoMatrix() {
    QevDataPointMetadataFactory::registerMetadataClass("MdVimoMatrix", &detail::allocateByType<MdVimoMatrix>);
}

namespace {
const classes::detail::RegisterOnLoad registration(&detail::registerMdVimoMatrix);
}

}  // namespace zorv::config::classes::meta
