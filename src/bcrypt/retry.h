// SPDX-License-Identifier: MIT
#pragma once

namespace bcrypt {

// How many times in a row a system call that was interrupted (EINTR) or had
// to wait (EAGAIN), and so made no progress, is made again before the caller
// gives up with that error. The kernel interrupts such a call rarely and only
// once in a while; a seccomp filter or a fault injector can answer it that
// way at every try, and a loop that asks for ever at full CPU is worse than
// a failure that the exit status reports.
inline constexpr int max_tries_without_progress = 8;

}  // namespace bcrypt
