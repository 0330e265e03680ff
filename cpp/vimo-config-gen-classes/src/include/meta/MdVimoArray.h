#pragma once
// Metadata of list data points with elements of type E (values std::vector<E>), with the attribute
// "size" (int32_t; missing: QevPathNotFound).
// Registered as "MdVimoArray"; the allocator takes the type text: a scalar text gives the array of
// that element type (array of DOUBLE: values std::vector<double>); a vector or matrix text first
// tries the array of that vector type and, as no list of lists has a type code, falls back to the
// array of its element type. An element type whose list has no code either (BOOLEAN, INT8, ...)
// raises QevUnknownDataTypeError.

#include <cstdint>
#include <string>
#include <vector>

#include "meta/MdVimo.h"

namespace zorv::config::classes::meta {

namespace detail {
QEV_CONFIG_VISIBLE void registerMdVimoArray();
}

template <class E>
class QEV_CONFIG_VISIBLE MdVimoArray : public MdVimo<std::vector<E>> {
public:
    std::string getClassName() const override { return "MdVimoArray"; }
    // The allocator rebuilds this class from its element type's text.
    std::string getAllocatorTypeName() const override { return zorv::config::MdBase<E>::getRegistrationClassName(); }
    static void forceRegistration() { detail::registerMdVimoArray(); }

    DECLARE_METADATA_FIELD(int32_t, size)
};

#define QEV_VIMO_EXTERN_MDVIMOARRAY(E) extern template class MdVimoArray<E>;
QEV_CONFIG_FOR_EACH_VALUE_TYPE(QEV_VIMO_EXTERN_MDVIMOARRAY)
#undef QEV_VIMO_EXTERN_MDVIMOARRAY

}  // namespace zorv::config::classes::meta
