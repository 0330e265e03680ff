#pragma once
// The allocators that the metadata classes register.

#include <memory>
#include <string>
#include <type_traits>

#include "config/QevConfigExceptions.h"
#include "config/QevDataPointMetadataBase.h"
#include "config/QevDataPointMetadataFactory.h"
#include "config/QevValueTypes.h"
#include "config/ValueCodec.h"

namespace zorv::config::classes::meta::detail {

// C<T> for the value type T of the text. For a vector or matrix text, C<T> may have no type code
// (an array class describes lists of T): then C<element type>. Other exceptions pass through.
template <template <class> class C>
std::shared_ptr<QevDataPointMetadataBase> allocateByType(const std::string& type_text) {
    auto code = QevDataPointMetadataFactory::getTypeFromString(type_text);
    return visitBasicType(code, [](auto tag) -> std::shared_ptr<QevDataPointMetadataBase> {
        using T = typename decltype(tag)::type;
        if constexpr (codec::is_vector_v<T> && !std::is_same_v<T, BinaryData>) {
            try {
                return std::make_shared<C<T>>();
            } catch (const QevUnknownDataTypeError&) {
                return std::make_shared<C<typename T::value_type>>();
            }
        } else {
            return std::make_shared<C<T>>();
        }
    });
}

template <class C>
std::shared_ptr<QevDataPointMetadataBase> allocateIgnoringType(const std::string&) {
    return std::make_shared<C>();
}

}  // namespace zorv::config::classes::meta::detail
