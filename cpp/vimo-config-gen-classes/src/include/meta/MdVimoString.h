#pragma once
// Metadata of text data points. Declares the four attributes of MdVimo again and "allowedValues"
// (std::vector<std::string>; missing: QevPathNotFound). That attribute is informational: which texts
// validation accepts is decided by MdBase<std::string>::allowed_values_.
// Registered as "MdVimoString"; the allocator ignores the type text.

#include <cstdint>
#include <string>
#include <vector>

#include "meta/MdVimo.h"

namespace zorv::config::classes::meta {

class QEV_CONFIG_VISIBLE MdVimoString : public MdVimo<std::string> {
public:
    ~MdVimoString() override;
    std::string getClassName() const override;
    static void forceRegistration();

    DECLARE_METADATA_FIELD(int64_t, maxAge)
    DECLARE_METADATA_FIELD(std::string, formula)
    DECLARE_METADATA_FIELD(std::string, qualityExpression)
    DECLARE_METADATA_FIELD(std::string, dataTypeGroup)
    DECLARE_METADATA_FIELD(std::vector<std::string>, allowedValues)
};

}  // namespace zorv::config::classes::meta
