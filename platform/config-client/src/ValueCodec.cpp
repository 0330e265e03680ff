/*
 * Helpers for reading and writing values: byte-order conversion in place, trimming of text, and
 * the error for a binary value of the wrong size.
 */
#include "config/ValueCodec.h"

#include <algorithm>

#include "config/AdjustHighEndian.h"
#include "config/QevConfigExceptions.h"
#include "error/CreateExceptionObject.h"

namespace zorv::config {

// On a little-endian host each element is reversed by itself: size 8 with element_size 4 reverses
// bytes 0-3, then 4-7. A tail shorter than one element is left as it is.
void adjustHighEndian(char* data, std::size_t size, std::size_t element_size) {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) return;
    if (element_size < 2) return;
    for (std::size_t offset = 0; offset + element_size <= size; offset += element_size)
        std::reverse(data + offset, data + offset + element_size);
}

namespace codec::detail {

std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    // Text of blanks only ends here; substr() would throw on npos as its start.
    if (first == std::string_view::npos) return std::string_view();
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void raiseBinarySizeError(std::size_t size) {
    throw QEV_CREATE_EXCEPTION(QevConfigException,
                               "A binary value of " + std::to_string(size) + " bytes does not hold a value of its type");
}

}  // namespace codec::detail
}  // namespace zorv::config
