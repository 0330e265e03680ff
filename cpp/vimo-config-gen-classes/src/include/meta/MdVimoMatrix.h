#pragma once
// Metadata of matrix data points: a list of elements of type E read in rows of "width" elements
// (int32_t; 2 when missing). Its type code is the MATRIX2D code of its element type (a string
// matrix keeps VECTOR_STRING: there is no matrix of strings).
// Registered as "MdVimoMatrix"; the allocator works like that of "MdVimoArray".

#include <cstdint>
#include <string>

#include "meta/MdVimoArray.h"

namespace zorv::config::classes::meta {

namespace detail {
QEV_CONFIG_VISIBLE void registerMdVimoMatrix();
}

template <class E>
class QEV_CONFIG_VISIBLE MdVimoMatrix : public MdVimoArray<E> {
public:
    std::string getClassName() const override { return "MdVimoMatrix"; }
    static void forceRegistration() { detail::registerMdVimoMatrix(); }

    DECLARE_METADATA_FIELD_DEFAULT(int32_t, width, 2)
};

#define QEV_VIMO_EXTERN_MDVIMOMATRIX(E) extern template class MdVimoMatrix<E>;
QEV_CONFIG_FOR_EACH_VALUE_TYPE(QEV_VIMO_EXTERN_MDVIMOMATRIX)
#undef QEV_VIMO_EXTERN_MDVIMOMATRIX

}  // namespace zorv::config::classes::meta
