# SPDX-License-Identifier: MIT
# Debian armel: 32-bit little-endian ARMv5TE, soft floating point.
set(MKBCRYPT_DEBIAN_ARCHITECTURE armel)
set(MKBCRYPT_CROSS_TRIPLET arm-linux-gnueabi)
set(MKBCRYPT_CROSS_PROCESSOR arm)
set(MKBCRYPT_CROSS_QEMU qemu-arm)
# The platform of its program in a container image index (scripts/release.sh).
set(MKBCRYPT_OCI_PLATFORM linux/arm/v5)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
