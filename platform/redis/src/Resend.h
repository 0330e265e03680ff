#pragma once
// Which commands may be sent a second time. A pooled connection is reused without asking whether
// the server still holds it (that costs a system call per command); when the server had closed
// it, the command fails and goes again on a new connection. That is sound only for a read: the
// failure may also come after the server ran it (the connection killed while the reply was on its
// way), and a write run again then could overwrite a newer write of another client. Every other
// command, every write among them, goes once, on a connection checked just before (one poll), and
// a failure that may have come after it left is raised (IoError::maybe_sent()).

#include <vector>

#include "Protocol.h"

namespace zorv::redis::detail {

enum class Resend {
    Safe,   // a read: GET, GETRANGE, MGET, STRLEN, EXISTS, PTTL, TTL
    Never,  // anything else: SET, MSET, DEL, PUBLISH, EVAL, PERSIST, expiry, transactions, ...
};

// Names are matched as written in capitals; any other spelling counts as Never.
Resend resend_of(const Args& command);
// Safe only when every command is.
Resend resend_of(const std::vector<Args>& commands);

}  // namespace zorv::redis::detail
