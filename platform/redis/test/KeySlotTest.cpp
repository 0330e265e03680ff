#include <gtest/gtest.h>

#include "KeySlot.h"

namespace zorv::redis::detail {
namespace {

using namespace std::string_literals;

TEST(KeySlot, Crc16Xmodem) {
    EXPECT_EQ(crc16("123456789"), 0x31C3);
    EXPECT_EQ(crc16(""), 0);
    EXPECT_EQ(key_slot("123456789"), 12739);
    EXPECT_EQ(key_slot("foo"), 12182);
    EXPECT_EQ(key_slot(""), 0);
}

TEST(KeySlot, HashTagRule) {
    struct Case {
        std::string key;
        std::string hashed;  // the bytes whose CRC16 gives the slot
    };
    const std::vector<Case> cases{
        {"{user1000}.following", "user1000"},
        {"{user1000}.followers", "user1000"},
        {"foo{}{bar}", "foo{}{bar}"},   // empty first tag: the whole key
        {"foo{{bar}}zap", "{bar"},       // first "{" and the first "}" after it
        {"foo{bar}{zap}", "bar"},        // only the first tag counts
        {"}{x}", "x"},                   // a "}" before the "{" does not count
        {"{", "{"},
        {"ab{cd", "ab{cd"},              // no closing brace
        {"a{\0b}c"s, "\0b"s},            // binary-safe
    };
    for (const auto& c : cases) EXPECT_EQ(key_slot(c.key), crc16(c.hashed) % 16384) << c.key;
    EXPECT_EQ(key_slot("{user1000}.following"), key_slot("{user1000}.followers"));
    EXPECT_NE(key_slot("foo{}{bar}"), key_slot("bar"));
}

}  // namespace
}  // namespace zorv::redis::detail
