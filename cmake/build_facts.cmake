# SPDX-License-Identifier: MIT
# What configure chose for this build, for the scripts and tests to read:
# build-facts.txt in the build folder, one key=value a line, the keys that
# doc/testing.md lists ("What configure chose"). They read it through
# scripts/lib/build_facts.sh and tests/lib/build_facts.py, never configure's
# printed lines, which are for people and may be reworded. It is written
# anew by every configure, so it says what the cache and this configure
# decided, not what an earlier one did.

# Whether the program is optimised: the last -O of its flags is above 0. The
# C library's fortified calls need it, and an unoptimised hash takes far
# more CPU time.
string(TOUPPER "${CMAKE_BUILD_TYPE}" facts_build_type)
string(REGEX MATCHALL "(^| )-O[^ ]*" optimisations "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${facts_build_type}}")
list(POP_BACK optimisations optimisation)
string(STRIP "${optimisation}" optimisation)
if(optimisation AND NOT optimisation STREQUAL "-O0")
  set(MKBCRYPT_OPTIMISED ON)
else()
  set(MKBCRYPT_OPTIMISED OFF)
endif()

set(build_facts "")
# build_fact(KEY VALUE): one line of the file. A value may hold spaces and
# "=" (the readers split at the first "=" alone), but no line break, which
# would make a line that is no fact.
function(build_fact key value)
  if(value MATCHES "\n")
    message(FATAL_ERROR "mkbcrypt: the build fact ${key} holds a line break: ${value}")
  endif()
  set(build_facts "${build_facts}${key}=${value}\n" PARENT_SCOPE)
endfunction()

set(facts_cxx_runtime OFF)
if(MKBCRYPT_CXX_RUNTIME)
  set(facts_cxx_runtime ON)
endif()
list(JOIN MKBCRYPT_HARDENING_FLAGS " " facts_compile_flags)
list(JOIN MKBCRYPT_HARDENING_LINK_FLAGS " " facts_link_flags)
build_fact(build_type "${CMAKE_BUILD_TYPE}")
build_fact(compiler_id "${CMAKE_CXX_COMPILER_ID}")
build_fact(compiler_version "${CMAKE_CXX_COMPILER_VERSION}")
build_fact(c_library "${MKBCRYPT_C_LIBRARY}")
build_fact(cxx_runtime ${facts_cxx_runtime})
build_fact(link_mode "${MKBCRYPT_LINK_MODE}")
build_fact(hardening_compile_flags "${facts_compile_flags}")
build_fact(hardening_link_flags "${facts_link_flags}")
build_fact(optimised "${MKBCRYPT_OPTIMISED}")
build_fact(version "${MKBCRYPT_PACKAGE_VERSION}")
# The target's strip, which the install strips with, and the emulator that runs
# the target's programs here (empty where they run natively).
build_fact(strip "${CMAKE_STRIP}")
build_fact(emulator "${MKBCRYPT_CROSS_EMULATOR}")
file(WRITE ${PROJECT_BINARY_DIR}/build-facts.txt "${build_facts}")
