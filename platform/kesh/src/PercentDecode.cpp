/*
 * Decodes in one left-to-right pass into a string reserved at the input's length, which is enough
 * because an escape shrinks three characters to one byte.
 */
#include "kesh/PercentDecode.h"

#include "kesh/UriSyntaxError.h"

namespace zorv::kesh {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A missing digit counts as -1 like a bad one, so "%4" at the end raises the error instead
        // of reading past the text.
        const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            throw percent_decoding_error("invalid percent-escape in \"" + std::string(text) +
                                         "\" at offset " + std::to_string(i));
        }
        // For "%4a" this is 4 * 16 + 10 = 74, the letter J.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace zorv::kesh
