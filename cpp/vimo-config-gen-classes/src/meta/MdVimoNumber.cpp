/*
 * Instantiates the numeric metadata template once per value type and registers, at library load,
 * an allocator that chooses the specialization from the type text.
 */
#include "meta/MdVimoNumber.h"

#include "MetadataRegistration.h"
#include "RegisterOnLoad.h"

namespace zorv::config::classes::meta {

#define INSTANCE(T) template class MdVimoNumber<T>;
QEV_CONFIG_FOR_EACH_VALUE_TYPE(INSTANCE)
#undef INSTANCE

void detail::registerMdVimoNumber() {
    QevDataPointMetadataFactory::registerMetadataClass("MdVimoNumber", &detail::allocateByType<MdVimoNumber>);
}

namespace {
const classes::detail::RegisterOnLoad registration(&detail::registerMdVimoNumber);
}

}  // namespace zorv::config::classes::meta
