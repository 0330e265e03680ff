/*
 * Lets QevNodeFactory create data point nodes from their class name. The static object at the end
 * triggers the registration during loading, and getClassName and the factory entry share one
 * string, so they cannot drift apart.
 */
#include "QevVimoDataPointInfo.h"

#include <memory>

#include "RegisterOnLoad.h"
#include "config/QevNodeFactory.h"

namespace zorv::config::classes {

QevVimoDataPointInfo::~QevVimoDataPointInfo() = default;

std::string QevVimoDataPointInfo::getClassName() const { return getRegistrationClassName(); }

std::string QevVimoDataPointInfo::getRegistrationClassName() { return "QevVimoDataPointInfo"; }

void QevVimoDataPointInfo::forceRegistration() {
    QevNodeFactory::registerNodeClass(getRegistrationClassName(), [] { return std::make_shared<QevVimoDataPointInfo>(); });
}

namespace {
const detail::RegisterOnLoad registration(&QevVimoDataPointInfo::forceRegistration);
}

}  // namespace zorv::config::classes
