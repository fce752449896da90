// SPDX-License-Identifier: MIT
// cmdline_poller [--users PROGRAM_UID:POLLER_UID] RUNS -- LABEL PROGRAM [ARG...] [-- LABEL PROGRAM [ARG...]]...
//
// Measures how long a password given on a command line shows in the process
// list. The password is the first line of standard input; each argument "{}"
// stands for it (the poller's own command line never holds it). Each run
// starts one command, its standard output to /dev/null, and reads the
// command's /proc/PID/cmdline from another process as fast as it can, from
// before the exec until the command has ended. The commands take turns, run
// by run.
//
// With --users (as root), the command runs as PROGRAM_UID and the reader as
// POLLER_UID, so the reader is another user, as in the process list of a
// shared machine; without it, both run as the caller.
//
// One line per command:
//   LABEL: seen in K of RUNS runs, for a median of M us and at longest T us;
//   command line readable in R runs
// The times run from the first read that showed the password to the last, in
// the runs where one did.

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Command {
    std::string label;
    std::vector<std::string> argv;
    unsigned readable_in = 0;
    std::vector<std::int64_t> seen_ns;  // in each run where it was seen
};

// What the reader found in one run, sent to the parent through a pipe.
struct Sighting {
    bool readable = false;
    bool seen = false;
    std::int64_t first_ns = 0;
    std::int64_t last_ns = 0;
};

[[noreturn]] void die(const char* what) {
    static_cast<void>(std::fprintf(stderr, "cmdline_poller: %s: %s\n", what, std::strerror(errno)));
    std::exit(65);
}

std::int64_t now_ns() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        die("cannot read the monotonic clock");
    }
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void become(long uid) {
    if (uid < 0) {
        return;
    }
    const auto id = static_cast<uid_t>(uid);
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
        die("cannot change user");
    }
}

// The reader: lets the command start, then reads its command line until the
// parent has reaped it (the kernel then answers ESRCH, or the entry is gone).
Sighting watch(pid_t pid, int go, std::string_view password) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // before the exec: the poller's own command line
    close(go);
    Sighting sighting;
    std::vector<char> buffer(std::size_t{64} * 1024);
    for (;;) {
        if (fd < 0) {  // hidden from this user, or not yet there: look again while the process lives
            if (kill(pid, 0) != 0 && errno == ESRCH) {
                break;
            }
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            continue;
        }
        const ssize_t got = pread(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            break;
        }
        if (got == 0) {
            continue;
        }
        sighting.readable = true;
        const auto end = buffer.begin() + got;
        if (std::search(buffer.begin(), end, password.begin(), password.end()) != end) {
            const std::int64_t at = now_ns();
            if (!sighting.seen) {
                sighting.first_ns = at;
            }
            sighting.seen = true;
            sighting.last_ns = at;
        }
    }
    return sighting;
}

pid_t fork_or_die() {
    const pid_t child = fork();
    if (child < 0) {
        die("fork");
    }
    return child;
}

Sighting run_once(const Command& command, const std::string& password, long program_uid, long poller_uid) {
    int go[2];
    int report[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        die("pipe");
    }
    const pid_t program = fork_or_die();
    if (program == 0) {
        become(program_uid);
        close(go[1]);
        char byte = 0;
        if (read(go[0], &byte, 1) < 0) {
            _exit(126);  // the reader is ready when it writes, or gone when it closes: never an error
        }
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        std::vector<std::string> argv = command.argv;
        std::vector<char*> pointers;
        for (std::string& argument : argv) {
            if (argument == "{}") {
                argument = password;
            }
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    const pid_t reader = fork_or_die();
    if (reader == 0) {
        become(poller_uid);
        close(go[0]);
        close(report[0]);
        const Sighting sighting = watch(program, go[1], password);
        _exit(write(report[1], &sighting, sizeof sighting) == sizeof sighting ? 0 : 1);
    }
    close(go[0]);
    close(go[1]);
    close(report[1]);
    int status = 0;
    waitpid(program, &status, 0);
    Sighting sighting;
    if (read(report[0], &sighting, sizeof sighting) != sizeof sighting) {
        die("no report from the reader");
    }
    close(report[0]);
    waitpid(reader, &status, 0);
    return sighting;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    long program_uid = -1;
    long poller_uid = -1;
    if (arguments.size() >= 2 && arguments[0] == "--users") {
        const std::string users(arguments[1]);
        const auto colon = users.find(':');
        program_uid = std::strtol(users.substr(0, colon).c_str(), nullptr, 10);
        poller_uid = colon == std::string::npos ? -1 : std::strtol(users.substr(colon + 1).c_str(), nullptr, 10);
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    std::vector<Command> commands;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--") {
            commands.emplace_back();
        } else if (!commands.empty() && commands.back().label.empty()) {
            commands.back().label = arguments[i];
        } else if (!commands.empty()) {
            commands.back().argv.emplace_back(arguments[i]);
        }
    }
    const long runs = arguments.empty() ? 0 : std::strtol(std::string(arguments[0]).c_str(), nullptr, 10);
    std::string password;
    std::getline(std::cin, password);
    const bool usable = runs > 0 && !commands.empty() && !password.empty() &&
                        std::all_of(commands.begin(), commands.end(), [](const Command& c) { return !c.argv.empty(); });
    if (!usable) {
        static_cast<void>(
            std::fputs("usage: cmdline_poller [--users PROGRAM_UID:POLLER_UID] RUNS -- LABEL PROGRAM [ARG...]"
                       " [-- ...]   (the password on standard input; {} stands for it)\n",
                       stderr));
        return 64;
    }
    for (long run = 0; run < runs; ++run) {
        for (Command& command : commands) {
            const Sighting sighting = run_once(command, password, program_uid, poller_uid);
            command.readable_in += sighting.readable ? 1 : 0;
            if (sighting.seen) {
                command.seen_ns.push_back(sighting.last_ns - sighting.first_ns);
            }
        }
    }
    for (Command& command : commands) {
        std::sort(command.seen_ns.begin(), command.seen_ns.end());
        const auto microseconds = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };
        const std::int64_t median = command.seen_ns.empty() ? 0 : command.seen_ns[command.seen_ns.size() / 2];
        const std::int64_t longest = command.seen_ns.empty() ? 0 : command.seen_ns.back();
        std::printf(
            "%s: seen in %u of %ld runs, for a median of %.1f us and at longest %.1f us;"
            " command line readable in %u runs\n",
            command.label.c_str(), static_cast<unsigned>(command.seen_ns.size()), runs, microseconds(median),
            microseconds(longest), command.readable_in);
    }
    return 0;
}
