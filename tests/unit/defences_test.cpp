// SPDX-License-Identifier: MIT
#include "process/defences.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// An argument area laid out as the kernel lays it out, and argument vectors
// that point into it as a program's start-up may leave them.
struct ArgumentArea {
    std::array<char, 128> bytes{};
    std::vector<char*> arguments;

    // Lays out `words` one after another, each with its zero byte.
    explicit ArgumentArea(std::initializer_list<std::string_view> words) {
        std::size_t used = 0;
        for (const std::string_view word : words) {
            arguments.push_back(bytes.data() + used);
            used += word.copy(bytes.data() + used, word.size()) + 1;
        }
        end = bytes.data() + used - 1;
    }
    char* end = nullptr;
};

TEST(ArgumentArea, EndsAtTheHighestEndOfAnyArgumentWhereverThePointersLie) {
    // As execve lays them out.
    ArgumentArea laid_out({"mkbcrypt", "password", "more"});
    EXPECT_EQ(process::end_of_argument_area(laid_out.arguments), laid_out.end);
    // As ld.so --argv0 NAME leaves them: argv[0] points at NAME, among the
    // loader's own arguments before the program's path, and the password
    // follows the path.
    ArgumentArea by_loader({"/lib64/ld.so", "--argv0", "NAME", "/usr/bin/mkbcrypt", "password"});
    const std::vector<char*> seen_by_program = {by_loader.arguments[2], by_loader.arguments[4]};
    EXPECT_EQ(process::end_of_argument_area(seen_by_program), by_loader.end);
    // Pointers in another order.
    const std::vector<char*> reordered = {laid_out.arguments[2], laid_out.arguments[0], laid_out.arguments[1]};
    EXPECT_EQ(process::end_of_argument_area(reordered), laid_out.end);
}

TEST(ArgumentArea, BlankingLeavesTheSameBytesForAnyPasswordOfOneLayout) {
    // What /proc/PID/cmdline shows of the area: all of it, zero bytes and
    // all, where its last byte is zero; else only up to its first zero byte.
    const auto shown = [](std::string_view password) {
        ArgumentArea area({"/lib64/ld.so", "--argv0", "NAME", "/usr/bin/mkbcrypt", password});
        const std::vector<char*> seen_by_program = {area.arguments[2], area.arguments[4]};
        process::blank_argument(seen_by_program, 1);
        EXPECT_EQ(std::string_view(area.arguments[4], password.size()), std::string(password.size(), '\0'))
            << "the password must be zeroed";
        const std::string_view whole(area.bytes.data(), static_cast<std::size_t>(area.end - area.bytes.data()) + 1);
        return std::string(*area.end == '\0' ? whole : whole.substr(0, whole.find('\0')));
    };
    EXPECT_EQ(shown("short"), shown("a much longer password"));
    EXPECT_EQ(shown(""), shown("x"));
}

}  // namespace
