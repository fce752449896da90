// SPDX-License-Identifier: MIT
#include "bcrypt/blowfish.h"

#include <gtest/gtest.h>

#include "vector_file.h"

namespace {

using bcrypt::detail::Block;

// The first byte is the most significant: 01 02 03 04 gives 0x01020304. Widening before the shift
// keeps a byte of 0x80 or more out of int's sign bit.
std::uint32_t big_endian_word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

TEST(Blowfish, MatchesIndependentImplementationOnEcbBlocks) {
    const auto rows = test_support::read_vector_file("blowfish.txt");
    ASSERT_GE(rows.size(), 20u);
    for (const auto& row : rows) {
        SCOPED_TRACE("key " + row[0] + ", block " + row[1]);
        const auto key = test_support::from_hex(row[0]);
        const auto plain = test_support::from_hex(row[1]);
        const auto cipher = test_support::from_hex(row[2]);

        // Each row needs its own copy, because expand_key changes the state in place and a reused
        // one would still carry the previous row's key.
        bcrypt::detail::BlowfishState state = bcrypt::detail::initial_state;
        bcrypt::detail::expand_key(state, bcrypt::detail::cyclic_key_words(key));
        // Bytes 0 to 3 of the block form the left half, 4 to 7 the right.
        const Block out = bcrypt::detail::encrypt(state, {big_endian_word(plain, 0), big_endian_word(plain, 4)});
        EXPECT_EQ(out.left, big_endian_word(cipher, 0));
        EXPECT_EQ(out.right, big_endian_word(cipher, 4));
    }
}

}  // namespace
