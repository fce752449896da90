// SPDX-License-Identifier: MIT
// mkbcrypt PASSWORD: writes the password's bcrypt hash ($2a$, cost 10) to
// standard output, with no newline.
//
// Exit status: 0 hashed and written; 1 no password given; 2 the password,
// the random source or standard output failed (one line on standard error).

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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
// written either, the exit status still tells.
int fail(std::string_view reason, int error_number = 0) {
    std::string line = "mkbcrypt: ";
    line += reason;
    if (error_number != 0) {
        line += ": ";
        line += std::strerror(error_number);
    }
    line += '\n';
    write_all(STDERR_FILENO, line);
    return status_failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return status_no_password;
    }
    // Take the password out of the argument vector at once, so that the
    // process list shows it for as short a time as possible.
    char* const argument = argv[1];
    const std::size_t length = std::strlen(argument);
    std::vector<std::uint8_t> password(argument, argument + length);
    bcrypt::wipe(argument, length);

    const bcrypt::HashResult result = bcrypt::hash_password(password, cost);
    bcrypt::wipe(password.data(), password.size());
    if (!result.ok()) {
        return fail(bcrypt::describe(result.refusal), result.error_number);
    }
    if (const int error = write_all(STDOUT_FILENO, result.text()); error != 0) {
        return fail("cannot write to standard output", error);
    }
    return 0;
}
