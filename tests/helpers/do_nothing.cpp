// SPDX-License-Identifier: MIT
// do_nothing [ARG...]
//
// Starts, and ends at once with status 0. It is compiled and linked as
// mkbcrypt is (the same C library, link mode and hardening), so the stack it
// needs is the C library's start-up alone: the limit tests hold mkbcrypt's
// room against it where that start-up needs more than mkpasswd's does, and
// measure it as the control of their measure of mkbcrypt's own stack. It
// ends as mkbcrypt does, by the exit system call itself, with none of
// exit(3)'s handlers.

#include <unistd.h>

int main() { ::_exit(0); }
