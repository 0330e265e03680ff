#pragma once
// Errors of the URI type: a text that is not a URI, and a bad percent-escape.

#include <stdexcept>
#include <string>

namespace zorv::kesh {

// Raised when a text is not a URI (or a built URI does not read back as its parts).
// what() names the fault and quotes the offending text.
class uri_syntax_error : public std::runtime_error {
public:
    explicit uri_syntax_error(const std::string& message) : std::runtime_error(message) {}
};

// Raised by percent_decode for "%" not followed by two hex digits.
class percent_decoding_error : public uri_syntax_error {
public:
    explicit percent_decoding_error(const std::string& message) : uri_syntax_error(message) {}
};

}  // namespace zorv::kesh
