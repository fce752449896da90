# SPDX-License-Identifier: MIT
# Debian armel: 32-bit little-endian ARMv5TE, soft floating point.
# Its row of architectures.tsv says the rest.
set(MKBCRYPT_DEBIAN_ARCHITECTURE armel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
