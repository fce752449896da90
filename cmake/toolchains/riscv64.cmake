# SPDX-License-Identifier: MIT
# Debian riscv64: 64-bit little-endian RISC-V.
set(MKBCRYPT_DEBIAN_ARCHITECTURE riscv64)
set(MKBCRYPT_CROSS_TRIPLET riscv64-linux-gnu)
set(MKBCRYPT_CROSS_PROCESSOR riscv64)
set(MKBCRYPT_CROSS_QEMU qemu-riscv64)
# The platform of its program in a container image index (scripts/release.sh).
set(MKBCRYPT_OCI_PLATFORM linux/riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
