// SPDX-License-Identifier: MIT
// syscall_gate SYSCALL ERRNO PROGRAM [ARG...]
// syscall_gate SYSCALL hold PROGRAM [ARG...]
//
// Runs PROGRAM under a seccomp filter that catches one system call, SYSCALL
// (getrandom, prctl or write), to show how a program copes when the kernel refuses
// it, or to catch the program at a known point of its run.
//
// With an ERRNO, every call of SYSCALL fails with it.
//
// With "hold", the program is held at its first call of SYSCALL whose third
// argument is zero (for getrandom, the first that may block: the C library's
// own early calls ask for GRND_NONBLOCK): the gate prints "held PID" and
// waits for a line (or the end) on its standard input, then lets the call,
// and every later one, go through. When the program ends the gate prints
// "exited STATUS" or "killed by signal N, core dumped|no core" and exits with
// the program's status (128 + N for a signal).

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// The architecture that seccomp reports for this program's own calls: a
// filter must check it, as the same number means another call elsewhere.
#if defined(__x86_64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_ARM;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t this_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t this_arch = AUDIT_ARCH_RISCV64;
#elif defined(__s390x__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_S390X;
#elif defined(__mips__) && _MIPS_SIM == _ABI64 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t this_arch = AUDIT_ARCH_MIPSEL64;
#else
#error "syscall_gate knows no seccomp architecture for this target"
#endif

sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
sock_filter jump_if_equal(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

[[noreturn]] void die(const char* what) {
    static_cast<void>(std::fprintf(stderr, "syscall_gate: %s: %s\n", what, std::strerror(errno)));
    std::exit(65);
}

// Installs a filter under which `number` gets `action`; returns what
// seccomp(2) returns (a listener descriptor for SECCOMP_RET_USER_NOTIF).
int install_filter(long number, std::uint32_t action, unsigned flags) {
    std::array filter{
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump_if_equal(this_arch, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        jump_if_equal(static_cast<std::uint32_t>(number), 0, 1),
        statement(BPF_RET | BPF_K, action),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        die("no_new_privs");
    }
    const long result = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
    if (result < 0) {
        die("seccomp");
    }
    return static_cast<int>(result);
}

// A one-byte message with room for one descriptor beside it. It points into
// itself, so it is neither copied nor moved.
struct DescriptorMessage {
    std::array<char, CMSG_SPACE(sizeof(int))> control{};
    char byte = 0;
    iovec data{&byte, 1};
    msghdr header{};

    DescriptorMessage() {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        // socklen_t in POSIX (musl), size_t in glibc.
        header.msg_controllen = static_cast<decltype(header.msg_controllen)>(control.size());
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

void send_descriptor(int socket, int descriptor) {
    DescriptorMessage message;
    cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    if (sendmsg(socket, &message.header, 0) != 1) {
        die("sendmsg");
    }
}

int receive_descriptor(int socket) {
    DescriptorMessage message;
    if (recvmsg(socket, &message.header, 0) != 1 || CMSG_FIRSTHDR(&message.header) == nullptr) {
        die("recvmsg");
    }
    int descriptor = -1;
    std::memcpy(&descriptor, CMSG_DATA(CMSG_FIRSTHDR(&message.header)), sizeof descriptor);
    return descriptor;
}

// Room for the kernel's notification structures, which may be larger than
// this header's (their sizes are asked for at run time). A fixed buffer: the
// gate needs the C library alone, so that every toolchain can build it.
using NotificationBuffer = std::array<std::byte, 4096>;

// ioctl(2) as the kernel takes it: the C libraries declare its request as
// int (POSIX, musl) or unsigned long (glibc), and these numbers overflow an int.
long notification_ioctl(int listener, unsigned long request, void* argument) {
    return syscall(SYS_ioctl, listener, request, argument);
}

// Waits for the next caught call; false once no process is left to make one.
bool next_call(int listener, NotificationBuffer& request) {
    pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            die("poll");
        }
    }
    if ((ready.revents & POLLIN) == 0) {
        return false;
    }
    std::fill(request.begin(), request.end(), std::byte{0});
    return notification_ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request.data()) == 0;
}

// Lets a caught call go through to the kernel. The caller may have died in
// the meantime, which is no error here.
void let_through(int listener, std::uint64_t id, NotificationBuffer& response) {
    std::fill(response.begin(), response.end(), std::byte{0});
    seccomp_notif_resp answer{};
    answer.id = id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    std::memcpy(response.data(), &answer, sizeof answer);
    static_cast<void>(notification_ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response.data()));
}

int hold(long number, char** program) {
    std::array<int, 2> channel{};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, channel.data()) != 0) {
        die("socketpair");
    }
    const pid_t child = fork();
    if (child < 0) {
        die("fork");
    }
    if (child == 0) {
        const int listener = install_filter(number, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
        send_descriptor(channel[1], listener);
        close(listener);
        close(channel[0]);
        close(channel[1]);
        execv(program[0], program);
        die("exec");
    }
    close(channel[1]);
    const int listener = receive_descriptor(channel[0]);
    close(channel[0]);

    // The kernel's structures may be larger than this header's.
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        die("seccomp notification sizes");
    }
    if (sizes.seccomp_notif > sizeof(NotificationBuffer) || sizes.seccomp_notif_resp > sizeof(NotificationBuffer)) {
        errno = EOVERFLOW;
        die("seccomp notification sizes");
    }
    alignas(seccomp_notif) NotificationBuffer request{};
    alignas(seccomp_notif_resp) NotificationBuffer response{};
    const auto caught = [&] {
        seccomp_notif call{};
        std::memcpy(&call, request.data(), sizeof call);
        return call;
    };

    bool holding = true;
    while (next_call(listener, request)) {
        if (holding && caught().data.args[2] == 0) {
            holding = false;
            std::printf("held %d\n", static_cast<int>(child));
            static_cast<void>(std::fflush(stdout));
            for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
            }
        }
        let_through(listener, caught().id, response);
    }

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            die("waitpid");
        }
    }
    if (WIFSIGNALED(status)) {
        std::printf("killed by signal %d, %s\n", WTERMSIG(status), WCOREDUMP(status) ? "core dumped" : "no core");
        return 128 + WTERMSIG(status);
    }
    std::printf("exited %d\n", WEXITSTATUS(status));
    return WEXITSTATUS(status);
}

// The errnos a test may name, by the names of <errno.h>.
constexpr std::array<std::pair<std::string_view, int>, 16> errno_names{{
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},
    {"ENOSPC", ENOSPC},
    {"ENOSYS", ENOSYS},
    {"EDQUOT", EDQUOT},
    {"EOPNOTSUPP", EOPNOTSUPP},
}};
constexpr int max_errno = 4095;  // the kernel's largest; a filter's data holds more

// An errno from its number (1 to max_errno) or its name; 0 for anything else.
// A number must be whole: atoi would take "EIO" for 0, which the filter
// returns as success without making the call.
int parse_errno(std::string_view text) {
    int value = 0;
    if (const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        error == std::errc{} && end == text.data() + text.size()) {
        return value >= 1 && value <= max_errno ? value : 0;
    }
    for (const auto& [name, number] : errno_names) {
        if (text == name) {
            return number;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        static_cast<void>(std::fputs(
            "usage: syscall_gate getrandom|prctl|write ERRNO|hold PROGRAM [ARG...]   (ERRNO: a number, or EIO, say)\n",
            stderr));
        return 64;
    }
    const std::string_view name = argv[1];
    const long number = name == "getrandom" ? SYS_getrandom
                        : name == "prctl"   ? SYS_prctl
                        : name == "write"   ? SYS_write
                                            : -1;
    if (number < 0) {
        static_cast<void>(std::fprintf(stderr, "syscall_gate: cannot catch %s\n", argv[1]));
        return 64;
    }
    if (std::string_view(argv[2]) == "hold") {
        return hold(number, argv + 3);
    }
    const int error_number = parse_errno(argv[2]);
    if (error_number <= 0) {
        static_cast<void>(
            std::fprintf(stderr, "syscall_gate: %s is no errno: give its number or its name (EIO, say)\n", argv[2]));
        return 64;
    }
    install_filter(number, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error_number) & SECCOMP_RET_DATA), 0);
    execv(argv[3], argv + 3);
    die("exec");
}
