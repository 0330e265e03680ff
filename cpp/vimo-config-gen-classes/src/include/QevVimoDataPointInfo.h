#pragma once
// Configuration node of one data point ("/vimo/datapoints" + the data point's path). Registered as
// "QevVimoDataPointInfo" with QevNodeFactory when the library loads.
// A getter of a missing key gives the default of its metadata class (empty text, false).
//
// Ownership and threading: held by std::shared_ptr; no locks (see config/QevNodeContainer.h).

#include <string>

#include "config/ConfigExport.h"
#include "config/MdBase.h"
#include "config/QevConfigMacros.h"
#include "config/QevNodeContainer.h"
#include "meta/MdVimoBoolean.h"

namespace zorv::config::classes {

class QEV_CONFIG_VISIBLE QevVimoDataPointInfo : public zorv::config::QevNodeContainer {
public:
    ~QevVimoDataPointInfo() override;
    std::string getClassName() const override;
    static std::string getRegistrationClassName();
    static void forceRegistration();

    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, uri)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, metaDataInstanceName)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, metaDataClassName)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, dataTypeGroup)
    DECLARE_NODE_FIELD_METADATA(zorv::config::MdBase<std::string>, serverAlias)
    DECLARE_NODE_FIELD_METADATA(meta::MdVimoBoolean, isSubscriptionNotificationOnly)
};

}  // namespace zorv::config::classes
