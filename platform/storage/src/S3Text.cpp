/*
 * Builds the texts a request needs and reads the ones a failed request brings back, with no state
 * kept between calls. ObjectName joins folder and key unencoded, and ObjectUrl encodes the result
 * once; encoding earlier would turn "%20" into "%2520". CheckConfiguration reports a problem as
 * text and leaves raising to its caller. ParseStoreError returns the store's words unmasked, so
 * they need MaskCredentials before they are shown or logged.
 */
#include "S3Text.h"

#include <openssl/evp.h>

#include <cctype>
#include <stdexcept>

namespace zorv::storage::detail {
namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Only `text` is lower-cased, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Text between <tag> and </tag>, entities decoded; `found` tells whether the element is there.
std::string ElementText(std::string_view body, std::string_view tag, bool& found) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    found = false;
    auto begin = body.find(open);
    if (begin == std::string_view::npos) return {};
    begin += open.size();
    auto end = body.find(close, begin);
    if (end == std::string_view::npos) return {};
    found = true;
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string text;
    std::string_view raw = body.substr(begin, end - begin);
    // One pass decodes each entity once: "&amp;lt;" gives "&lt;", not "<". An unknown or cut-off
    // entity is copied as it stands, beginning with its "&".
    for (size_t i = 0; i < raw.size();) {
        bool replaced = false;
        if (raw[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (raw.substr(i, entity.size()) == entity) {
                    text.push_back(c);
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) text.push_back(raw[i++]);
    }
    return text;
}

}  // namespace

std::string PercentEncode(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The unsigned value keeps the table index in range for bytes above 0x7F: 0xC3 gives 12
        // and 3, hence "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c) || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// "a/b" and "k" give "a/b/k". A "/" that starts the key is kept, so "a/" and "/k" give "a//k".
std::string ObjectName(std::string_view folder, std::string_view key) {
    std::string name(folder);
    if (!name.empty() && name.back() != '/') name.push_back('/');
    name.append(key);
    return name;
}

std::string ObjectUrl(std::string_view endpoint, std::string_view bucket, std::string_view object_name) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    std::string url(endpoint);
    url.push_back('/');
    url += PercentEncode(bucket, false);
    url.push_back('/');
    // Slashes of the name stay path separators, while a "/" in the bucket is encoded above. An
    // empty name leaves a URL ending in "BUCKET/".
    url += PercentEncode(object_name, true);
    return url;
}

// The digest has 32 bytes, so the text has 64 characters. A failure raises std::runtime_error, not
// the storage exception.
std::string Sha256Hex(const char* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 of the payload failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

std::string CheckConfiguration(const S3Configuration& configuration) {
    std::string_view endpoint = configuration.s3_endpoint;
    size_t scheme = StartsWithNoCase(endpoint, "http://") ? 7 : StartsWithNoCase(endpoint, "https://") ? 8 : 0;
    if (scheme == 0 || endpoint.size() == scheme)
        return "the endpoint \"" + configuration.s3_endpoint + "\" is no http:// or https:// URL";
    if (configuration.bucket_name.empty()) return "the bucket name is empty";
    // The region is a field of the signing parameter "aws:amz:REGION:s3".
    if (configuration.s3_location.empty()) return "the location (region) is empty";
    for (unsigned char c : configuration.s3_location)
        if (!std::isalnum(c) && c != '-' && c != '_')
            return "the location (region) \"" + configuration.s3_location + "\" is no region name";
    if (configuration.access_key.empty() || configuration.secret_key.empty())
        return "the access key or the secret key is empty";
    return {};
}

StoreError ParseStoreError(std::string_view body) {
    StoreError error;
    bool has_code = false;
    bool has_message = false;
    error.code = ElementText(body, "Code", has_code);
    error.message = ElementText(body, "Message", has_message);
    // Decided by the element's presence, not its text: an empty <Message> stays empty, while a
    // body without one gives its raw start.
    if (!has_message) error.message = std::string(body.substr(0, kMaxRawMessage));
    return error;
}

std::string MaskCredentials(std::string text, const std::string& first, const std::string& second) {
    for (const std::string* secret : {&first, &second}) {
        if (secret->empty()) continue;
        // The search resumes behind the three asterisks just written, so a secret that itself
        // consists of asterisks cannot match its own mask forever.
        for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3))
            text.replace(at, secret->size(), "***");
    }
    return text;
}

}  // namespace zorv::storage::detail
