#pragma once
// Copies of metadata objects that keep their kind: binary, matrix and array metadata stay what
// they are; every other kind (number, boolean, string) is copied as a plain MdVimo<T>. A copy
// shares the attribute node of the metadata it was made from.

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "config/QevDataPointMetadataBase.h"
#include "meta/MdVimo.h"
#include "meta/MdVimoArray.h"
#include "meta/MdVimoBinary.h"
#include "meta/MdVimoMatrix.h"
#include "qevVimoExport.h"

namespace zorv::vimo {

class QEV_VIMO_VISIBLE MdVimoUtil {
public:
    template <class T>
    static std::shared_ptr<zorv::config::QevDataPointMetadataBase> CreateMetaData(
        zorv::config::classes::meta::MdVimo<T>& definition) {
        using namespace zorv::config::classes::meta;
        if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            if (auto* binary = dynamic_cast<MdVimoBinary*>(&definition)) return std::make_shared<MdVimoBinary>(*binary);
        }
        if constexpr (IsVector<T>::value) {
            using E = typename T::value_type;
            if constexpr (std::is_arithmetic_v<E> && !std::is_same_v<E, uint8_t>) {
                if (auto* matrix = dynamic_cast<MdVimoMatrix<E>*>(&definition))
                    return std::make_shared<MdVimoMatrix<E>>(*matrix);
            }
            if constexpr (!std::is_same_v<E, uint8_t>) {
                if (auto* array = dynamic_cast<MdVimoArray<E>*>(&definition))
                    return std::make_shared<MdVimoArray<E>>(*array);
            }
        }
        return std::make_shared<MdVimo<T>>(definition);
    }

private:
    template <class T>
    struct IsVector : std::false_type {};
    template <class E>
    struct IsVector<std::vector<E>> : std::true_type {};
};

}  // namespace zorv::vimo
