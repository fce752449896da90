# SPDX-License-Identifier: MIT
# Debian armhf: 32-bit little-endian ARMv7 with hardware floating point.
# Its row of architectures.tsv says the rest.
set(MKBCRYPT_DEBIAN_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
