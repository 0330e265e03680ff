/*
 * Defines the members of the text metadata class out of line and registers it at library load; its
 * allocator accepts any type text without parsing it.
 */
#include "meta/MdVimoString.h"

#include "MetadataRegistration.h"
#include "RegisterOnLoad.h"

namespace zorv::config::classes::meta {

MdVimoString::~MdVimoString() = default;

std::string MdVimoString::getClassName() const { return "MdVimoString"; }

void MdVimoString::forceRegistration() {
    QevDataPointMetadataFactory::registerMetadataClass("MdVimoString", &detail::allocateIgnoringType<MdVimoString>);
}

namespace {
const classes::detail::RegisterOnLoad registration(&MdVimoString::forceRegistration);
}

}  // namespace zorv::config::classes::meta
