// SPDX-License-Identifier: MIT
#pragma once
// bcrypt password hashing (Provos and Mazières, 1999), version 2a.
//
// Contract:
// - The password is a byte string of 0 to 72 bytes. Every byte counts as an
//   unsigned value; none is special. The key is the password followed by one
//   zero byte, cut at 72 bytes, so a 72-byte password is used whole.
//   A longer password is refused, never shortened.
// - The cost is 4 to 31: the setup runs 2^cost rounds. Others are refused.
// - hash_password draws a fresh 16-byte salt from getrandom(2) on every call
//   and nothing else; if that source fails, or is interrupted at every one
//   of a few tries in a row (retry.h), it refuses and reports errno.
// - On success the result holds the 60-character hash string
//   "$2a$" cost "$" salt(22) checksum(31) and the refusal is `none`; on a
//   refusal the hash string is all zero bytes.
// - The hasher keeps its working state (the cipher state, key and salt, about
//   4.4 KiB) in storage of the calling thread's own, not on the stack, and
//   wipes it before it returns; its stack frames take under 1 KiB. It never
//   allocates, throws or writes anywhere but the result and that storage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bcrypt {

inline constexpr std::size_t salt_size = 16;
inline constexpr std::size_t max_password_size = 72;
inline constexpr std::size_t hash_string_size = 60;
inline constexpr unsigned min_cost = 4;
inline constexpr unsigned max_cost = 31;

using Salt = std::array<std::uint8_t, salt_size>;
using HashString = std::array<char, hash_string_size>;

enum class Refusal {
    none,
    password_too_long,
    cost_out_of_range,
    random_source_failed,
};

struct HashResult {
    HashString hash{};
    Refusal refusal = Refusal::none;
    int error_number = 0;  // errno behind random_source_failed (0: the source gave nothing), else 0

    [[nodiscard]] bool ok() const noexcept { return refusal == Refusal::none; }
    [[nodiscard]] std::string_view text() const noexcept { return {hash.data(), hash.size()}; }
};

// Hashes `password` at `cost` with a fresh salt from the system's secure
// random source.
[[nodiscard]] HashResult hash_password(std::span<const std::uint8_t> password, unsigned cost) noexcept;

// The same with a salt chosen by the caller: for tests, fuzzing and benchmarks.
[[nodiscard]] HashResult hash_password_with_salt(std::span<const std::uint8_t> password, unsigned cost,
                                                 const Salt& salt) noexcept;

// A short lower-case reason for a refusal, fit to follow "mkbcrypt: ".
[[nodiscard]] std::string_view describe(Refusal refusal) noexcept;

}  // namespace bcrypt
