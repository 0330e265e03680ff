/*
 * Makes the client configuration node creatable by name: while the library loads, the static
 * object runs forceRegistration, which gives QevNodeFactory a creator under the same name that
 * getClassName returns for an instance.
 */
#include "QevVimoConfigClass.h"

#include <memory>

#include "RegisterOnLoad.h"
#include "config/QevNodeFactory.h"

namespace zorv::config::classes {

QevVimoConfigClass::~QevVimoConfigClass() = default;

std::string QevVimoConfigClass::getClassName() const { return getRegistrationClassName(); }

std::string QevVimoConfigClass::getRegistrationClassName() { return "QevVimoConfigClass"; }

void QevVimoConfigClass::forceRegistration() {
    QevNodeFactory::registerNodeClass(getRegistrationClassName(), [] { return std::make_shared<QevVimoConfigClass>(); });
}

namespace {
const detail::RegisterOnLoad registration(&QevVimoConfigClass::forceRegistration);
}

}  // namespace zorv::config::classes
