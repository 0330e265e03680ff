#pragma once
// Cluster key slots: CRC16 (XMODEM) of the key, or of its hash tag, modulo 16384.

#include <cstdint>
#include <string_view>

namespace zorv::redis::detail {

constexpr int kSlotCount = 16384;

std::uint16_t crc16(std::string_view data);

// Hash tag rule: when the key has a "{" followed later by a "}" with at least one byte between
// them (the first "{" and the first "}" after it), only those bytes are hashed; otherwise the
// whole key is.
int key_slot(std::string_view key);

}  // namespace zorv::redis::detail
