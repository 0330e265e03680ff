/*
 * Defines the defaulted destructor of QevConfigurationBase outside the class body.
 */
#include "config/QevConfigurationBase.h"

namespace zorv::config {

QevConfigurationBase::~QevConfigurationBase() = default;

}  // namespace zorv::config
