// SPDX-License-Identifier: MIT
#include "bcrypt/radix64.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace {

TEST(Radix64, DecodeRefusesAnythingButTheOneEncoding) {
    struct Case {
        std::string_view text;
        bool accepted;
    };
    // 16 bytes take 22 characters; the last carries two bits, so only
    // '.', 'O', 'e' and 'u' can end a salt.
    const Case cases[] = {
        {"......................", true},   {"zzzzzzzzzzzzzzzzzzzzzu", true},
        {"zzzzzzzzzzzzzzzzzzzzzz", false},   // low bits of the last character set
        {".....................", false},    // one short
        {".......................", false},  // one long
        {".........+............", false},   // Base64's '+' is not in the alphabet
        {"..........=...........", false},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 16> out{};
        EXPECT_EQ(bcrypt::radix64_decode(c.text, out), c.accepted) << c.text;
    }
}

}  // namespace
