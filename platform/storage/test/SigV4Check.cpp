/*
 * Takes an Authorization header apart and computes the signature that the received request should
 * carry. Parsing comes first, because the scope and the list of signed headers it yields steer the
 * computation. The caller then compares the result with the parsed signature; no function here
 * does that. The helpers keep no state between calls.
 */
#include "SigV4Check.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sstream>

#include "S3Text.h"

namespace zorv::storage::testing {
namespace {

// Returns the raw digest, 32 bytes for SHA-256, because it serves directly as the key of the next
// HMAC.
std::string Hmac(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
}

// Bytes are read as unsigned char so that c >> 4 stays within 0 to 15; 0xAF gives "af".
std::string Hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 0x0F]);
    }
    return hex;
}

// Empty parts in the middle are kept, but a separator at the end adds none: "a;b;" gives two
// parts.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

}  // namespace

// On false, out may already hold some fields. Fields with other names are ignored.
bool ParseSigV4Authorization(const std::string& header, SigV4Authorization& out) {
    const std::string algorithm = "AWS4-HMAC-SHA256 ";
    if (header.rfind(algorithm, 0) != 0) return false;
    bool has_credential = false, has_headers = false, has_signature = false;
    for (std::string field : Split(header.substr(algorithm.size()), ',')) {
        field.erase(0, field.find_first_not_of(' '));
        size_t equals = field.find('=');
        if (equals == std::string::npos) return false;
        const std::string name = field.substr(0, equals);
        const std::string value = field.substr(equals + 1);
        if (name == "Credential") {
            // Cut at the first slash: "AK/d/r/s3/aws4_request" gives the key "AK" and the scope
            // "d/r/s3/aws4_request".
            size_t slash = value.find('/');
            if (slash == std::string::npos) return false;
            out.access_key = value.substr(0, slash);
            out.scope = value.substr(slash + 1);
            has_credential = true;
        } else if (name == "SignedHeaders") {
            out.signed_headers = Split(value, ';');
            has_headers = true;
        } else if (name == "Signature") {
            out.signature = value;
            has_signature = true;
        }
    }
    return has_credential && has_headers && has_signature;
}

std::string ExpectedSigV4Signature(const ReceivedRequest& request, const SigV4Authorization& authorization,
                                   const std::string& secret_key) {
    // Path and query are used exactly as received, neither encoded again nor sorted.
    const size_t question = request.target.find('?');
    std::string canonical = request.method + "\n" + request.target.substr(0, question) + "\n" +
                            (question == std::string::npos ? "" : request.target.substr(question + 1)) + "\n";
    std::string signed_list;
    // Headers follow the order of the SignedHeaders list.
    for (const auto& name : authorization.signed_headers) {
        canonical += name + ":" + request.Header(name) + "\n";
        signed_list += (signed_list.empty() ? "" : ";") + name;
    }
    canonical += "\n" + signed_list + "\n" + request.Header("x-amz-content-sha256");

    const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + request.Header("x-amz-date") + "\n" +
                                       authorization.scope + "\n" +
                                       detail::Sha256Hex(canonical.data(), canonical.size());
    const std::vector<std::string> scope = Split(authorization.scope, '/');
    // The empty result cannot equal a real signature, which has 64 digits.
    if (scope.size() != 4) return {};
    std::string key = "AWS4" + secret_key;
    // Each HMAC result becomes the key for the next scope part, so the order of the parts matters.
    for (const auto& part : scope) key = Hmac(key, part);
    return Hex(Hmac(key, string_to_sign));
}

}  // namespace zorv::storage::testing
