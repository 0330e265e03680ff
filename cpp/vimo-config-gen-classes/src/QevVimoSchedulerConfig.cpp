/*
 * Ties the scheduler's configuration node to QevNodeFactory: loading the library constructs the
 * static object, which calls forceRegistration and so stores a creator that makes a new shared
 * node, under the name its instances report.
 */
#include "QevVimoSchedulerConfig.h"

#include <memory>

#include "RegisterOnLoad.h"
#include "config/QevNodeFactory.h"

namespace zorv::config::classes {

QevVimoSchedulerConfig::~QevVimoSchedulerConfig() = default;

std::string QevVimoSchedulerConfig::getClassName() const { return getRegistrationClassName(); }

std::string QevVimoSchedulerConfig::getRegistrationClassName() { return "QevVimoSchedulerConfig"; }

void QevVimoSchedulerConfig::forceRegistration() {
    QevNodeFactory::registerNodeClass(getRegistrationClassName(), [] { return std::make_shared<QevVimoSchedulerConfig>(); });
}

namespace {
const detail::RegisterOnLoad registration(&QevVimoSchedulerConfig::forceRegistration);
}

}  // namespace zorv::config::classes
