# SPDX-License-Identifier: MIT
# mkbcrypt on musl, the C library of Alpine Linux, Void and others, built on
# a glibc system with its own compiler and Debian's musl-dev (musl's headers,
# start files and libc.a under /usr/include/TRIPLET and /usr/lib/TRIPLET,
# TRIPLET being the compiler's own with -musl for -gnu). `cmake --preset musl`
# uses it; so does `cmake -B DIR --toolchain cmake/musl/toolchain.cmake`, with
# -DMKBCRYPT_MUSL_COMPILER=clang for clang.
#
# Debian ships no C++ standard library for musl, and mkbcrypt needs none at
# run time: it uses header-only parts of it (<array>, <span>, <string_view>,
# <algorithm>, <cstring>) and links no C++ runtime. So the compiler's own C++
# headers are put over musl's C headers, and programs link musl's start files
# and libc.a and nothing else: code that needed the C++ runtime would fail to
# link rather than run against another C library's.

set(MKBCRYPT_MUSL_COMPILER gcc CACHE STRING "Compiler family for the musl build: gcc or clang")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MKBCRYPT_MUSL_COMPILER)
if(MKBCRYPT_MUSL_COMPILER STREQUAL "clang")
  find_program(CMAKE_CXX_COMPILER clang++ REQUIRED)
else()
  find_program(CMAKE_CXX_COMPILER g++ REQUIRED)
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE)
# clang says x86_64-pc-linux-gnu where Debian's folders say x86_64-linux-gnu.
string(REGEX REPLACE "^([^-]+)-(pc-|unknown-)?linux-gnu.*$" "\\1-linux-musl" musl_triplet "${machine}")
set(MKBCRYPT_MUSL_INCLUDE /usr/include/${musl_triplet} CACHE PATH "musl's headers")
set(MKBCRYPT_MUSL_LIB /usr/lib/${musl_triplet} CACHE PATH "musl's start files and libc.a")
if(NOT EXISTS ${MKBCRYPT_MUSL_INCLUDE}/stdlib.h OR NOT EXISTS ${MKBCRYPT_MUSL_LIB}/libc.a)
  message(FATAL_ERROR "no musl for ${musl_triplet} in ${MKBCRYPT_MUSL_INCLUDE} and ${MKBCRYPT_MUSL_LIB}: "
                      "install Debian's musl-dev (and musl-tools)")
endif()

# The C++ headers are the folders with /c++/ in the compiler's search list;
# its own headers (stddef.h, the intrinsics) come last, after musl's, as
# musl-gcc orders them. -nostdinc drops the rest, glibc's headers among them.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null OUTPUT_QUIET ERROR_VARIABLE search)
string(REGEX MATCH "search starts here:\n(.*)\nEnd of search list" search "${search}")
string(REPLACE "\n" ";" search "${CMAKE_MATCH_1}")
set(include_flags -nostdinc)
foreach(folder IN LISTS search)
  string(STRIP "${folder}" folder)
  if(folder MATCHES "/c\\+\\+/")
    list(APPEND include_flags -isystem ${folder})
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE compiler_include
                OUTPUT_STRIP_TRAILING_WHITESPACE)
list(APPEND include_flags -isystem ${MKBCRYPT_MUSL_INCLUDE} -isystem ${compiler_include})
# The C++ library's configuration header was made for glibc and tests its
# version with a glibc macro; the stand-in says "no glibc of any version".
# Quoted: the rule below is a shell command line, and the tree's folder may
# hold a space.
list(APPEND include_flags -include "\"${CMAKE_CURRENT_LIST_DIR}/no_glibc.h\"")
# They go into the rule that compiles, not the flags, which the links get too
# (where clang would warn that -nostdinc goes unused) and which a setting of
# CMAKE_CXX_FLAGS would replace.
list(JOIN include_flags " " include_flags)
set(CMAKE_CXX_COMPILE_OBJECT "<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> ${include_flags} <FLAGS> -o <OBJECT> -c <SOURCE>")

# -B makes the compiler driver take the start files (crt1.o, rcrt1.o for a
# static PIE, Scrt1.o, crti.o, crtn.o) from musl's folder, and -L its libc.a;
# -nodefaultlibs keeps out the C++ runtime and glibc, so the libraries are
# named: musl's C library and the compiler's support library. They go with the
# standard libraries, which every link has whatever its linker flags.
set(CMAKE_CXX_STANDARD_LIBRARIES
    "-B${MKBCRYPT_MUSL_LIB}/ -L${MKBCRYPT_MUSL_LIB} -nodefaultlibs -Wl,--start-group -lc -lgcc -Wl,--end-group")
# A dynamic program names musl's dynamic loader, not glibc's.
string(REGEX MATCH "^[^-]+" musl_architecture "${musl_triplet}")
set(MKBCRYPT_DYNAMIC_LOADER /lib/ld-musl-${musl_architecture}.so.1)
# The kernel's own headers (linux/, asm/, asm-generic/ from Debian's
# linux-libc-dev), which musl does not ship, for the test helpers: each folder
# is linked alone, so that no header of glibc comes with them.
string(REPLACE "-musl" "-gnu" gnu_triplet "${musl_triplet}")
set(MKBCRYPT_KERNEL_HEADERS linux=/usr/include/linux asm=/usr/include/${gnu_triplet}/asm
    asm-generic=/usr/include/asm-generic)
# Test programs that need the C++ runtime (GoogleTest's) are not built; the
# known answers are checked by a program that needs only the C library.
set(MKBCRYPT_CXX_RUNTIME OFF CACHE BOOL "The toolchain links the C++ runtime library" FORCE)
set(MKBCRYPT_C_LIBRARY musl)
