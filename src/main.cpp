// SPDX-License-Identifier: MIT
// mkbcrypt PASSWORD: writes the password's bcrypt hash ($2a$, cost 10) to
// standard output, with no newline.
//
// Exit status: 0 hashed and written; 1 no password given; 2 the password,
// the random source or standard output failed (one line on standard error).

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "bcrypt/bcrypt.h"
#include "bcrypt/wipe.h"

namespace {

constexpr unsigned cost = 10;
constexpr int status_no_password = 1;
constexpr int status_failed = 2;

// One write(2) in the normal case. It carries on after EINTR and a short
// write, and waits for room when the descriptor was inherited non-blocking.
// Returns 0 or the errno that stopped it.
int write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
                if (::poll(&room, 1, -1) >= 0 || errno == EINTR) {
                    continue;
                }
            }
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// "mkbcrypt: reason[: system error]" on standard error. If that cannot be
// written either, the exit status still tells. The line is built in a fixed
// buffer: no allocation, so no library call that could save registers still
// holding key bytes onto the heap or the stack.
int fail(std::string_view reason, int error_number = 0) {
    std::array<char, 256> line{};
    std::size_t used = 0;
    const auto append = [&](std::string_view part) {
        const std::size_t room = line.size() - 1 - used;  // the newline always fits
        used += part.copy(line.data() + used, std::min(part.size(), room));
    };
    append("mkbcrypt: ");
    append(reason);
    if (error_number != 0) {
        append(": ");
        append(std::strerror(error_number));
    }
    line[used++] = '\n';
    write_all(STDERR_FILENO, {line.data(), used});
    return status_failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return status_no_password;
    }
    // Take the password out of the argument vector at once, so that the
    // process list shows it for as short a time as possible.
    // The copy lives on the stack, not the heap: an allocation would call
    // into the C++ runtime, which in a dynamic build binds its own calls
    // lazily, and the dynamic linker's resolver saves the vector registers,
    // with whatever password bytes they hold, where no wipe reaches them.
    // One byte more than bcrypt takes is enough for the hasher to refuse a
    // longer password; the rest is never copied.
    char* const argument = argv[1];
    const std::size_t length = std::strlen(argument);
    std::array<std::uint8_t, bcrypt::max_password_size + 1> buffer{};
    const std::size_t taken = std::min(length, buffer.size());
    std::copy_n(argument, taken, buffer.begin());
    bcrypt::wipe(argument, length);

    const bcrypt::HashResult result = bcrypt::hash_password(std::span(buffer).first(taken), cost);
    bcrypt::wipe(buffer);
    if (!result.ok()) {
        return fail(bcrypt::describe(result.refusal), result.error_number);
    }
    if (const int error = write_all(STDOUT_FILENO, result.text()); error != 0) {
        return fail("cannot write to standard output", error);
    }
    return 0;
}
