// SPDX-License-Identifier: MIT
// known_answers VECTOR-FILE: checks the hasher against the bcrypt known
// answers (tests/vectors/bcrypt.txt: password in hex or "-", cost, salt in
// hex, hash), with every extraction variant that this CPU has. For builds
// whose toolchain links no C++ runtime, and so no GoogleTest: it needs the C
// library alone. Prints one line per mismatch and a count; exits 0 only if
// every answer matched.

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "bcrypt/bcrypt.h"
#include "bcrypt/variants.h"
#include "hex_digit.h"

namespace {

// Hex digits into `bytes`; the size, or -1 if the text is not whole bytes of hex.
template <std::size_t size>
int from_hex(std::string_view hex, std::array<std::uint8_t, size>& bytes) {
    if (hex == "-") {
        return 0;
    }
    if (hex.size() % 2 != 0 || hex.size() / 2 > size) {
        return -1;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = test_support::hex_digit(hex[i]);
        const int low = test_support::hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return -1;
        }
        bytes[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return static_cast<int>(hex.size() / 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: known_answers VECTOR-FILE\n", stderr);
        return 64;
    }
    std::FILE* file = std::fopen(argv[1], "r");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 66;
    }
    constexpr std::array extractions{bcrypt::detail::Extraction::portable, bcrypt::detail::Extraction::bmi1};
    int checked = 0;
    int wrong = 0;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
        std::array<char, 160> password_hex{};
        std::array<char, 40> salt_hex{};
        std::array<char, 80> expected{};
        unsigned cost = 0;
        if (std::sscanf(line.data(), "%159s %u %39s %79s", password_hex.data(), &cost, salt_hex.data(),
                        expected.data()) != 4) {
            continue;
        }
        std::array<std::uint8_t, bcrypt::max_password_size> password{};
        bcrypt::Salt salt{};
        const int password_size = from_hex(password_hex.data(), password);
        if (password_size < 0 || from_hex(salt_hex.data(), salt) != static_cast<int>(salt.size())) {
            std::printf("unreadable line: %s", line.data());
            ++wrong;
            continue;
        }
        for (const auto extraction : extractions) {
            if (!bcrypt::detail::cpu_supports(extraction)) {
                continue;
            }
            const auto result = bcrypt::detail::hash_password_with_salt(
                extraction, std::span(password).first(static_cast<std::size_t>(password_size)), cost, salt);
            ++checked;
            if (!result.ok() || result.text() != std::string_view(expected.data())) {
                std::printf("password %s, cost %u, variant %d: got %.60s, expected %s\n", password_hex.data(), cost,
                            static_cast<int>(extraction), result.hash.data(), expected.data());
                ++wrong;
            }
        }
    }
    std::fclose(file);
    std::printf("%d of %d known answers matched\n", checked - wrong, checked);
    return wrong == 0 && checked >= 15 ? 0 : 1;
}
