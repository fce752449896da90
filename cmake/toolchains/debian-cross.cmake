# SPDX-License-Identifier: MIT
# Shared part of the cross toolchains: Debian's cross compilers for one
# architecture, and qemu-user to run what they build. Each per-architecture
# file sets MKBCRYPT_DEBIAN_ARCHITECTURE, then includes this one, which takes
# the architecture's row of architectures.tsv: MKBCRYPT_CROSS_TRIPLET,
# MKBCRYPT_CROSS_PROCESSOR and MKBCRYPT_CROSS_QEMU.
#
# -DMKBCRYPT_CROSS_COMPILER=clang builds with clang for the same target (for
# its warnings); the default is Debian's g++ for the triplet, in the release's
# default version.

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures.tsv mkbcrypt_architecture_row
     REGEX "^${MKBCRYPT_DEBIAN_ARCHITECTURE}\t")
list(LENGTH mkbcrypt_architecture_row mkbcrypt_rows)
if(NOT mkbcrypt_rows EQUAL 1)
  message(FATAL_ERROR "mkbcrypt: architectures.tsv has no row of its own for '${MKBCRYPT_DEBIAN_ARCHITECTURE}'")
endif()
string(REPLACE "\t" ";" mkbcrypt_architecture_row "${mkbcrypt_architecture_row}")
list(GET mkbcrypt_architecture_row 1 MKBCRYPT_CROSS_TRIPLET)
list(GET mkbcrypt_architecture_row 2 MKBCRYPT_CROSS_PROCESSOR)
list(GET mkbcrypt_architecture_row 3 MKBCRYPT_CROSS_QEMU)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MKBCRYPT_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${MKBCRYPT_CROSS_TRIPLET})

set(MKBCRYPT_CROSS_COMPILER gcc CACHE STRING "Cross compiler family: gcc or clang")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MKBCRYPT_CROSS_COMPILER)
# C only for GoogleTest's build, which enables it.
if(MKBCRYPT_CROSS_COMPILER STREQUAL "clang")
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${MKBCRYPT_CROSS_TRIPLET})
  set(CMAKE_CXX_COMPILER_TARGET ${MKBCRYPT_CROSS_TRIPLET})
else()
  set(CMAKE_C_COMPILER ${MKBCRYPT_CROSS_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${MKBCRYPT_CROSS_TRIPLET}-g++)
endif()
# The target's own binutils for any compiler: llvm-objcopy cannot rewrite
# every target's static executables.
set(CMAKE_OBJCOPY /usr/bin/${MKBCRYPT_CROSS_TRIPLET}-objcopy)

# Target libraries and headers only from the cross sysroot; programs (python3,
# qemu) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MKBCRYPT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# binfmt_misc is not assumed: target programs run through the emulator
# explicitly, with the sysroot for any dynamically linked ones. Debian 12 and
# 13 name the static emulators qemu-ARCH-static (package qemu-user-static);
# later releases ship them in qemu-user, some under the plain name. Only the
# tests need it (tests/CMakeLists.txt), not a build of the program alone.
find_program(MKBCRYPT_CROSS_EMULATOR NAMES ${MKBCRYPT_CROSS_QEMU}-static ${MKBCRYPT_CROSS_QEMU}
             PATHS /usr/bin NO_DEFAULT_PATH)
if(MKBCRYPT_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MKBCRYPT_CROSS_EMULATOR};-L;/usr/${MKBCRYPT_CROSS_TRIPLET})
endif()
