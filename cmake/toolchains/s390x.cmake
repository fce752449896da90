# SPDX-License-Identifier: MIT
# Debian s390x: 64-bit big-endian IBM Z.
set(MKBCRYPT_DEBIAN_ARCHITECTURE s390x)
set(MKBCRYPT_CROSS_TRIPLET s390x-linux-gnu)
set(MKBCRYPT_CROSS_PROCESSOR s390x)
set(MKBCRYPT_CROSS_QEMU qemu-s390x)
# The platform of its program in a container image index (scripts/release.sh).
set(MKBCRYPT_OCI_PLATFORM linux/s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
