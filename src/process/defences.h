// SPDX-License-Identifier: MIT
#pragma once
// The process's own defences of the password: what mkbcrypt does, besides
// wiping its own buffers (bcrypt/wipe.h), so that no other process and no
// later reader of this one's memory learns the password.
//
// Contract:
// - forbid_dumps_and_tracing: no core dump, and no reading of the process's
//   memory by other processes of the same user (ptrace, /proc/PID/mem). A
//   second line of defence: if the kernel refuses, nothing else changes.
// - blank_argument: zeroes one argument in place and makes the process list
//   (/proc/PID/cmdline) show the same for any password: the kernel shows the
//   whole argument area, zero bytes and all, unless its last byte is not
//   zero (setproctitle's convention), and then only up to its first zero
//   byte. The area's end is the highest end of any argument, wherever the
//   arguments lie (a dynamic loader started by hand moves argv's pointers).
//   Until it is called, the process list shows the argument as given.
// - make_relro_read_only: the program's RELRO segment (the GOT, the init
//   and fini arrays, the dynamic section) read-only, as glibc's start-up
//   makes it and musl's static start-up does not. Done twice, it changes
//   nothing; if the kernel refuses, nothing else changes.
// - scrub_stack_below: zeroes 16 KiB of stack below the caller's frame, or
//   as much of that as the stack limit allows. It cannot name, and so leaves,
//   what lies in the caller's frame and above it.
// - end_process: clears the registers that the C library's string routines
//   and the hasher use, then ends the process with `status`; it never
//   returns. The registers cleared are those the CPU reports at run time: on
//   x86 the SSE, AVX and AVX-512 registers (with the opmask registers), on
//   arm64 the SIMD registers (which also clears SVE's, but for its predicate
//   registers); other architectures keep theirs, which only a core dump, and
//   so a dumpable process, would show. A process ended by a signal ends
//   without it, as the kernel ends it.

#include <cstddef>
#include <span>

namespace process {

void forbid_dumps_and_tracing() noexcept;

void blank_argument(std::span<char* const> arguments, std::size_t index) noexcept;

// The zero byte that ends the argument area: the highest end of any of
// `arguments`. For tests; blank_argument uses it.
[[nodiscard]] char* end_of_argument_area(std::span<char* const> arguments) noexcept;

void make_relro_read_only() noexcept;

[[gnu::noinline]] void scrub_stack_below(const void* frame) noexcept;

[[noreturn]] void end_process(int status) noexcept;

}  // namespace process
