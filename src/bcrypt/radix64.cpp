// SPDX-License-Identifier: MIT
#include "radix64.h"

#include <algorithm>

namespace bcrypt {

// Converts bytes to radix-64 text and back through a 24-bit group, three bytes against four
// characters with the first in the highest bits; a short last group is filled with zero bits,
// which the decoder requires to find again.
void radix64_encode(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept {
    std::size_t written = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t present = std::min<std::size_t>(3, bytes.size() - i);
        unsigned group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < present ? bytes[i + k] : 0u);
        }
        // A lone last byte 0xff makes the group 0xff0000 and two characters, indices 63 and 48:
        // "9u".
        for (std::size_t k = 0; k < radix64_encoded_size(present); ++k) {
            out[written++] = radix64_alphabet[(group >> (18 - 6 * k)) & 0x3f];
        }
    }
}

// A refusal in a later group leaves the earlier groups' bytes already written to `out`.
bool radix64_decode(std::string_view text, std::span<std::uint8_t> out) noexcept {
    // This equality also keeps text[read++] below within bounds.
    if (text.size() != radix64_encoded_size(out.size())) {
        return false;
    }
    std::size_t read = 0;
    for (std::size_t i = 0; i < out.size(); i += 3) {
        const std::size_t present = std::min<std::size_t>(3, out.size() - i);
        const std::size_t characters = radix64_encoded_size(present);
        unsigned group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            unsigned sextet = 0;
            if (k < characters) {
                const auto position = radix64_alphabet.find(text[read++]);
                if (position == std::string_view::npos) {
                    return false;
                }
                sextet = static_cast<unsigned>(position);
            }
            group = (group << 6) | sextet;
        }
        // One byte leaves 16 bits unused, so "9u" passes but "9v" (0xff1000) is refused; a full
        // group leaves none, and the mask is zero.
        const unsigned unused_bits = 24 - 8 * static_cast<unsigned>(present);
        if ((group & ((1u << unused_bits) - 1)) != 0) {
            return false;
        }
        for (std::size_t k = 0; k < present; ++k) {
            out[i + k] = static_cast<std::uint8_t>(group >> (16 - 8 * k));
        }
    }
    return true;
}

}  // namespace bcrypt
