# SPDX-License-Identifier: MIT
# Debian mips64el: 64-bit little-endian MIPS, n64 ABI.
set(MKBCRYPT_DEBIAN_ARCHITECTURE mips64el)
set(MKBCRYPT_CROSS_TRIPLET mips64el-linux-gnuabi64)
set(MKBCRYPT_CROSS_PROCESSOR mips64)
set(MKBCRYPT_CROSS_QEMU qemu-mips64el)
# The platform of its program in a container image index (scripts/release.sh).
set(MKBCRYPT_OCI_PLATFORM linux/mips64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
