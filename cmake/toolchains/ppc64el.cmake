# SPDX-License-Identifier: MIT
# Debian ppc64el: 64-bit little-endian POWER8 and later.
# Its row of architectures.tsv says the rest.
set(MKBCRYPT_DEBIAN_ARCHITECTURE ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
