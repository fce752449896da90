#include "radix64.h"

#include <algorithm>

namespace bcrypt {

void radix64_encode(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept {
    std::size_t written = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t present = std::min<std::size_t>(3, bytes.size() - i);
        unsigned group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < present ? bytes[i + k] : 0u);
        }
        for (std::size_t k = 0; k < radix64_encoded_size(present); ++k) {
            out[written++] = radix64_alphabet[(group >> (18 - 6 * k)) & 0x3f];
        }
    }
}

}  // namespace bcrypt
