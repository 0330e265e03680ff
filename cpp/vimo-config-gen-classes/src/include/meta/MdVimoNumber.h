#pragma once
// Metadata of numeric data points; its units are the base's get_units/set_units.
// Registered as "MdVimoNumber"; the allocator takes the basic type text like that of "MdVimo".

#include <string>

#include "meta/MdVimo.h"

namespace zorv::config::classes::meta {

namespace detail {
QEV_CONFIG_VISIBLE void registerMdVimoNumber();
}

template <class T>
class QEV_CONFIG_VISIBLE MdVimoNumber : public MdVimo<T> {
public:
    std::string getClassName() const override { return "MdVimoNumber"; }
    static void forceRegistration() { detail::registerMdVimoNumber(); }
};

#define QEV_VIMO_EXTERN_MDVIMONUMBER(T) extern template class MdVimoNumber<T>;
QEV_CONFIG_FOR_EACH_VALUE_TYPE(QEV_VIMO_EXTERN_MDVIMONUMBER)
#undef QEV_VIMO_EXTERN_MDVIMONUMBER

}  // namespace zorv::config::classes::meta
