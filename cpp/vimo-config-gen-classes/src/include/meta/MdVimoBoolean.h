#pragma once
// Metadata of boolean data points. Registered as "MdVimoBoolean"; the allocator ignores the type text.

#include <string>

#include "meta/MdVimo.h"

namespace zorv::config::classes::meta {

class QEV_CONFIG_VISIBLE MdVimoBoolean : public MdVimo<bool> {
public:
    ~MdVimoBoolean() override;
    std::string getClassName() const override;
    static void forceRegistration();
};

}  // namespace zorv::config::classes::meta
