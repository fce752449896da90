// SPDX-License-Identifier: MIT
// Included before everything in the musl build (cmake/musl/toolchain.cmake).
// The C++ library's configuration header was made for glibc and asks for its
// version with __GLIBC_PREREQ, which musl does not define: no glibc of any
// version is here.
#pragma once
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
