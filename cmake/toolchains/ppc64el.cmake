# SPDX-License-Identifier: MIT
# Debian ppc64el: 64-bit little-endian POWER8 and later.
set(MKBCRYPT_DEBIAN_ARCHITECTURE ppc64el)
set(MKBCRYPT_CROSS_TRIPLET powerpc64le-linux-gnu)
set(MKBCRYPT_CROSS_PROCESSOR ppc64le)
set(MKBCRYPT_CROSS_QEMU qemu-ppc64le)
# The platform of its program in a container image index (scripts/release.sh).
set(MKBCRYPT_OCI_PLATFORM linux/ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
