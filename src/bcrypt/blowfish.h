// SPDX-License-Identifier: MIT
#pragma once
// Blowfish (Schneier, 1993): the 64-bit block cipher under bcrypt, with the
// key expansion that bcrypt's setup repeats. Internal to the hasher; exposed
// for known-answer tests of the cipher itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pi_tables.h"

namespace bcrypt::detail {

inline constexpr std::size_t p_array_words = 18;
inline constexpr std::size_t key_words = p_array_words;

struct alignas(64) BlowfishState {
    std::array<std::uint32_t, p_array_words> p;
    std::array<std::array<std::uint32_t, 256>, 4> s;
};

inline constexpr BlowfishState initial_state{pi_p_array, pi_s_boxes};

// How F takes bits 16-23 of its input. Every round waits on the loads that
// this index and x >> 24 feed, so the extraction sits on bcrypt's critical
// path: portably it is a shift and a zero-extension (two dependent steps);
// BMI1's bextr does it in one instruction, which is faster only where it is
// also one micro-operation (bcrypt.cpp says where).
enum class Extraction { portable, bmi1 };

// The index is a std::size_t, the type that subscripts an array on every
// target, so no conversion stands between the extraction and the load.
template <Extraction extraction>
[[gnu::always_inline]] inline std::size_t bits_16_to_23(std::uint32_t x) noexcept {
#if defined(__x86_64__)
    if constexpr (extraction == Extraction::bmi1) {
        std::size_t index;
        // Start 16, length 8. Only those bits are read, so whatever the upper
        // half of the 64-bit register holds does not matter.
        asm("bextr %2, %q1, %0" : "=r"(index) : "r"(x), "r"(std::size_t{0x0810}));
        return index;
    }
#endif
    return (x >> 16) & 0xffU;
}

// The round function F.
template <Extraction extraction>
[[gnu::always_inline]] inline std::uint32_t feistel(const BlowfishState& state, std::uint32_t x) noexcept {
    return ((state.s[0][x >> 24] + state.s[1][bits_16_to_23<extraction>(x)]) ^ state.s[2][(x >> 8) & 0xff]) +
           state.s[3][x & 0xff];
}

struct Block {
    std::uint32_t left;
    std::uint32_t right;
};

// A value as it stands, which the compiler may not fold into a later
// expression: it costs no instruction.
[[gnu::always_inline]] inline std::uint32_t as_computed(std::uint32_t value) noexcept {
    asm("" : "+r"(value));
    return value;
}

// Sixteen rounds, written two at a time so that the halves never swap. Each
// half takes its P entry while F is still on its way, so that one xor stands
// between F's result and the next round: g++ would otherwise reorder the
// first round's xors to put both after F.
template <Extraction extraction = Extraction::portable>
[[gnu::always_inline]] inline Block encrypt(const BlowfishState& state, Block block) noexcept {
    std::uint32_t left = block.left ^ state.p[0];
    std::uint32_t right = block.right;
    // Unrolled whole, so that each P entry is a fixed offset: clang counts
    // the empty asm statements as code and would otherwise keep the loop.
#pragma GCC unroll 8
    for (std::size_t i = 1; i < 17; i += 2) {
        right = as_computed(right ^ state.p[i]) ^ feistel<extraction>(state, left);
        left = as_computed(left ^ state.p[i + 1]) ^ feistel<extraction>(state, right);
    }
    return {right ^ state.p[17], left};
}

// The key as the cipher consumes it: its bytes repeated cyclically and read
// as big-endian 32-bit words, one per P-array entry.
using KeyWords = std::array<std::uint32_t, key_words>;

inline KeyWords cyclic_key_words(std::span<const std::uint8_t> key) noexcept {
    KeyWords words{};
    std::size_t position = 0;
    for (auto& word : words) {
        for (int byte = 0; byte < 4; ++byte) {
            word = (word << 8) | key[position];
            position = position + 1 == key.size() ? 0 : position + 1;
        }
    }
    return words;
}

// Mixes a key into the state, then re-derives every P and S entry in order
// by chained encryption of one block, starting from zero. `mix_in` may alter
// the block before each encryption (bcrypt xors salt words into it).
template <Extraction extraction, typename MixIn>
[[gnu::always_inline]] inline void rederive_state(BlowfishState& state, const KeyWords& key, MixIn mix_in) noexcept {
    for (std::size_t i = 0; i < p_array_words; ++i) {
        state.p[i] ^= key[i];
    }
    Block block{0, 0};
    for (std::size_t i = 0; i < p_array_words; i += 2) {
        mix_in(block);
        block = encrypt<extraction>(state, block);
        state.p[i] = block.left;
        state.p[i + 1] = block.right;
    }
    for (auto& box : state.s) {
        for (std::size_t i = 0; i < box.size(); i += 2) {
            mix_in(block);
            block = encrypt<extraction>(state, block);
            box[i] = block.left;
            box[i + 1] = block.right;
        }
    }
}

// Blowfish's own key schedule when `state` starts from `initial_state`, and
// bcrypt's ExpandKey with an all-zero salt.
template <Extraction extraction = Extraction::portable>
[[gnu::always_inline]] inline void expand_key(BlowfishState& state, const KeyWords& key) noexcept {
    rederive_state<extraction>(state, key, [](Block&) {});
}

// bcrypt's ExpandKey with a salt: before each encryption the block is xored
// with the next two salt words, the four words repeating.
using SaltWords = std::array<std::uint32_t, 4>;

template <Extraction extraction>
inline void expand_key_with_salt(BlowfishState& state, const KeyWords& key, const SaltWords& salt) noexcept {
    std::size_t salt_index = 0;
    rederive_state<extraction>(state, key, [&](Block& block) {
        block.left ^= salt[salt_index];
        block.right ^= salt[salt_index + 1];
        salt_index ^= 2;
    });
}

}  // namespace bcrypt::detail
