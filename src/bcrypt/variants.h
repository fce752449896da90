// SPDX-License-Identifier: MIT
#pragma once
// The hash with each way of extracting S-box indices. hash_password_with_salt
// uses the fastest that the CPU supports; tests run every variant that the
// CPU can, so that each is checked against the known answers.

#include "bcrypt.h"
#include "blowfish.h"

namespace bcrypt::detail {

[[nodiscard]] bool cpu_supports(Extraction extraction) noexcept;

// The variant that hash_password_with_salt runs on this CPU.
[[nodiscard]] Extraction chosen_extraction() noexcept;

[[nodiscard]] constexpr const char* extraction_name(Extraction extraction) noexcept {
    return extraction == Extraction::bmi1 ? "bmi1" : "portable";
}

// `extraction` must be one that cpu_supports.
[[nodiscard]] HashResult hash_password_with_salt(Extraction extraction, std::span<const std::uint8_t> password,
                                                 unsigned cost, const Salt& salt) noexcept;

}  // namespace bcrypt::detail
