# SPDX-License-Identifier: MIT
# Debian armhf: 32-bit little-endian ARMv7 with hardware floating point.
set(MKBCRYPT_DEBIAN_ARCHITECTURE armhf)
set(MKBCRYPT_CROSS_TRIPLET arm-linux-gnueabihf)
set(MKBCRYPT_CROSS_PROCESSOR arm)
set(MKBCRYPT_CROSS_QEMU qemu-arm)
# The platform of its program in a container image index (scripts/release.sh).
set(MKBCRYPT_OCI_PLATFORM linux/arm/v7)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
