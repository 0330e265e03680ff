#include "Resend.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zorv::redis::detail {
namespace {

// Reads: a second run changes nothing and gives the same reply. A write run again after the
// connection was lost could overwrite a newer write of another client.
constexpr std::array<std::string_view, 7> kRepeatable{"GET", "GETRANGE", "MGET", "STRLEN", "EXISTS", "PTTL", "TTL"};

}  // namespace

Resend resend_of(const Args& command) {
    if (command.empty()) return Resend::Never;
    return std::find(kRepeatable.begin(), kRepeatable.end(), command[0]) != kRepeatable.end() ? Resend::Safe
                                                                                             : Resend::Never;
}

Resend resend_of(const std::vector<Args>& commands) {
    for (const Args& command : commands)
        if (resend_of(command) == Resend::Never) return Resend::Never;
    return Resend::Safe;
}

}  // namespace zorv::redis::detail
