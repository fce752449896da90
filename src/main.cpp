// SPDX-License-Identifier: MIT
// mkbcrypt PASSWORD: writes the password's bcrypt hash ($2a$, cost 10) to
// standard output, with no newline.
//
// Exit status: 0 hashed and written; 1 no password given; 2 the password,
// the random source or standard output failed (one line on standard error).

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "bcrypt/bcrypt.h"
#include "bcrypt/wipe.h"
#include "output/write_whole.h"
#include "process/defences.h"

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

// "mkbcrypt: reason[: system error]" on standard error. If that cannot be
// written either, the exit status still tells. A fixed buffer, not a
// std::string: mkbcrypt does not use the C++ runtime (see TakenPassword).
int fail(std::string_view reason, int error_number = 0) {
    std::array<char, output::max_text_size> line{};
    std::size_t used = 0;
    const auto append = [&](std::string_view part) {
        const std::size_t room = line.size() - 1 - used;  // the newline always fits
        // std::copy_n, not string_view::copy, whose check of its position
        // calls into the C++ runtime where the compiler does not fold it.
        const std::size_t taken = std::min(part.size(), room);
        std::copy_n(part.data(), taken, line.data() + used);
        used += taken;
    };
    append("mkbcrypt: ");
    append(reason);
    if (error_number != 0) {
        append(": ");
        append(std::strerror(error_number));
    }
    line[used++] = '\n';
    static_cast<void>(output::write_whole(STDERR_FILENO, {line.data(), used}));
    return status_failed;
}

// The password, taken out of the argument vector. Static storage, not a
// std::string: mkbcrypt allocates nothing and so does not use the C++
// runtime, whose lazily bound calls would have the dynamic linker save
// registers holding password bytes where no wipe reaches (CMakeLists.txt
// links a dynamic build without it). One byte more than bcrypt takes is
// enough for the hasher to refuse a longer password.
struct TakenPassword {
    std::array<std::uint8_t, bcrypt::max_password_size + 1> bytes;
    std::size_t size;
};
TakenPassword taken_password;

// Copies the password out of its argument and blanks the argument, so that
// the process list shows it for as short a time as the program can make it.
// This is main's first act but one, not a function that the C library calls
// before main (.preinit_array): measured side by side, that blanked it no
// sooner, and no standard promises that such a function runs, or what it is
// given (musl runs none, which left the password empty).
void take_password(std::span<char* const> arguments) noexcept {
    const char* const argument = arguments[1];
    taken_password.size = std::min(std::strlen(argument), taken_password.bytes.size());
    std::copy_n(argument, taken_password.size, taken_password.bytes.begin());
    process::blank_argument(arguments, 1);
}

// Hashes the taken password into `hash` and wipes it; returns 0 or the exit
// status of a failure. Kept out of run, so that everything it leaves on the
// stack lies below run's frame, where scrub_stack_below reaches.
[[gnu::noinline]] int hash_taken_password(bcrypt::HashString& hash) {
    const bcrypt::HashResult result =
        bcrypt::hash_password(std::span(taken_password.bytes).first(taken_password.size), cost);
    bcrypt::wipe(taken_password);
    if (!result.ok()) {
        return fail(bcrypt::describe(result.refusal), result.error_number);
    }
    hash = result.hash;
    return 0;
}

// The whole run; returns the exit status.
int run(int argc, char** argv) {
    // Before the password is touched.
    if constexpr (forbid_dumps_and_tracing) {
        process::forbid_dumps_and_tracing();
    }
    if (argc < 2) {
        return status_no_password;
    }
    take_password(std::span(argv, static_cast<std::size_t>(argc)));
    process::make_relro_read_only();
    // write_whole refuses a write that would cross the file-size limit, but
    // another writer can lengthen a shared file between that check and the
    // write. The kernel then cuts the write short and would end the process
    // by SIGXFSZ at the next; ignored, the next write fails with EFBIG
    // instead, and write_whole takes back what it wrote.
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    // The hash is written last, after the scrub, so that nothing that could
    // still fail follows a written hash.
    bcrypt::HashString hash{};
    const int status = hash_taken_password(hash);
    process::scrub_stack_below(&hash);
    if (status != 0) {
        return status;
    }
    if (const int error = output::write_whole(STDOUT_FILENO, {hash.data(), hash.size()}); error != 0) {
        return fail("cannot write to standard output", error);
    }
    return 0;
}

}  // namespace

// The registers go with the process: end_process clears them first.
int main(int argc, char** argv) { process::end_process(run(argc, argv)); }
