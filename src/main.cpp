// SPDX-License-Identifier: MIT
// mkbcrypt PASSWORD: writes the password's bcrypt hash ($2a$, cost 10) to
// standard output, with no newline.
//
// Exit status: 0 hashed and written; 1 no password given; 2 the password,
// the random source or standard output failed (one line on standard error).

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "bcrypt/bcrypt.h"
#include "bcrypt/retry.h"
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

// Where a write to `fd` lands, when `fd` is a regular file: the offset at
// which it starts, and whether it appends, that is starts at the file's end.
struct RegularFile {
    bool regular = false;
    bool appends = false;
    off_t start = 0;
};

RegularFile examine(int fd) noexcept {
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return {};
    }
    const int flags = ::fcntl(fd, F_GETFL);
    const bool append_mode = flags >= 0 && (flags & O_APPEND) != 0;
    const off_t start = flags < 0 ? -1 : append_mode ? status.st_size : ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        return {};
    }
    return {.regular = true, .appends = start == status.st_size, .start = start};
}

// Makes sure that a regular file can take the whole text before a byte of it
// is written. The kernel would otherwise write the part that fits and fail the
// rest: under a file-size limit (raising SIGXFSZ at the next write), or on a
// disk that fills up within those bytes. So the text is refused if it would
// cross the file-size limit, and its room on the disk is reserved first,
// without changing the file's size. Returns 0 or the errno to refuse with; a
// file system that cannot reserve room (fallocate answers EOPNOTSUPP on NFS
// before 4.2, vfat, most FUSE file systems) leaves that check to the write,
// and undo_append below to clean up after it.
int make_room(int fd, const RegularFile& file, std::size_t size) noexcept {
    const auto end = static_cast<std::uint64_t>(file.start) + size;
    if (rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur) {
        return EFBIG;
    }
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, file.start, static_cast<off_t>(size)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT)) {
        return errno;
    }
    return 0;
}

// Takes back the `written` bytes of a text that could not be written whole
// at the end of a regular file: cuts the file back to its size before them,
// and moves the offset back there, so that the next writer through the same
// descriptor (the shell's next command in `{ mkbcrypt pw; echo; } > file`)
// leaves no hole. Only when the file is exactly as long as this process made
// it: if it is longer, another writer has appended too, and what is whose can
// no longer be told, so the file is left as it is. (A writer that appends
// between that look and the cut loses its bytes; a file shared by writers
// that run at the same time cannot be made all or nothing.) A file system or
// file that cannot be cut (an append-only file) keeps the part written.
void undo_append(int fd, const RegularFile& file, std::size_t written) noexcept {
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || status.st_size != file.start + static_cast<off_t>(written)) {
        return;
    }
    // Under O_APPEND the offset is moved back too, which changes nothing:
    // every write there goes to the end.
    if (::ftruncate(fd, file.start) == 0) {
        static_cast<void>(::lseek(fd, file.start, SEEK_SET));
    }
}

// Writes all of `text`, carrying on after a short write, an interrupted call
// and, on a descriptor inherited non-blocking, a full one (it waits for
// room); but never more than a few times in a row without progress.
// `written` counts the bytes written. Returns 0 or the errno that stopped it
// (ENOSPC for a write of nothing).
int write_all(int fd, std::string_view text, std::size_t& written) noexcept {
    int tries_without_progress = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0) {
            const int error = errno;
            if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
                return error;
            }
            if (++tries_without_progress == bcrypt::max_tries_without_progress) {
                return error;
            }
            if (error != EINTR) {
                pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
                if (::poll(&room, 1, -1) < 0 && errno != EINTR) {
                    return errno;
                }
            }
            continue;
        }
        // Nothing written of a non-empty buffer, and no error: asking again
        // would loop for ever. Taken as no room, as the usual full-write
        // helpers take it.
        if (count == 0) {
            return ENOSPC;
        }
        written += static_cast<std::size_t>(count);
        tries_without_progress = 0;
    }
    return 0;
}

// Writes `text` to `fd` whole or not at all: the one way mkbcrypt writes,
// the hash and the error line alike. A regular file that cannot take all of
// it gets none of it, as far as make_room and undo_append can see to that.
// Returns 0 or the errno that stopped it.
int write_whole(int fd, std::string_view text) noexcept {
    const RegularFile file = examine(fd);
    if (file.regular) {
        if (const int error = make_room(fd, file, text.size()); error != 0) {
            return error;
        }
    }
    std::size_t written = 0;
    const int error = write_all(fd, text, written);
    if (error != 0 && written != 0 && file.appends) {
        undo_append(fd, file, written);
    }
    return error;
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
    static_cast<void>(write_whole(STDERR_FILENO, {line.data(), used}));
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

// The zero byte that ends the argument area: that of the last argument,
// where the arguments lie one after another, as execve(2) lays them out.
// nullptr where they do not.
char* end_of_arguments(std::span<char* const> arguments) noexcept {
    char* end = nullptr;
    for (char* const argument : arguments) {
        if (end != nullptr && argument != end + 1) {
            return nullptr;
        }
        end = argument + std::strlen(argument);
    }
    return end;
}

// Copies the password out of its argument and blanks the argument, so that
// the process list shows it for as short a time as the program can make it.
// This is main's first act but one, not a function that the C library calls
// before main (.preinit_array): measured side by side, that blanked it no
// sooner, and no standard promises that such a function runs, or what it is
// given (musl runs none, which left the password empty).
//
// Blanked, the argument would still show its length: /proc/PID/cmdline gives
// the whole argument area, zero bytes and all, to any user. Where the area's
// last byte is not zero, the kernel takes the program to have retitled
// itself (setproctitle's convention) and shows the area only up to its first
// zero byte: the program's name alone, whatever the password. So that byte
// is made a space; nothing reads the arguments after this.
void take_password(std::span<char* const> arguments) noexcept {
    char* const argument = arguments[1];
    char* const area_end = end_of_arguments(arguments);
    const std::size_t length = std::strlen(argument);
    taken_password.size = std::min(length, taken_password.bytes.size());
    std::copy_n(argument, taken_password.size, taken_password.bytes.begin());
    bcrypt::wipe(argument, length);
    if (area_end != nullptr) {
        *area_end = ' ';
    }
}

// Makes the program's RELRO segment read-only: what the linker laid out to
// be written only while the program is relocated (the GOT, the init and fini
// arrays, the dynamic section). glibc's start-up does it before main; musl's
// static start-up relocates the program but leaves that memory writable, so
// mkbcrypt does it itself, before the hasher runs, whoever started it. Done
// twice, it changes nothing. Like the prctl, a second line of defence: if the
// kernel refuses, the hash is made all the same.
void make_relro_read_only() noexcept {
    const auto protect = [](dl_phdr_info* program, std::size_t, void*) noexcept -> int {
        const long page = ::sysconf(_SC_PAGESIZE);
        for (std::size_t index = 0; page > 0 && index < program->dlpi_phnum; ++index) {
            const auto& segment = program->dlpi_phdr[index];
            if (segment.p_type != PT_GNU_RELRO) {
                continue;
            }
            // Whole pages only, rounded down at both ends as a dynamic
            // loader rounds them: the last page may hold data that must
            // stay writable.
            const auto page_size = static_cast<std::uintptr_t>(page);
            const std::uintptr_t start = program->dlpi_addr + segment.p_vaddr;
            const std::uintptr_t first = start / page_size * page_size;
            const std::uintptr_t end = (start + segment.p_memsz) / page_size * page_size;
            if (end > first) {
                // An address the loader gave as a number: no pointer to derive it from.
                // NOLINTNEXTLINE(performance-no-int-to-ptr)
                static_cast<void>(::mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ));
            }
        }
        return 1;  // the first object is the program itself, the only one of a static program
    };
    static_cast<void>(::dl_iterate_phdr(protect, nullptr));
}

// Hashes the taken password into `hash` and wipes it; returns 0 or the exit
// status of a failure. Kept out of main, so that everything it leaves on the
// stack lies below main's frame, where scrub_stack_below reaches.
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

// The bytes of stack below `frame` that the process may use under the stack
// limit in force: the kernel refuses to grow the stack further than the
// limit below its top, and a write past that point ends the process by
// SIGSEGV. The top lies just above the program's path, the last thing the
// kernel puts there (AT_EXECFN, then one zero word). Zero if the limit
// cannot be read.
std::size_t usable_stack_below(const void* frame) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return SIZE_MAX;
    }
    // The kernel gives the path's address as a number.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    const std::uintptr_t page = ::getauxval(AT_PAGESZ);
    if (path == nullptr || page == 0) {
        return 0;
    }
    const std::uintptr_t path_end = reinterpret_cast<std::uintptr_t>(path) + std::strlen(path) + 1;
    const std::uintptr_t top = (path_end + sizeof(void*) + page - 1) / page * page;
    const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(frame);
    if (top <= here) {  // not the stack the kernel laid out (an emulator's, say)
        return 0;
    }
    // The kernel counts the limit in whole pages; one more page spares the
    // frames of this function's callees.
    const std::uintptr_t reserve = (top - here) + 2 * page;
    return limit.rlim_cur > reserve ? static_cast<std::size_t>(limit.rlim_cur - reserve) : 0;
}

// Zeroes 16 KiB of stack below the caller's frame, further down than the C
// library's start-up and the hasher reach, but never past what the stack
// limit allows: under a small limit, that is all the stack that start-up and
// the hasher had. Bytes that no named buffer holds are left there: the
// padding of aligned frames, and in a dynamic build what the dynamic linker's
// lazy resolver saves before main runs. Binding mkbcrypt at start-up does not
// bind the C library's own calls, and the vector registers that the resolver
// saves may hold bytes that the C library read past the end of argv[0]: the
// start of the password.
[[gnu::noinline]] void scrub_stack_below(const void* frame) noexcept {
    constexpr std::size_t deep_enough = std::size_t{16} * 1024;
    const std::size_t depth = std::min(deep_enough, usable_stack_below(frame));
    if (depth != 0) {
        bcrypt::wipe(__builtin_alloca(depth), depth);
    }
}

// Ends the process with `status`. The C library's _exit crashes if the
// kernel refuses exit_group, which a seccomp filter can make it do: a
// written hash would then end in a crash. Ending the only thread instead ends
// the process with the same status. (main ends through here, not exit(3):
// mkbcrypt registers no handler and uses no stdio buffer that exit would run
// or flush.)
[[noreturn]] void end_process(int status) noexcept {
    ::syscall(SYS_exit_group, status);
    ::syscall(SYS_exit, status);
    __builtin_trap();
}

// The whole run; returns the exit status.
int run(int argc, char** argv) {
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
    take_password(std::span(argv, static_cast<std::size_t>(argc)));
    make_relro_read_only();
    // make_room refuses a write that would cross the file-size limit, but
    // another writer can lengthen a shared file between that check and the
    // write. The kernel then cuts the write short and would end the process
    // by SIGXFSZ at the next, leaving part of the text in the file; ignored,
    // the next write fails with EFBIG instead, and undo_append cleans up.
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    // The hash is written last, after the scrub, so that nothing that could
    // still fail follows a written hash.
    bcrypt::HashString hash{};
    const int status = hash_taken_password(hash);
    scrub_stack_below(&hash);
    if (status != 0) {
        return status;
    }
    const std::string_view text(hash.data(), hash.size());
    if (const int error = write_whole(STDOUT_FILENO, text); error != 0) {
        return fail("cannot write to standard output", error);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { end_process(run(argc, argv)); }
