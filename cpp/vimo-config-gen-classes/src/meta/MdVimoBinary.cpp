/*
 * Defines the members of the byte metadata class out of line and registers it at library load with
 * an allocator that never parses the type text.
 */
#include "meta/MdVimoBinary.h"

#include "MetadataRegistration.h"
#include "RegisterOnLoad.h"

namespace zorv::config::classes::meta {

MdVimoBinary::~MdVimoBinary() = default;

std::string MdVimoBinary::getClassName() const { return "MdVimoBinary"; }

void MdVimoBinary::forceRegistration() {
    QevDataPointMetadataFactory::registerMetadataClass("MdVimoBinary", &detail::allocateIgnoringType<MdVimoBinary>);
}

namespace {
const classes::detail::RegisterOnLoad registration(&MdVimoBinary::forceRegistration);
}

}  // namespace zorv::config::classes::meta
