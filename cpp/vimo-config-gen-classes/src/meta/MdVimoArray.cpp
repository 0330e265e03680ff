/*
 * Holds the explicit instantiations behind the header's extern templates, and registers the
 * allocator that picks the element type from a text when the library loads.
 */
#include "meta/MdVimoArray.h"

#include "MetadataRegistration.h"
#include "RegisterOnLoad.h"

namespace zorv::config::classes::meta {

#define INSTANCE(T) template class MdVimoArray<T>;
QEV_CONFIG_FOR_EACH_VALUE_TYPE(INSTANCE)
#undef INSTANCE

void detail::registerMdVimoArray() {
    QevDataPointMetadataFactory::registerMetadataClass("MdVimoArray", &detail::allocateByType<MdVimoArray>);
}

namespace {
const classes::detail::RegisterOnLoad registration(&detail::registerMdVimoArray);
}

}  // namespace zorv::config::classes::meta
