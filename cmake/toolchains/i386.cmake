# SPDX-License-Identifier: MIT
# Debian i386: 32-bit x86.
set(MKBCRYPT_DEBIAN_ARCHITECTURE i386)
set(MKBCRYPT_CROSS_TRIPLET i686-linux-gnu)
set(MKBCRYPT_CROSS_PROCESSOR i686)
set(MKBCRYPT_CROSS_QEMU qemu-i386-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
