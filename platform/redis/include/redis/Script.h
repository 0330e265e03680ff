#pragma once
// A Lua script together with its SHA-1 digest (as Redis names a script it holds): see
// CommandClient::script_integer, which sends the digest and the text only to a server that does
// not hold the script yet. Immutable once made; may be shared by any number of threads.

#include <string>

namespace zorv::redis {

class Script {
public:
    explicit Script(std::string text);

    const std::string& text() const { return m_text; }
    // 40 lower-case hexadecimal digits.
    const std::string& digest() const { return m_digest; }

private:
    std::string m_text;
    std::string m_digest;
};

}  // namespace zorv::redis
