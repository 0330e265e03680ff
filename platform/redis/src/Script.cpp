/*
 * Keeps a script's text with its SHA-1 digest, written as 40 lowercase hex digits.
 */
#include "redis/Script.h"

#include <boost/uuid/detail/sha1.hpp>

#include <cstdio>

namespace zorv::redis {

namespace {

std::string sha1_hex(const std::string& text) {
    boost::uuids::detail::sha1 sha1;
    sha1.process_bytes(text.data(), text.size());
    boost::uuids::detail::sha1::digest_type words;
    sha1.get_digest(words);
    char hex[41];
    // Each write ends in a NUL that the next one overwrites; the last lands in hex[40].
    for (int i = 0; i < 5; ++i) std::snprintf(hex + 8 * i, 9, "%08x", words[i]);
    return std::string(hex, 40);
}

}  // namespace

Script::Script(std::string text) : m_text(std::move(text)), m_digest(sha1_hex(m_text)) {}

}  // namespace zorv::redis
