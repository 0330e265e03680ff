#pragma once
// Metadata of byte data points (BinaryData). Registered as "MdVimoBinary"; the allocator ignores
// the type text.

#include <string>

#include "config/QevValueTypes.h"
#include "meta/MdVimo.h"

namespace zorv::config::classes::meta {

class QEV_CONFIG_VISIBLE MdVimoBinary : public MdVimo<zorv::config::BinaryData> {
public:
    ~MdVimoBinary() override;
    std::string getClassName() const override;
    static void forceRegistration();
};

}  // namespace zorv::config::classes::meta
