#pragma once
// Metadata of lists of strings under its own class name (registered as "MdStringArray"); a new one
// is a new MdBase<std::vector<std::string>> (empty default, no maximum size in practice).

#include <string>
#include <vector>

#include "config/ConfigExport.h"
#include "config/MdBase.h"

namespace zorv::config {

class QEV_CONFIG_VISIBLE MdStringArray : public MdBase<std::vector<std::string>> {
public:
    MdStringArray() = default;
    ~MdStringArray() override;
    std::string getClassName() const override;
};

}  // namespace zorv::config
