// SPDX-License-Identifier: MIT
// mkbcrypt PASSWORD: writes the password's bcrypt hash ($2a$, cost 10) to
// standard output, with no newline.
//
// Exit status: 0 hashed and written; 1 no password given; 2 the password,
// the random source or standard output failed (one line on standard error).

#include <poll.h>
#include <sys/prctl.h>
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

// Whether main makes the process non-dumpable. The tests also build a copy
// that does not, to show that they notice.
#ifdef MKBCRYPT_TEST_STAY_DUMPABLE
constexpr bool forbid_dumps_and_tracing = false;
#else
constexpr bool forbid_dumps_and_tracing = true;
#endif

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
// written either, the exit status still tells. A fixed buffer, not a
// std::string: mkbcrypt does not use the C++ runtime (see main).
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

// Hashes the password in `argument`, blanking it there at once, and writes
// the hash; returns the exit status. Kept out of main, so that everything it
// leaves on the stack lies below main's frame, where scrub_stack_below reaches.
[[gnu::noinline]] int hash_argument(char* const argument) {
    // Take the password out of the argument vector at once, so that the
    // process list shows it for as short a time as possible. The copy is on
    // the stack: mkbcrypt allocates nothing and so does not use the C++
    // runtime, whose lazily bound calls would have the dynamic linker save
    // registers holding password bytes where no wipe reaches (CMakeLists.txt
    // links a dynamic build without it). One byte more than bcrypt takes is
    // enough for the hasher to refuse a longer password.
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

// Zeroes the stack below the caller's frame, further down than the C
// library's start-up (about 5 KiB) and the hasher (about 6 KiB) reach. Bytes
// that no named buffer holds are left there: the padding of aligned frames,
// and in a dynamic build what the dynamic linker's lazy resolver saves before
// main runs. Binding mkbcrypt at start-up does not bind the C library's own
// calls, and the vector registers that the resolver saves may hold bytes that
// the C library read past the end of argv[0]: the start of the password.
[[gnu::noinline]] void scrub_stack_below() noexcept {
    std::array<std::byte, 16 * 1024> below;
    bcrypt::wipe(below);
}

}  // namespace

int main(int argc, char** argv) {
    // Before the password is touched: no core dump of it, and no reading of
    // this process's memory by other processes of the same user (ptrace,
    // /proc/PID/mem). A second line of defence, so if the kernel refuses,
    // the hash is made all the same.
    if constexpr (forbid_dumps_and_tracing) {
        static_cast<void>(::prctl(PR_SET_DUMPABLE, 0UL));
    }
    if (argc < 2) {
        return status_no_password;
    }
    const int status = hash_argument(argv[1]);
    scrub_stack_below();
    return status;
}
