#pragma once
// Errors of the Redis client layer. Every failure of a command, a connection, the pool, a
// subscriber or a transaction is raised as `Error` or one of its subclasses; what() carries the
// text (for `ReplyError` the server's own error text, unchanged except as noted below).
//
//   Error                 base; also raised for a pool wait time-out, a reply of an unexpected
//                         type, too many cluster redirections and a multi-slot MSET on a cluster
//   ├─ IoError            connecting, sending or receiving failed; the connection is dropped.
//   │                     maybe_sent() tells whether the command may have reached the server
//   │  ├─ TimeoutError    no reply within the socket time-out (a subscriber stays usable);
//   │  │                  server() names the server (a cluster: the node) that did not answer
//   │  └─ ClosedError     the server closed the connection
//   └─ ReplyError         the server answered with an error reply (WRONGTYPE, CROSSSLOT, ...); a
//                         refused login (AUTH) or SELECT while connecting names the server first

#include <stdexcept>
#include <string>

namespace zorv::redis {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class IoError : public Error {
public:
    explicit IoError(const std::string& message, bool maybe_sent = true) : Error(message), m_maybe_sent(maybe_sent) {}
    // False only when the command surely never left: the connection could not be made, or sending
    // failed before its first byte. Then it did not run and may go to another server; otherwise
    // it may have run although no reply came.
    bool maybe_sent() const { return m_maybe_sent; }

private:
    bool m_maybe_sent;
};

class TimeoutError : public IoError {
public:
    TimeoutError(const std::string& message, const std::string& server, bool maybe_sent = true)
        : IoError(message, maybe_sent), m_server(server) {}
    // "host:port" as ConnectionOptions::address() gives it.
    const std::string& server() const { return m_server; }

private:
    std::string m_server;
};

class ClosedError : public IoError {
public:
    explicit ClosedError(const std::string& message, bool maybe_sent = true) : IoError(message, maybe_sent) {}
};

class ReplyError : public Error {
public:
    explicit ReplyError(const std::string& message) : Error(message) {}
};

}  // namespace zorv::redis
