// SPDX-License-Identifier: MIT
// short_writes MOST PROGRAM [ARG...]
//
// Runs PROGRAM with every write(2) to its standard output cut by the kernel
// itself to at most MOST bytes: as each such call starts, a tracer lowers
// its count, so the kernel writes that many bytes and returns a short count,
// as a pipe, a socket or a terminal may. The count register is set back when
// the call returns, so the program sees nothing else change.
//
// When PROGRAM ends, prints "short_writes: N writes cut" on standard error
// and exits with PROGRAM's status (128 + N for a signal). x86-64 only; the
// tracer attaches before the exec, so PROGRAM making itself non-dumpable does
// not shut it out. Exits 65 if it cannot trace (a ptrace policy, say).

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace {

[[noreturn]] void die(const char* what) {
    static_cast<void>(std::fprintf(stderr, "short_writes: %s: %s\n", what, std::strerror(errno)));
    std::exit(65);
}

// The kernel reports a system-call stop as SIGTRAP with this bit set (PTRACE_O_TRACESYSGOOD).
constexpr int syscall_stop = SIGTRAP | 0x80;

// Where a system call's number, first and third argument and result are, in
// the registers that PTRACE_GETREGS gives.
#if defined(__x86_64__)
auto& call_number(user_regs_struct& registers) { return registers.orig_rax; }
auto& first_argument(user_regs_struct& registers) { return registers.rdi; }
auto& third_argument(user_regs_struct& registers) { return registers.rdx; }
auto& result(user_regs_struct& registers) { return registers.rax; }
#elif defined(__i386__)
auto& call_number(user_regs_struct& registers) { return registers.orig_eax; }
auto& first_argument(user_regs_struct& registers) { return registers.ebx; }
auto& third_argument(user_regs_struct& registers) { return registers.edx; }
auto& result(user_regs_struct& registers) { return registers.eax; }
#else
#error "short_writes reads the registers of x86-64 and i386 alone"
#endif
using Word = std::remove_reference_t<decltype(result(std::declval<user_regs_struct&>()))>;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        static_cast<void>(std::fputs("usage: short_writes MOST PROGRAM [ARG...]\n", stderr));
        return 64;
    }
    const unsigned long long most = std::strtoull(argv[1], nullptr, 10);
    if (most == 0) {
        static_cast<void>(std::fputs("short_writes: MOST must be 1 or more\n", stderr));
        return 64;
    }
    const pid_t child = fork();
    if (child < 0) {
        die("fork");
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            die("ptrace(PTRACE_TRACEME)");
        }
        static_cast<void>(raise(SIGSTOP));  // until the tracer has set its options
        execv(argv[2], argv + 2);
        die("exec");
    }

    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        die("waiting for the program to stop");
    }
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        die("ptrace(PTRACE_SETOPTIONS)");
    }
    unsigned cut = 0;
    bool restore_count = false;
    Word original_count = 0;
    int signal_to_pass = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, signal_to_pass) != 0) {
            die("ptrace(PTRACE_SYSCALL)");
        }
        signal_to_pass = 0;
        if (waitpid(child, &status, 0) != child) {
            die("waitpid");
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        if (WSTOPSIG(status) != syscall_stop) {
            // A signal for the program (the exec's SIGTRAP is the kernel's own note to the tracer).
            signal_to_pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            continue;
        }
        user_regs_struct registers{};
        if (ptrace(PTRACE_GETREGS, child, nullptr, &registers) != 0) {
            die("ptrace(PTRACE_GETREGS)");
        }
        // At a call's entry the kernel has put -ENOSYS where its result will go.
        const bool entry = result(registers) == static_cast<Word>(-ENOSYS);
        Word& count = third_argument(registers);
        if (restore_count && !entry) {  // the cut write returns: its count as the program set it
            count = original_count;
            restore_count = false;
        } else if (entry && call_number(registers) == SYS_write &&
                   first_argument(registers) == static_cast<Word>(STDOUT_FILENO) &&
                   static_cast<unsigned long long>(count) > most) {
            original_count = count;
            count = static_cast<Word>(most);
            restore_count = true;
            ++cut;
        } else {
            continue;
        }
        if (ptrace(PTRACE_SETREGS, child, nullptr, &registers) != 0) {
            die("ptrace(PTRACE_SETREGS)");
        }
    }
    static_cast<void>(std::fprintf(stderr, "short_writes: %u writes cut\n", cut));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
