#pragma once
// Texts of the object-store protocol: object names, URLs, payload hashes, error documents and the
// masking of credentials. Pure functions, shared by the client and its tests.

#include <cstddef>
#include <string>
#include <string_view>

#include "storage/S3Configuration.h"

namespace zorv::storage::detail {

// SHA-256 of the empty payload, the hash a body-less request signs.
inline constexpr const char* kEmptyPayloadSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encodes every byte outside the RFC 3986 unreserved set (letters, digits, "-._~") as
// "%XX" with upper-case hex, the form the request signature expects. With `keep_slash`, "/" is
// copied as is, so a path keeps its segments.
std::string PercentEncode(std::string_view text, bool keep_slash);

// Name of the object in the bucket: the folder, then the key; a "/" is put between them when the
// folder is not empty and does not end in one.
std::string ObjectName(std::string_view folder, std::string_view key);

// Path-style URL of an object: the endpoint without trailing "/", the encoded bucket, the encoded
// object name.
std::string ObjectUrl(std::string_view endpoint, std::string_view bucket, std::string_view object_name);

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const char* data, size_t size);

// Empty when the settings can be used; otherwise why not. Never mentions the credentials.
std::string CheckConfiguration(const S3Configuration& configuration);

struct StoreError {
    std::string code;     // <Code> of the error document, empty when there is none
    std::string message;  // <Message>, else the start of the raw answer
};

// Reads the error document of a failed request. Entities of the five predefined XML kinds are
// decoded; an answer without <Message> gives its first kMaxRawMessage bytes instead.
inline constexpr size_t kMaxRawMessage = 512;
StoreError ParseStoreError(std::string_view body);

// `text` with every occurrence of the non-empty `first` and `second` replaced by "***".
std::string MaskCredentials(std::string text, const std::string& first, const std::string& second);

}  // namespace zorv::storage::detail
