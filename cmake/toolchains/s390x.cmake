# SPDX-License-Identifier: MIT
# Debian s390x: 64-bit big-endian IBM Z.
# Its row of architectures.tsv says the rest.
set(MKBCRYPT_DEBIAN_ARCHITECTURE s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
