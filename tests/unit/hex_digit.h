// SPDX-License-Identifier: MIT
#pragma once
// One hex digit's value, or -1: the vector files' readers take two digits a
// byte and nothing else, where sscanf's %2x and stoul would also take a sign
// or a space, and so read a damaged line rather than refuse it.

namespace test_support {

constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace test_support
