# SPDX-License-Identifier: MIT
# Debian arm64: 64-bit little-endian ARM.
set(MKBCRYPT_DEBIAN_ARCHITECTURE arm64)
set(MKBCRYPT_CROSS_TRIPLET aarch64-linux-gnu)
set(MKBCRYPT_CROSS_PROCESSOR aarch64)
set(MKBCRYPT_CROSS_QEMU qemu-aarch64)
# The platform of its program in a container image index (scripts/release.sh).
set(MKBCRYPT_OCI_PLATFORM linux/arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
