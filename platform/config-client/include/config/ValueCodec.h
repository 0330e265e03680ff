#pragma once
// The one text, tree and binary form of configuration values, used by configuration entries
// (QevDataPoint<T>) and by metadata trees alike.
//   text:   bool "true"/"false" ("1"/"0" read too); integers in decimal, 8-bit ones included (never
//           as raw characters); float/double in the shortest form that reads back to the same
//           value ("nan", "inf", "-inf" included). Blanks around a text are ignored when reading.
//   tree:   a scalar or a string is the node's data; a vector is one child with an empty key per
//           element, in order, each in its element's tree form (nested vectors nest).
//   binary: an arithmetic value is its sizeof(T) bytes in big-endian order (bool: one byte 0/1);
//           a string is its bytes; a vector of arithmetic elements is the elements back to back;
//           a vector of strings or vectors is, per element, its byte count (4 bytes, big-endian)
//           followed by the element's binary form.

#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/AdjustHighEndian.h"
#include "config/ConfigExport.h"

namespace zorv::config::codec {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
inline constexpr bool is_vector_v = IsVector<T>::value;

namespace detail {
QEV_CONFIG_VISIBLE std::string_view trimBlanks(std::string_view text);
// Raises QevConfigException: a binary form whose length does not fit its value type.
[[noreturn]] QEV_CONFIG_VISIBLE void raiseBinarySizeError(std::size_t size);
}  // namespace detail

template <class T>
std::string formatScalar(T value) {
    static_assert(std::is_arithmetic_v<T>, "scalars only");
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else {
        char buffer[64];
        std::to_chars_result result;
        if constexpr (std::is_integral_v<T> && sizeof(T) == 1)
            result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<int>(value));
        else
            result = std::to_chars(buffer, buffer + sizeof(buffer), value);
        return std::string(buffer, result.ptr);
    }
}

// The scalar a text holds, or nothing when it does not convert (or is out of T's range).
template <class T>
std::optional<T> parseScalar(std::string_view text) {
    static_assert(std::is_arithmetic_v<T>, "scalars only");
    text = detail::trimBlanks(text);
    if constexpr (std::is_same_v<T, bool>) {
        if (text == "true" || text == "1") return true;
        if (text == "false" || text == "0") return false;
        return std::nullopt;
    } else {
        if (!text.empty() && text.front() == '+') {
            text.remove_prefix(1);
            if (!text.empty() && text.front() == '-') return std::nullopt;
        }
        if (text.empty()) return std::nullopt;
        T value{};
        const char* last = text.data() + text.size();
        auto result = std::from_chars(text.data(), last, value);
        if (result.ec != std::errc() || result.ptr != last) return std::nullopt;
        return value;
    }
}

template <class T>
void writeTree(boost::property_tree::ptree& node, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        node.data() = value;
    } else if constexpr (is_vector_v<T>) {
        for (const auto& element : value) {
            boost::property_tree::ptree child;
            writeTree<typename T::value_type>(child, element);
            node.push_back(boost::property_tree::ptree::value_type("", std::move(child)));
        }
    } else {
        node.data() = formatScalar<T>(value);
    }
}

// Reads the tree form into `value`, appending to a vector. A scalar that does not convert reads as
// zero (false), a text in place of a list as no elements, a list in place of a scalar or text as
// its own (empty) text; the result is false when that happened anywhere.
template <class T>
bool readTree(const boost::property_tree::ptree& node, T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        value = node.data();
        return node.empty();
    } else if constexpr (is_vector_v<T>) {
        bool converted = detail::trimBlanks(node.data()).empty();
        for (const auto& child : node) {
            typename T::value_type element{};
            converted = readTree<typename T::value_type>(child.second, element) && converted;
            value.push_back(std::move(element));
        }
        return converted;
    } else {
        auto parsed = parseScalar<T>(node.data());
        value = parsed.value_or(T{});
        return parsed.has_value() && node.empty();
    }
}

template <class T>
void appendBinary(std::string& out, const T& value);

template <class T>
std::string toBinary(const T& value) {
    std::string out;
    appendBinary<T>(out, value);
    return out;
}

template <class T>
void appendBinary(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out.push_back(value ? '\1' : '\0');
    } else if constexpr (std::is_arithmetic_v<T>) {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        adjustHighEndian(bytes, sizeof(T), sizeof(T));
        out.append(bytes, sizeof(T));
    } else if constexpr (std::is_same_v<T, std::string>) {
        out += value;
    } else {
        static_assert(is_vector_v<T>, "no binary form for this type");
        using E = typename T::value_type;
        for (const auto& element : value) {
            if constexpr (std::is_arithmetic_v<E>) {
                appendBinary<E>(out, element);
            } else {
                std::string part = toBinary<E>(element);
                appendBinary<uint32_t>(out, static_cast<uint32_t>(part.size()));
                out += part;
            }
        }
    }
}

// Raises QevConfigException when the bytes do not hold exactly one value of T.
template <class T>
T fromBinary(std::string_view bytes) {
    if constexpr (std::is_same_v<T, bool>) {
        if (bytes.size() != 1) detail::raiseBinarySizeError(bytes.size());
        return bytes[0] != '\0';
    } else if constexpr (std::is_arithmetic_v<T>) {
        if (bytes.size() != sizeof(T)) detail::raiseBinarySizeError(bytes.size());
        char buffer[sizeof(T)];
        std::memcpy(buffer, bytes.data(), sizeof(T));
        adjustHighEndian(buffer, sizeof(T), sizeof(T));
        T value;
        std::memcpy(&value, buffer, sizeof(T));
        return value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return std::string(bytes);
    } else {
        static_assert(is_vector_v<T>, "no binary form for this type");
        using E = typename T::value_type;
        T result;
        if constexpr (std::is_arithmetic_v<E>) {
            constexpr std::size_t element_size = std::is_same_v<E, bool> ? 1 : sizeof(E);
            if (bytes.size() % element_size != 0) detail::raiseBinarySizeError(bytes.size());
            for (std::size_t offset = 0; offset < bytes.size(); offset += element_size)
                result.push_back(fromBinary<E>(bytes.substr(offset, element_size)));
        } else {
            std::size_t offset = 0;
            while (offset < bytes.size()) {
                if (bytes.size() - offset < 4) detail::raiseBinarySizeError(bytes.size());
                auto length = fromBinary<uint32_t>(bytes.substr(offset, 4));
                offset += 4;
                if (bytes.size() - offset < length) detail::raiseBinarySizeError(bytes.size());
                result.push_back(fromBinary<E>(bytes.substr(offset, length)));
                offset += length;
            }
        }
        return result;
    }
}

}  // namespace zorv::config::codec
