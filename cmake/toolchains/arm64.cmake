# SPDX-License-Identifier: MIT
# Debian arm64: 64-bit little-endian ARM.
# Its row of architectures.tsv says the rest.
set(MKBCRYPT_DEBIAN_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
