// SPDX-License-Identifier: MIT
// bcrypt's radix-64: encoding then decoding gives the bytes back, and any
// text that decodes is the one encoding of what it decodes to.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bcrypt/radix64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    std::vector<char> text(bcrypt::radix64_encoded_size(size));
    bcrypt::radix64_encode(bytes, text);
    std::vector<std::uint8_t> decoded(size);
    if (!bcrypt::radix64_decode({text.data(), text.size()}, decoded) ||
        !std::equal(decoded.begin(), decoded.end(), bytes.begin())) {
        std::abort();
    }

    // The same input read as text: if it decodes, it must re-encode to itself.
    const std::string_view as_text(reinterpret_cast<const char*>(data), size);
    for (std::size_t byte_count : {size * 3 / 4, size * 3 / 4 + 1}) {
        std::vector<std::uint8_t> out(byte_count);
        if (bcrypt::radix64_decode(as_text, out)) {
            std::vector<char> again(bcrypt::radix64_encoded_size(byte_count));
            bcrypt::radix64_encode(out, again);
            if (std::string_view(again.data(), again.size()) != as_text) {
                std::abort();
            }
        }
    }
    return 0;
}
