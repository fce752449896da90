// SPDX-License-Identifier: MIT
#pragma once
// Reads the known-answer files under tests/vectors: one case a line, fields
// separated by spaces, byte strings in hex ("-" for the empty string).

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    if (hex == "-") {
        return bytes;
    }
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::vector<std::vector<std::string>> read_vector_file(const std::string& name) {
    std::ifstream in(std::string(MKBCRYPT_VECTOR_DIR) + "/" + name);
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
