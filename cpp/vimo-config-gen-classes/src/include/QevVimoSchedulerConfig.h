#pragma once
// Configuration node of the calculation scheduler. Registered as "QevVimoSchedulerConfig" with
// QevNodeFactory when the library loads. A missing key reads as the empty list.
//
// Ownership and threading: held by std::shared_ptr; no locks (see config/QevNodeContainer.h).

#include <string>

#include "config/ConfigExport.h"
#include "config/MdStringArray.h"
#include "config/QevConfigMacros.h"
#include "config/QevNodeContainer.h"

namespace zorv::config::classes {

class QEV_CONFIG_VISIBLE QevVimoSchedulerConfig : public zorv::config::QevNodeContainer {
public:
    ~QevVimoSchedulerConfig() override;
    std::string getClassName() const override;
    static std::string getRegistrationClassName();
    static void forceRegistration();

    DECLARE_NODE_FIELD_METADATA(zorv::config::MdStringArray, calculationNodesUris)
};

}  // namespace zorv::config::classes
