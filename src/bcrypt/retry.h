// SPDX-License-Identifier: MIT
#pragma once

namespace bcrypt {

// How many times in a row a system call that was interrupted (EINTR) or had
// to wait (EAGAIN), and so made no progress, is made before the caller gives
// up with that error. The kernel interrupts such a call rarely and only once
// in a while; a seccomp filter or a fault injector can answer it that way at
// every try, and a loop that asks for ever at full CPU is worse than a
// failure that the exit status reports.
inline constexpr int max_tries_without_progress = 8;

// The one retry policy of mkbcrypt's loops around a system call: after each
// call that made no progress for a reason worth asking again, `another()`
// says whether to ask again; a call that made progress starts the count anew.
// So a call that fails that way at every try is made exactly
// max_tries_without_progress times.
class TriesWithoutProgress {
  public:
    [[nodiscard]] bool another() noexcept { return ++in_a_row_ < max_tries_without_progress; }
    void progressed() noexcept { in_a_row_ = 0; }

  private:
    int in_a_row_ = 0;
};

}  // namespace bcrypt
