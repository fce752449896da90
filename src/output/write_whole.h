// SPDX-License-Identifier: MIT
#pragma once
// Writing a text whole or not at all: the one way mkbcrypt writes, the hash
// and its error line alike.
//
// Contract of write_whole(fd, text):
// - It returns 0 when every byte of `text` went through `fd`, in order;
//   otherwise the errno that stopped it (ENOSPC for a descriptor that took
//   nothing and reported no error; EMSGSIZE for a text longer than
//   max_text_size, of which nothing is written). On such a return, what
//   `fd` leads to holds none of the text, as far as the rules below reach.
// - A descriptor that cannot be examined gets nothing: fstat refused, or,
//   for a regular file or block device, fcntl(F_GETFL), lseek or the
//   device's size refused.
// - A regular file: the text is refused before a byte is written if it
//   would cross the process's file-size limit, or if the file system cannot
//   reserve its room (fallocate: ENOSPC, EDQUOT, EFBIG). A file system that
//   cannot reserve room (EOPNOTSUPP: ext2, vfat, NFS before 4.2, most FUSE
//   file systems) leaves the check to the write. If that then takes part of
//   the text, the file is put back as it was: the bytes written over
//   (`1<>` inside the file) are written back, the file is cut back to its
//   size before, and the offset goes back to where the text began, so that
//   the next writer through the same descriptor leaves no hole (under
//   O_APPEND, where the text began at the end, the offset goes back to
//   where it was). A failed write also gives back the room it reserved past
//   the file's end; room reserved inside a hole of a sparse file stays
//   reserved, though the hole still reads as zeros.
//   It stops where the file cannot be put back:
//   - the file is not as long as this write alone made it: another writer
//     lengthened or cut it meanwhile, and what is whose can no longer be
//     told, so it is left as it is. (A writer that appends between that
//     look and the cut loses its bytes: a file shared by writers that run at
//     the same time cannot be made all or nothing.)
//   - the file refuses the cut (an append-only file: `chattr +a`).
//   - the bytes written over cannot be read back first: a descriptor opened
//     for writing only, at an offset inside the file, on a file system that
//     cannot reserve room. They are then lost if the write fails.
// - A block device: the text is refused if it would run past the device's
//   end, where the kernel cuts a write short. Bytes written over before a
//   later failure (an I/O error) are written back where they could be read.
// - Any other descriptor (pipe, FIFO, socket, terminal, character device)
//   cannot take back what it was given. A pipe or FIFO takes a text of at
//   most PIPE_BUF bytes (4,096 on Linux) in one piece; a socket or terminal
//   may take part of it, and the rest follows.
// - A short write is followed by the rest. A write interrupted (EINTR) or
//   told to wait (EAGAIN, on a descriptor inherited non-blocking, where it
//   waits for room with poll) is made again, but at most
//   bcrypt::max_tries_without_progress times in a row without progress.
// - The caller ignores SIGXFSZ: a file lengthened by another writer between
//   the limit check and the write would otherwise end the process there.
//
// The system calls come through `SystemCalls`, so that tests can put faults
// between write_whole and the kernel; `system_calls` are the kernel's own.

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace output {

// The longest text write_whole takes: the bytes it may have to write back
// are kept on its stack.
inline constexpr std::size_t max_text_size = 256;

struct SystemCalls {
    ssize_t (*write)(int fd, const void* data, std::size_t size) noexcept;
    ssize_t (*pread)(int fd, void* data, std::size_t size, off_t offset) noexcept;
    ssize_t (*pwrite)(int fd, const void* data, std::size_t size, off_t offset) noexcept;
    int (*fstat)(int fd, struct stat* status) noexcept;
    int (*status_flags)(int fd) noexcept;  // fcntl(fd, F_GETFL)
    off_t (*lseek)(int fd, off_t offset, int whence) noexcept;
    int (*fallocate)(int fd, int mode, off_t offset, off_t size) noexcept;
    int (*ftruncate)(int fd, off_t size) noexcept;
    int (*poll)(pollfd* descriptors, nfds_t count, int timeout) noexcept;
    int (*block_device_size)(int fd, std::uint64_t* size) noexcept;  // ioctl(fd, BLKGETSIZE64)
    rlim_t (*file_size_limit)() noexcept;                            // RLIMIT_FSIZE, RLIM_INFINITY if unknown
};

extern const SystemCalls system_calls;

[[nodiscard]] int write_whole(int fd, std::string_view text, const SystemCalls& calls = system_calls) noexcept;

}  // namespace output
