// SPDX-License-Identifier: MIT
// Differential fuzzing: our hash against libxcrypt's crypt_rn for the same
// password, salt and cost. libxcrypt's "$2b$" computes the same algorithm as
// our "$2a$" (only the prefix differs), so the hashes must agree past the
// prefix. Its "$2a$" deliberately reproduces an old sign-extension fault on
// some 8-bit passwords and is no oracle.
//
// Every variant of our hash that the CPU can run is compared.
//
// Input: byte 0 picks the cost (4 or 5), bytes 1-16 are the salt, the rest,
// up to the first zero byte, is the password (at most 100 bytes tried).

#include <crypt.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bcrypt/bcrypt.h"
#include "bcrypt/radix64.h"
#include "bcrypt/variants.h"

namespace {

constexpr std::size_t max_tried_password = 100;

[[noreturn]] void mismatch(std::string_view what, std::string_view ours, std::string_view theirs) {
    std::fprintf(stderr, "%.*s\n  ours:      %.*s\n  libxcrypt: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(ours.size()), ours.data(), static_cast<int>(theirs.size()), theirs.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + bcrypt::salt_size) {
        return 0;
    }
    const unsigned cost = bcrypt::min_cost + (data[0] & 1u);
    bcrypt::Salt salt{};
    std::memcpy(salt.data(), data + 1, salt.size());
    const auto* password_start = data + 1 + salt.size();
    const std::size_t rest = size - 1 - salt.size();
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(password_start, 0, rest));
    const std::size_t password_size = zero != nullptr ? static_cast<std::size_t>(zero - password_start) : rest;
    if (password_size > max_tried_password) {
        return 0;
    }
    const std::span<const std::uint8_t> password(password_start, password_size);

    if (password_size > bcrypt::max_password_size) {
        const bcrypt::HashResult ours = bcrypt::hash_password_with_salt(password, cost, salt);
        if (ours.refusal != bcrypt::Refusal::password_too_long) {
            mismatch("an over-long password was not refused", ours.text(), "(refusal)");
        }
        return 0;
    }

    std::array<char, 7 + 22 + 1> setting{'$', '2', 'b', '$', '0', static_cast<char>('0' + cost), '$'};
    bcrypt::radix64_encode(salt, std::span(setting).subspan(7));
    const std::string key(password.begin(), password.end());
    crypt_data scratch{};
    const char* theirs = crypt_rn(key.c_str(), setting.data(), &scratch, sizeof scratch);
    if (theirs == nullptr) {
        mismatch("libxcrypt refused the setting", setting.data(), "(null)");
    }
    const std::string_view expected(theirs);
    for (const auto extraction : {bcrypt::detail::Extraction::portable, bcrypt::detail::Extraction::bmi1}) {
        if (!bcrypt::detail::cpu_supports(extraction)) {
            continue;
        }
        const bcrypt::HashResult ours = bcrypt::detail::hash_password_with_salt(extraction, password, cost, salt);
        if (!ours.ok()) {
            mismatch("a valid password was refused", bcrypt::describe(ours.refusal), "");
        }
        if (expected.size() != bcrypt::hash_string_size || ours.text().substr(3) != expected.substr(3) ||
            ours.text().substr(0, 3) != "$2a") {
            mismatch("hashes differ", ours.text(), expected);
        }
    }
    return 0;
}
