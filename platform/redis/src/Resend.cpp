#include "Resend.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zorv::redis::detail {
namespace {

// Commands whose second run changes neither the data nor the reply.
constexpr std::array<std::string_view, 8> kRepeatable{"GET",    "GETRANGE", "MGET", "STRLEN",
                                                      "EXISTS", "PTTL",     "TTL",  "MSET"};

// SET key value, optionally with EX or PX: the same bytes again, the time to live counted from
// the second run. NX, XX, GET and KEEPTTL make the reply or the result depend on what was there.
bool plain_set(const Args& command) {
    if (command.size() == 3) return true;
    return command.size() == 5 && (command[3] == "PX" || command[3] == "EX");
}

}  // namespace

Resend resend_of(const Args& command) {
    if (command.empty()) return Resend::Never;
    const std::string_view name = command[0];
    if (name == "SET") return plain_set(command) ? Resend::Safe : Resend::Never;
    return std::find(kRepeatable.begin(), kRepeatable.end(), name) != kRepeatable.end() ? Resend::Safe : Resend::Never;
}

Resend resend_of(const std::vector<Args>& commands) {
    for (const Args& command : commands)
        if (resend_of(command) == Resend::Never) return Resend::Never;
    return Resend::Safe;
}

}  // namespace zorv::redis::detail
