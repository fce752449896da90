# SPDX-License-Identifier: MIT
# Debian riscv64: 64-bit little-endian RISC-V.
# Its row of architectures.tsv says the rest.
set(MKBCRYPT_DEBIAN_ARCHITECTURE riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
