// SPDX-License-Identifier: MIT
#include "output/write_whole.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <span>

#include "bcrypt/retry.h"
#include "bcrypt/wipe.h"

namespace output {

namespace {

// ioctl's request, as the C library declares it: unsigned long in glibc,
// int in musl (as POSIX's own ioctl has it), which BLKGETSIZE64 overflows
// unless converted explicitly.
template <typename>
struct IoctlRequest;
template <typename Result, typename Request>
struct IoctlRequest<Result(int, Request, ...)> {
    using type = Request;
};
template <typename Result, typename Request>
struct IoctlRequest<Result(int, Request, ...) noexcept> {
    using type = Request;
};
constexpr auto block_device_size_request = static_cast<IoctlRequest<decltype(::ioctl)>::type>(BLKGETSIZE64);

}  // namespace

const SystemCalls system_calls = {
    .write = [](int fd, const void* data, std::size_t size) noexcept { return ::write(fd, data, size); },
    .pread = [](int fd, void* data, std::size_t size,
                off_t offset) noexcept { return ::pread(fd, data, size, offset); },
    .pwrite = [](int fd, const void* data, std::size_t size,
                 off_t offset) noexcept { return ::pwrite(fd, data, size, offset); },
    .fstat = [](int fd, struct stat* status) noexcept { return ::fstat(fd, status); },
    .status_flags = [](int fd) noexcept { return ::fcntl(fd, F_GETFL); },
    .lseek = [](int fd, off_t offset, int whence) noexcept { return ::lseek(fd, offset, whence); },
    .fallocate = [](int fd, int mode, off_t offset,
                    off_t size) noexcept { return ::fallocate(fd, mode, offset, size); },
    .ftruncate = [](int fd, off_t size) noexcept { return ::ftruncate(fd, size); },
    .poll = [](pollfd* descriptors, nfds_t count, int timeout) noexcept { return ::poll(descriptors, count, timeout); },
    .block_device_size = [](int fd,
                            std::uint64_t* size) noexcept { return ::ioctl(fd, block_device_size_request, size); },
    .file_size_limit = []() noexcept -> rlim_t {
        rlimit limit{};
        return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
    },
};

namespace {

// errno after a call that reported failure; a call that failed without
// saying why (a fault injector's errno 0) is taken as an I/O error.
int failure() noexcept { return errno != 0 ? errno : EIO; }

enum class Kind {
    stream,        // nothing to take back: pipe, FIFO, socket, terminal, character device
    regular_file,  // has a size, can be cut back
    block_device,  // has a fixed end
};

// Where a write to the descriptor lands.
struct Target {
    Kind kind = Kind::stream;
    off_t start = 0;   // the offset at which the text begins
    off_t size = 0;    // the file's size before, or the device's
    off_t offset = 0;  // the descriptor's offset before (under O_APPEND, not where the text begins)
};

int examine(int fd, const SystemCalls& calls, Target& target) noexcept {
    struct stat status = {};
    if (calls.fstat(fd, &status) != 0) {
        return failure();
    }
    if (S_ISREG(status.st_mode)) {
        target = {.kind = Kind::regular_file, .start = 0, .size = status.st_size};
    } else if (S_ISBLK(status.st_mode)) {
        std::uint64_t bytes = 0;
        if (calls.block_device_size(fd, &bytes) != 0) {
            return failure();
        }
        target = {.kind = Kind::block_device,
                  .start = 0,
                  .size = static_cast<off_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<off_t>::max()))};
    } else {
        target = {};
        return 0;
    }
    const int flags = calls.status_flags(fd);
    if (flags < 0) {
        return failure();
    }
    target.offset = calls.lseek(fd, 0, SEEK_CUR);
    if (target.offset < 0) {
        return failure();
    }
    // Under O_APPEND every write goes to the end, wherever the offset is.
    target.start = (flags & O_APPEND) != 0 ? target.size : target.offset;
    return 0;
}

// The end of the text, if the descriptor takes it whole from target.start;
// false if that is past the largest offset there is.
bool end_of_text(const Target& target, std::size_t size, off_t& end) noexcept {
    if (target.start > std::numeric_limits<off_t>::max() - static_cast<off_t>(size)) {
        return false;
    }
    end = target.start + static_cast<off_t>(size);
    return true;
}

// Makes sure, as far as the kernel says, that the target takes the whole
// text before a byte of it is written; the kernel would otherwise write the
// part that fits and fail the rest. Returns 0 or the errno to refuse with;
// `reserved` tells whether room on the disk was set aside.
int make_room(int fd, const SystemCalls& calls, const Target& target, std::size_t size, bool& reserved) noexcept {
    off_t end = 0;
    if (!end_of_text(target, size, end)) {
        return EFBIG;
    }
    if (target.kind == Kind::block_device) {
        return end > target.size ? ENOSPC : 0;
    }
    if (const rlim_t limit = calls.file_size_limit();
        limit != RLIM_INFINITY && static_cast<std::uint64_t>(end) > static_cast<std::uint64_t>(limit)) {
        return EFBIG;
    }
    // Room on the disk, without changing the file's size. Any other answer
    // (EOPNOTSUPP where the file system cannot, EPERM for an append-only
    // file) leaves the check to the write, and take_back below to clean up.
    if (calls.fallocate(fd, FALLOC_FL_KEEP_SIZE, target.start, static_cast<off_t>(size)) == 0) {
        reserved = true;
        return 0;
    }
    const int error = failure();
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? error : 0;
}

// Reads the bytes that the text will be written over, so that a failed write
// can put them back; returns how many it has (none past the old end).
std::size_t save_written_over(int fd, const SystemCalls& calls, const Target& target, std::span<char> saved) noexcept {
    if (target.kind == Kind::stream || target.start >= target.size) {
        return 0;
    }
    const auto inside = static_cast<std::uint64_t>(target.size - target.start);
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(saved.size(), inside));
    std::size_t got = 0;
    bcrypt::TriesWithoutProgress tries;
    while (got < wanted) {
        const ssize_t count = calls.pread(fd, saved.data() + got, wanted - got, target.start + static_cast<off_t>(got));
        if (count > 0) {
            got += static_cast<std::size_t>(count);
            tries.progressed();
        } else if (count == 0 || errno != EINTR || !tries.another()) {
            break;  // a write-only descriptor, say: what was read is what can be put back
        }
    }
    return got;
}

// Writes all of `text`, carrying on after a short write, an interrupted call
// and a full non-blocking descriptor (it waits for room). `written` counts
// the bytes written. Returns 0 or the errno that stopped it.
int write_all(int fd, const SystemCalls& calls, std::string_view text, std::size_t& written) noexcept {
    bcrypt::TriesWithoutProgress tries;
    while (written < text.size()) {
        const ssize_t count = calls.write(fd, text.data() + written, text.size() - written);
        if (count < 0) {
            const int error = failure();
            if ((error != EINTR && error != EAGAIN && error != EWOULDBLOCK) || !tries.another()) {
                return error;
            }
            if (error != EINTR) {
                pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
                if (calls.poll(&room, 1, -1) < 0 && errno != EINTR) {
                    return failure();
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
        tries.progressed();
    }
    return 0;
}

// Puts the target back as it was before `written` bytes of a text that could
// not be written whole: the bytes written over, the file's size (which also
// gives back room reserved past its end), and the offset.
void take_back(int fd, const SystemCalls& calls, const Target& target, std::span<const char> saved, std::size_t written,
               bool reserved) noexcept {
    if (target.kind == Kind::stream || (written == 0 && !reserved)) {
        return;
    }
    const off_t end_of_written = target.start + static_cast<off_t>(written);
    if (target.kind == Kind::regular_file) {
        // Only a file exactly as long as this write made it is this write's alone.
        const off_t made = written == 0 ? target.size : std::max(target.size, end_of_written);
        struct stat status = {};
        if (calls.fstat(fd, &status) != 0 || status.st_size != made) {
            return;
        }
    }
    const std::size_t restore = std::min(written, saved.size());
    std::size_t restored = 0;
    bcrypt::TriesWithoutProgress tries;
    while (restored < restore) {
        const ssize_t count =
            calls.pwrite(fd, saved.data() + restored, restore - restored, target.start + static_cast<off_t>(restored));
        if (count > 0) {
            restored += static_cast<std::size_t>(count);
            tries.progressed();
        } else if (count == 0 || errno != EINTR || !tries.another()) {
            break;
        }
    }
    // Cut back to the size before, even where it did not grow: that frees
    // the blocks that fallocate reserved past the end (ext4, XFS, tmpfs).
    if (target.kind == Kind::regular_file && calls.ftruncate(fd, target.size) != 0) {
        return;
    }
    static_cast<void>(calls.lseek(fd, target.offset, SEEK_SET));
}

}  // namespace

int write_whole(int fd, std::string_view text, const SystemCalls& calls) noexcept {
    if (text.size() > max_text_size) {
        return EMSGSIZE;
    }
    Target target;
    if (const int error = examine(fd, calls, target); error != 0) {
        return error;
    }
    bool reserved = false;
    if (target.kind != Kind::stream) {
        if (const int error = make_room(fd, calls, target, text.size(), reserved); error != 0) {
            return error;
        }
    }
    std::array<char, max_text_size> saved{};
    const std::size_t saved_size = save_written_over(fd, calls, target, saved);
    std::size_t written = 0;
    const int error = write_all(fd, calls, text, written);
    if (error != 0) {
        take_back(fd, calls, target, std::span(saved).first(saved_size), written, reserved);
    }
    bcrypt::wipe(saved);
    return error;
}

}  // namespace output
