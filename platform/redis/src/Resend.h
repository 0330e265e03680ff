#pragma once
// Which commands may be sent a second time. A pooled connection is reused without asking whether
// the server still holds it (that costs a system call per command); when the server had closed
// it, the command fails and goes again on a new connection. That is sound only for a command
// that leaves the same data and gives the same reply when run twice: the failure may also come
// after the server ran it (the connection killed while the reply was on its way). Every other
// command goes once, on a connection checked just before (one poll), and a failure that may have
// come after it left is raised (IoError::maybe_sent()).

#include <vector>

#include "Protocol.h"

namespace zorv::redis::detail {

enum class Resend {
    Safe,   // a read, MSET, SET without a condition
    Never,  // anything else: DEL, PUBLISH, EVAL, SET NX, PERSIST, expiry, transactions, ...
};

// Names are matched as written in capitals; any other spelling counts as Never.
Resend resend_of(const Args& command);
// Safe only when every command is.
Resend resend_of(const std::vector<Args>& commands);

}  // namespace zorv::redis::detail
