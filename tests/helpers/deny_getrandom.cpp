// SPDX-License-Identifier: MIT
// deny_getrandom ERRNO PROGRAM [ARG...]
// Runs PROGRAM with a seccomp filter under which every getrandom(2) call
// fails with ERRNO, to show how a program copes when the kernel's secure
// random source is unavailable.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t this_arch = AUDIT_ARCH_X86_64;

sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
sock_filter jump_if_equal(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: deny_getrandom ERRNO PROGRAM [ARG...]\n", stderr);
        return 64;
    }
    const auto error_number = static_cast<std::uint32_t>(std::atoi(argv[1]));
    std::array filter{
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump_if_equal(this_arch, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jump_if_equal(SYS_getrandom, 0, 1),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error_number & SECCOMP_RET_DATA)),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("deny_getrandom: seccomp");
        return 65;
    }
    execv(argv[2], argv + 2);
    std::perror("deny_getrandom: exec");
    return 66;
}
