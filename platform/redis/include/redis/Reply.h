#pragma once
// A server reply as a plain value (RESP2), for results that have no fixed type, such as the
// replies a transaction's EXEC returns.

#include <string>
#include <vector>

namespace zorv::redis {

struct Reply {
    enum class Type { Nil, Integer, String, Status, Error, Array };

    Type type = Type::Nil;
    long long integer = 0;        // Integer
    std::string text;             // String (binary-safe), Status, Error (the server's text)
    std::vector<Reply> elements;  // Array
};

}  // namespace zorv::redis
