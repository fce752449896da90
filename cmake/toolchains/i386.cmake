# SPDX-License-Identifier: MIT
# Debian i386: 32-bit x86.
set(MKBCRYPT_DEBIAN_ARCHITECTURE i386)
set(MKBCRYPT_CROSS_TRIPLET i686-linux-gnu)
set(MKBCRYPT_CROSS_PROCESSOR i686)
set(MKBCRYPT_CROSS_QEMU qemu-i386)
# The platform of its program in a container image index (scripts/release.sh).
set(MKBCRYPT_OCI_PLATFORM linux/386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
