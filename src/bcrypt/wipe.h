// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstring>

namespace bcrypt {

// Zeroes memory that held a secret. explicit_bzero is a call the compiler
// must keep, unlike a memset of an object that is about to die. An empty
// range may come with a null pointer, which explicit_bzero must not see.
inline void wipe(void* data, std::size_t size) noexcept {
    if (size != 0) {
        ::explicit_bzero(data, size);
    }
}

template <typename Object>
inline void wipe(Object& object) noexcept {
    wipe(&object, sizeof object);
}

}  // namespace bcrypt
