// SPDX-License-Identifier: MIT
#pragma once
// Reads the known-answer files under tests/vectors: one case a line, fields
// separated by spaces, byte strings in hex ("-" for the empty string). The
// folder comes from the environment (MKBCRYPT_VECTOR_DIR, which CTest sets),
// not from a path compiled in: the objects are then the same in every clone,
// and the compiler cache finds them.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hex_digit.h"

namespace test_support {

// Throws on anything but whole bytes of hex, which fails the test that reads it.
inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    if (hex == "-") {
        return bytes;
    }
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits: " + hex);
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            throw std::invalid_argument("not hex: " + hex);
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// Throws where the folder is not named or the file cannot be read, which fails the test that reads it.
inline std::vector<std::vector<std::string>> read_vector_file(const std::string& name) {
    const char* folder = std::getenv("MKBCRYPT_VECTOR_DIR");
    if (folder == nullptr || *folder == '\0') {
        throw std::runtime_error("set MKBCRYPT_VECTOR_DIR to the folder tests/vectors (ctest does)");
    }
    const std::string path = std::string(folder) + "/" + name;
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string field; fields >> field;) {
            row.push_back(field);
        }
        if (!row.empty()) {
            rows.push_back(row);
        }
    }
    return rows;
}

}  // namespace test_support
