#pragma once
// Percent-decoding of URI components (RFC 3986 section 2.1).

#include <string>
#include <string_view>

namespace zorv::kesh {

// Replaces every "%XX" (hex digits, either case) by the byte it names; everything else, '+'
// included, is copied as is. A "%" without two hex digits after it raises percent_decoding_error.
std::string percent_decode(std::string_view text);

}  // namespace zorv::kesh
