// SPDX-License-Identifier: MIT
#pragma once
// bcrypt's radix-64: RFC 4648 Base64 bit order with the alphabet
// "./A-Za-z0-9" and no padding, so n bytes become ceil(4n/3) characters.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bcrypt {

inline constexpr std::string_view radix64_alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

constexpr std::size_t radix64_encoded_size(std::size_t byte_count) noexcept { return (byte_count * 4 + 2) / 3; }

// Writes radix64_encoded_size(bytes.size()) characters to `out`, which must
// hold at least that many.
void radix64_encode(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept;

// The inverse: fills `out` from exactly radix64_encoded_size(out.size())
// characters. Refuses (returns false) a wrong length, a character outside
// the alphabet, and unused low bits in the last character that are not zero,
// so that every byte string has exactly one accepted text.
[[nodiscard]] bool radix64_decode(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace bcrypt
