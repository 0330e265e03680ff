/*
 * Defines the members of the boolean metadata class out of line and registers it at library load,
 * so that even an empty type text allocates it.
 */
#include "meta/MdVimoBoolean.h"

#include "MetadataRegistration.h"
#include "RegisterOnLoad.h"

namespace zorv::config::classes::meta {

MdVimoBoolean::~MdVimoBoolean() = default;

std::string MdVimoBoolean::getClassName() const { return "MdVimoBoolean"; }

void MdVimoBoolean::forceRegistration() {
    QevDataPointMetadataFactory::registerMetadataClass("MdVimoBoolean", &detail::allocateIgnoringType<MdVimoBoolean>);
}

namespace {
const classes::detail::RegisterOnLoad registration(&MdVimoBoolean::forceRegistration);
}

}  // namespace zorv::config::classes::meta
