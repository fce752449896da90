# SPDX-License-Identifier: MIT
# Debian mips64el: 64-bit little-endian MIPS, n64 ABI.
# Its row of architectures.tsv says the rest.
set(MKBCRYPT_DEBIAN_ARCHITECTURE mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
