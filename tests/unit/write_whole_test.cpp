// SPDX-License-Identifier: MIT
// write_whole against each kind of descriptor it can be given and the faults
// that the kernel, a full disk or a seccomp filter can answer with: each row
// says what the descriptor must hold afterwards. Faults are put between
// write_whole and the kernel through its SystemCalls; the descriptors are
// real, down to a loop device and a full ext2 file system where this process
// may make them.
#include "output/write_whole.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// 60 bytes, as long as a hash, each one telling where it came from.
constexpr std::string_view text = "$2a$10$ABCDEFGHIJKLMNOPQRSTUVabcdefghijklmnopqrstuvwxyz01234";
static_assert(text.size() == 60);
constexpr std::size_t some_of_it = 30;

// The faults between write_whole and the kernel.
struct Faults {
    int fstat_error = 0;         // fstat fails with this
    int status_flags_error = 0;  // fcntl(F_GETFL) fails with this
    int fallocate_error = 0;     // fallocate answers this instead of reserving
    std::size_t per_write = SIZE_MAX;
    std::size_t room = SIZE_MAX;  // bytes taken in all; then each write fails with room_error
    int room_error = ENOSPC;
    int busy_error = 0;  // the first `busy_tries` writes fail with this
    int busy_tries = 0;
};

Faults faults;
std::size_t taken = 0;

output::SystemCalls faulty_calls() {
    output::SystemCalls calls = output::system_calls;
    calls.write = [](int fd, const void* data, std::size_t size) noexcept -> ssize_t {
        if (faults.busy_tries > 0) {
            --faults.busy_tries;
            errno = faults.busy_error;
            return -1;
        }
        if (taken >= faults.room) {
            errno = faults.room_error;
            return -1;
        }
        const ssize_t count = ::write(fd, data, std::min({size, faults.per_write, faults.room - taken}));
        taken += count > 0 ? static_cast<std::size_t>(count) : 0;
        return count;
    };
    calls.fstat = [](int fd, struct stat* status) noexcept {
        if (faults.fstat_error != 0) {
            errno = faults.fstat_error;
            return -1;
        }
        return ::fstat(fd, status);
    };
    calls.status_flags = [](int fd) noexcept {
        if (faults.status_flags_error != 0) {
            errno = faults.status_flags_error;
            return -1;
        }
        return ::fcntl(fd, F_GETFL);
    };
    calls.fallocate = [](int fd, int mode, off_t offset, off_t size) noexcept {
        if (faults.fallocate_error != 0) {
            errno = faults.fallocate_error;
            return -1;
        }
        return ::fallocate(fd, mode, offset, size);
    };
    return calls;
}

struct Fault {
    const char* name;
    Faults faults;
};

const Fault no_fault{"no_fault", {}};
const Fault short_writes{"short_writes", {.per_write = 7}};
const Fault interrupted_7_times{"interrupted_7_times", {.busy_error = EINTR, .busy_tries = 7}};
const Fault interrupted_for_ever{"interrupted_for_ever", {.busy_error = EINTR, .busy_tries = 1000}};
const Fault again_7_times{"again_7_times", {.busy_error = EAGAIN, .busy_tries = 7}};
const Fault again_for_ever{"again_for_ever", {.busy_error = EAGAIN, .busy_tries = 1000}};
const Fault no_space_midway{"no_space_midway", {.room = some_of_it}};
const Fault too_big_midway{"too_big_midway", {.room = some_of_it, .room_error = EFBIG}};
const Fault io_error_at_once{"io_error_at_once", {.room = 0, .room_error = EIO}};
const Fault no_room_to_reserve{"no_room_to_reserve", {.fallocate_error = ENOSPC}};
const Fault too_big_to_reserve{"too_big_to_reserve", {.fallocate_error = EFBIG}};
// A file system that cannot reserve (ext2, vfat), and then fills up midway.
const Fault unreserved_then_full{"unreserved_then_full", {.fallocate_error = EOPNOTSUPP, .room = some_of_it}};
const Fault fstat_refused{"fstat_refused", {.fstat_error = EPERM}};
const Fault fcntl_refused{"fcntl_refused", {.status_flags_error = EPERM}};

enum class Left {
    whole,      // status 0, and the text whole where it belongs
    untouched,  // the errno, and the target as it was: bytes, size, blocks and offset
    part,       // the errno, and the first some_of_it bytes kept: what cannot be taken back
};

// A descriptor made for one row, and how to read back what it leads to.
struct Target {
    int fd = -1;
    std::string before;     // what it held
    std::size_t start = 0;  // where the text lands
    bool regular = false;   // a regular file: its size and blocks are compared too
    std::string path;       // a file or device to read back; empty: read `reader`
    int reader = -1;        // the other end of a pipe, FIFO or socket

    // A file or device, whose offset write_whole must leave where the text
    // ends, or where it was.
    [[nodiscard]] bool seekable() const { return reader < 0; }
};

void run_quietly(const std::string& command) {
    if (std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) != 0) {
        // Nothing more to do: see ~Scratch.
    }
}

// A scratch folder for the row, and what it mounted or attached there.
class Scratch {
  public:
    Scratch() {
        std::string pattern = (std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp");
        pattern += "/write_whole.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) != nullptr) {
            folder_ = name.data();
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        // What cannot be undone is left for the machine's own clean-up of its
        // temporary folder; the row has its verdict already.
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
            run_quietly(*it);
        }
        if (!folder_.empty()) {
            run_quietly("rm -rf '" + folder_ + "'");
        }
    }
    [[nodiscard]] std::string path(std::string_view name) const { return folder_ + "/" + std::string(name); }
    void undo(std::string command) { undo_.push_back(std::move(command)); }

  private:
    std::string folder_;
    std::vector<std::string> undo_;
};

std::string read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string contents;
    std::array<char, 8192> buffer{};
    for (ssize_t count = 0; fd >= 0 && (count = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        contents.append(buffer.data(), static_cast<std::size_t>(count));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return contents;
}

std::string drain(int fd) {
    std::string contents;
    std::array<char, 4096> buffer{};
    for (ssize_t count = 0; (count = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        contents.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return contents;
}

void write_file(const std::string& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
}

std::string digits(std::size_t size) {
    std::string contents;
    for (std::size_t index = 0; index < size; ++index) {
        contents += static_cast<char>('0' + index % 10);
    }
    return contents;
}

// Runs `command` in a shell as root, a few times if it fails: the builds'
// tests run side by side, and two of them may reach for the same free loop
// device at once. Nothing, or the reason to skip the row.
std::optional<std::string> needs(const std::string& command, const char* reason) {
    if (::geteuid() != 0) {
        return std::string(reason) + " needs root";
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0) {
            return std::nullopt;
        }
        ::usleep(100'000);
    }
    return std::string(reason) + " could not be made here: " + command + " failed";
}

// Makes the row's descriptor; the reason to skip it, if this process cannot.
using Make = std::optional<std::string> (*)(Scratch&, Target&);

Target stream(int fd, int reader) {
    Target target;
    target.fd = fd;
    target.reader = reader;
    return target;
}

std::optional<std::string> make_pipe(Scratch&, Target& target) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return std::string("no pipe: ") + std::strerror(errno);
    }
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    target = stream(ends[1], ends[0]);
    return std::nullopt;
}

std::optional<std::string> make_fifo(Scratch& scratch, Target& target) {
    const std::string path = scratch.path("fifo");
    if (::mkfifo(path.c_str(), 0600) != 0) {
        return std::string("no FIFO: ") + std::strerror(errno);
    }
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    target = stream(::open(path.c_str(), O_WRONLY), reader);
    return std::nullopt;
}

std::optional<std::string> make_socket(Scratch&, Target& target) {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()) != 0) {
        return std::string("no socket pair: ") + std::strerror(errno);
    }
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    target = stream(ends[1], ends[0]);
    return std::nullopt;
}

// The regular file at `path`, which holds `before`, opened with `flags` at
// `offset` (the shell's `>` is O_TRUNC, `>>` O_APPEND, `1<>` O_RDWR).
Target open_file(const std::string& path, std::string_view before, int flags, off_t offset) {
    Target target;
    target.fd = ::open(path.c_str(), flags | O_CLOEXEC);
    target.before = (flags & O_TRUNC) != 0 ? std::string() : std::string(before);
    target.regular = true;
    target.path = path;
    target.start = (flags & O_APPEND) != 0 ? target.before.size() : static_cast<std::size_t>(offset);
    ::lseek(target.fd, offset, SEEK_SET);
    return target;
}

Target make_file(const std::string& path, std::string_view before, int flags, off_t offset) {
    write_file(path, before);
    return open_file(path, before, flags, offset);
}

std::optional<std::string> make_truncated(Scratch& scratch, Target& target) {
    target = make_file(scratch.path("file"), "old contents", O_WRONLY | O_TRUNC, 0);
    return std::nullopt;
}

std::optional<std::string> make_appended(Scratch& scratch, Target& target) {
    target = make_file(scratch.path("file"), "alice:$2a$10$...\n", O_WRONLY | O_APPEND, 0);
    return std::nullopt;
}

template <off_t offset>
std::optional<std::string> make_read_write(Scratch& scratch, Target& target) {
    target = make_file(scratch.path("file"), digits(100), O_RDWR, offset);
    return std::nullopt;
}

// A file that cannot be cut: `chattr +a`, which only root may set.
std::optional<std::string> make_append_only(Scratch& scratch, Target& target) {
    const std::string path = scratch.path("file");
    write_file(path, "alice:$2a$10$...\n");
    if (auto skip = needs("chattr +a '" + path + "'", "an append-only file")) {
        return skip;
    }
    scratch.undo("chattr -a '" + path + "'");
    target = open_file(path, "alice:$2a$10$...\n", O_WRONLY | O_APPEND, 0);
    return std::nullopt;
}

// A 4,096-byte loop device, read-write at `offset`.
template <off_t offset>
std::optional<std::string> make_block_device(Scratch& scratch, Target& target) {
    const std::string image = scratch.path("device.img");
    const std::string before = digits(4096);
    write_file(image, before);
    const std::string device_file = scratch.path("device");
    if (auto skip = needs("losetup --find --show '" + image + "' > '" + device_file + "'", "a loop device")) {
        return skip;
    }
    std::string device = read_file(device_file);
    if (device.empty()) {
        return std::string("a loop device could not be made here: losetup named none");
    }
    device.erase(device.find_last_not_of('\n') + 1);
    scratch.undo("losetup -d '" + device + "'");
    target = Target();
    target.fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    target.before = before;
    target.start = static_cast<std::size_t>(offset);
    target.path = device;
    ::lseek(target.fd, offset, SEEK_SET);
    return std::nullopt;
}

// A full ext2 file system, which cannot reserve room, and on it a 4,066-byte
// file opened read-write at 4,056: the text crosses the file's end, and the
// last block it needs is not there.
std::optional<std::string> make_full_ext2(Scratch& scratch, Target& target) {
    const std::string image = scratch.path("ext2.img");
    const std::string mount = scratch.path("ext2");
    if (auto skip = needs("truncate -s 1M '" + image + "' && mkfs.ext2 -F -q -m 0 -b 1024 '" + image +
                              "' && mkdir -p '" + mount + "' && mount -o loop '" + image + "' '" + mount + "'",
                          "a full ext2 file system")) {
        return skip;
    }
    scratch.undo("umount '" + mount + "'");
    const std::string path = mount + "/file";
    write_file(path, digits(4066));
    // Then fill what is left, block by block.
    const int filler = ::open((mount + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(1024, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, block.data(), 1) > 0) {
    }
    ::close(filler);
    target = open_file(path, digits(4066), O_RDWR, 4056);
    return std::nullopt;
}

struct Row {
    const char* kind;
    Make make;
    Fault fault;
    Left left;
    int error = 0;  // what write_whole returns, unless the text is left whole
    rlim_t file_size_limit = RLIM_INFINITY;
};

// Each row: the kind of descriptor, the fault, and what must be left. These
// need nothing of the machine but a folder to write in, so they run as one
// test (under qemu-user each test is an emulator's start), each failure
// naming its row.
const Row rows[] = {
    {"pipe", make_pipe, no_fault, Left::whole},
    {"pipe", make_pipe, short_writes, Left::whole},
    {"pipe", make_pipe, interrupted_7_times, Left::whole},
    {"pipe", make_pipe, again_7_times, Left::whole},
    {"pipe", make_pipe, interrupted_for_ever, Left::untouched, EINTR},
    {"pipe", make_pipe, again_for_ever, Left::untouched, EAGAIN},
    {"pipe", make_pipe, no_space_midway, Left::part, ENOSPC},
    {"pipe", make_pipe, fstat_refused, Left::untouched, EPERM},
    {"fifo", make_fifo, no_fault, Left::whole},
    {"fifo", make_fifo, fstat_refused, Left::untouched, EPERM},
    {"socket", make_socket, short_writes, Left::whole},
    {"socket", make_socket, fstat_refused, Left::untouched, EPERM},
    {"truncated_file", make_truncated, no_fault, Left::whole},
    {"truncated_file", make_truncated, short_writes, Left::whole},
    {"truncated_file", make_truncated, interrupted_for_ever, Left::untouched, EINTR},
    {"truncated_file", make_truncated, no_space_midway, Left::untouched, ENOSPC},
    {"truncated_file", make_truncated, io_error_at_once, Left::untouched, EIO},
    {"truncated_file", make_truncated, no_room_to_reserve, Left::untouched, ENOSPC},
    {"truncated_file", make_truncated, fstat_refused, Left::untouched, EPERM},
    {"truncated_file", make_truncated, fcntl_refused, Left::untouched, EPERM},
    {"appended_file", make_appended, no_fault, Left::whole},
    {"appended_file", make_appended, short_writes, Left::whole},
    {"appended_file", make_appended, no_space_midway, Left::untouched, ENOSPC},
    {"appended_file", make_appended, too_big_midway, Left::untouched, EFBIG},
    {"appended_file", make_appended, io_error_at_once, Left::untouched, EIO},
    {"appended_file", make_appended, too_big_to_reserve, Left::untouched, EFBIG},
    {"appended_file", make_appended, unreserved_then_full, Left::untouched, ENOSPC},
    {"appended_file", make_appended, fstat_refused, Left::untouched, EPERM},
    {"appended_file", make_appended, fcntl_refused, Left::untouched, EPERM},
    {"read_write_at_start", make_read_write<0>, no_fault, Left::whole},
    {"read_write_at_start", make_read_write<0>, unreserved_then_full, Left::untouched, ENOSPC},
    {"read_write_in_the_middle", make_read_write<20>, short_writes, Left::whole},
    {"read_write_in_the_middle", make_read_write<20>, unreserved_then_full, Left::untouched, ENOSPC},
    {"read_write_across_the_end", make_read_write<70>, no_fault, Left::whole},
    {"read_write_across_the_end", make_read_write<70>, unreserved_then_full, Left::untouched, ENOSPC},
    {"read_write_at_the_end", make_read_write<100>, unreserved_then_full, Left::untouched, ENOSPC},
    {"read_write_past_the_end", make_read_write<130>, no_fault, Left::whole},
    {"read_write_past_the_end", make_read_write<130>, too_big_to_reserve, Left::untouched, EFBIG},
    {"read_write_past_the_end", make_read_write<130>, too_big_midway, Left::untouched, EFBIG},
    // The file holds 17 bytes: 17 + 60 is 77.
    {"appended_file_over_its_size_limit", make_appended, no_fault, Left::untouched, EFBIG, 36},
    {"appended_file_a_byte_over_its_size_limit", make_appended, no_fault, Left::untouched, EFBIG, 76},
    {"appended_file_just_within_its_size_limit", make_appended, no_fault, Left::whole, 0, 77},
};

// The rows that make an append-only file, a loop device or a file system,
// which only root may: each its own test, to skip with its reason.
const Row rows_needing_root[] = {
    {"append_only_file", make_append_only, no_fault, Left::whole},
    {"append_only_file", make_append_only, no_space_midway, Left::part, ENOSPC},
    {"block_device_at_start", make_block_device<0>, no_fault, Left::whole},
    {"block_device_at_start", make_block_device<0>, too_big_midway, Left::untouched, EFBIG},
    {"block_device_near_its_end", make_block_device<4066>, no_fault, Left::untouched, ENOSPC},
    {"full_ext2_across_the_end", make_full_ext2, no_fault, Left::untouched, ENOSPC},
};

// gtest names the row by this, not by its bytes.
[[maybe_unused]] void PrintTo(const Row& row, std::ostream* out) { *out << row.kind << " under " << row.fault.name; }

struct Seen {
    int error = 0;
    std::string contents;
    off_t offset = 0;
    off_t size = 0;
    blkcnt_t blocks = 0;
};

Seen look(const Target& target) {
    Seen seen;
    seen.contents = target.path.empty() ? drain(target.reader) : read_file(target.path);
    seen.offset = ::lseek(target.fd, 0, SEEK_CUR);
    struct stat status = {};
    if (target.regular && ::fstat(target.fd, &status) == 0) {
        seen.size = status.st_size;
        seen.blocks = status.st_blocks;
    }
    return seen;
}

// What the target holds once the first `count` bytes of the text are in.
std::string with_text(const Target& target, std::size_t count) {
    std::string expected = target.before;
    if (expected.size() < target.start + count) {
        expected.resize(target.start + count, '\0');
    }
    expected.replace(target.start, count, text.substr(0, count));
    return expected;
}

// write_whole under a file-size limit of this process's, for that one call:
// set here rather than in a child, which qemu-user's fork leaves spinning.
int write_under_limit(int fd, rlim_t limit) {
    rlimit before{};
    if (::getrlimit(RLIMIT_FSIZE, &before) != 0) {
        return -1;
    }
    const rlimit limited{.rlim_cur = limit, .rlim_max = before.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        return -1;
    }
    const int error = output::write_whole(fd, text);
    ::setrlimit(RLIMIT_FSIZE, &before);
    return error;
}

// Writes the text to the row's target through the row's faults, and checks
// what is left.
void write_and_check(const Row& row, const Target& target) {
    ASSERT_GE(target.fd, 0) << std::strerror(errno);
    const Seen before = look(target);
    faults = row.fault.faults;
    taken = 0;
    const int error = row.file_size_limit != RLIM_INFINITY ? write_under_limit(target.fd, row.file_size_limit)
                                                           : output::write_whole(target.fd, text, faulty_calls());
    faults = {};
    const Seen after = look(target);
    ::close(target.fd);
    if (target.reader >= 0) {
        ::close(target.reader);
    }

    switch (row.left) {
        case Left::whole:
            EXPECT_EQ(error, 0) << std::strerror(error);
            EXPECT_EQ(after.contents, with_text(target, text.size()));
            if (target.seekable()) {
                EXPECT_EQ(after.offset, static_cast<off_t>(target.start + text.size()));
            }
            break;
        case Left::untouched:
            EXPECT_EQ(error, row.error) << std::strerror(error);
            EXPECT_EQ(after.contents, target.path.empty() ? std::string() : before.contents);
            EXPECT_EQ(after.size, before.size);
            EXPECT_EQ(after.blocks, before.blocks) << "room reserved and not given back";
            if (target.seekable()) {
                EXPECT_EQ(after.offset, before.offset);
            }
            break;
        case Left::part:
            EXPECT_EQ(error, row.error) << std::strerror(error);
            EXPECT_EQ(after.contents, with_text(target, some_of_it));
            break;
    }
}

std::string row_name(const Row& row) { return std::string(row.kind) + "_" + row.fault.name; }

TEST(WriteWhole, LeavesEachDescriptorWholeOrAsItWasUnderEachFault) {
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    for (const Row& row : rows) {
        SCOPED_TRACE(row_name(row));
        Scratch scratch;
        Target target;
        if (const auto skip = row.make(scratch, target)) {
            ADD_FAILURE() << "a row that needs no more than a folder could not be made: " << *skip;
            continue;
        }
        write_and_check(row, target);
    }
}

class WriteWholeAsRoot : public testing::TestWithParam<Row> {};

TEST_P(WriteWholeAsRoot, LeavesTheTextWholeOrNothingOfIt) {
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    Scratch scratch;
    Target target;
    if (const auto skip = GetParam().make(scratch, target)) {
        GTEST_SKIP() << *skip;
    }
    write_and_check(GetParam(), target);
}

INSTANTIATE_TEST_SUITE_P(DevicesAndFileSystems, WriteWholeAsRoot, testing::ValuesIn(rows_needing_root),
                         [](const auto& info) { return row_name(info.param); });

TEST(WriteWhole, RefusesTextsLongerThanItCanTakeBack) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    const std::string long_text(output::max_text_size + 1, 'x');
    EXPECT_EQ(output::write_whole(ends[1], long_text), EMSGSIZE);
    EXPECT_EQ(output::write_whole(ends[1], std::string_view(long_text).substr(1)), 0);
    ::close(ends[1]);
    EXPECT_EQ(drain(ends[0]).size(), output::max_text_size);
    ::close(ends[0]);
}

}  // namespace
