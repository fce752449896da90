# SPDX-License-Identifier: MIT
# Hardening, as the programs that hold secrets are built: every flag is tried
# with the compiler in use, this build type's flags and warnings as errors,
# on a probe program that gives it work to do (cmake/hardening_probe.cpp),
# and used only where it passes. Support differs by compiler and target:
# -fcf-protection is x86 only, -mbranch-protection arm64 only, clang 14
# refuses -ftrivial-auto-var-init=zero and has no -fzero-call-used-regs.
#
# The compiler's part reaches the hasher and the program through the
# mkbcrypt_hardening library, and is listed in MKBCRYPT_HARDENING_FLAGS; the
# linker's part is MKBCRYPT_HARDENING_LINK_FLAGS. Configure prints both for
# people, and writes them to the build's facts (cmake/build_facts.cmake) for
# the scripts and tests.

option(MKBCRYPT_HARDENING "Build with every hardening flag that the compiler and linker support" ON)

add_library(mkbcrypt_hardening INTERFACE)
set(MKBCRYPT_HARDENING_FLAGS "")
set(MKBCRYPT_HARDENING_LINK_FLAGS "")

if(MKBCRYPT_HARDENING)
  include(CheckCXXSourceCompiles)
  include(CheckLinkerFlag)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/hardening_probe.cpp probe)
  # The probe is built with this build type's flags, as the program will be:
  # _FORTIFY_SOURCE needs optimisation, and what a flag must support depends
  # on what the optimiser makes of the code.
  set(CMAKE_TRY_COMPILE_CONFIGURATION "${CMAKE_BUILD_TYPE}")
  set(CMAKE_REQUIRED_QUIET ON)
  set(check_suffix "${CMAKE_BUILD_TYPE}")

  # checks_out(VARIABLE FLAG...): VARIABLE is true where the probe builds with the FLAGs.
  function(checks_out variable)
    list(JOIN ARGN " " CMAKE_REQUIRED_FLAGS)
    string(APPEND CMAKE_REQUIRED_FLAGS " -Werror")
    check_cxx_source_compiles("${probe}" ${variable}_${check_suffix})
    set(${variable} ${${variable}_${check_suffix}} PARENT_SCOPE)
  endfunction()

  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection=full -mbranch-protection=standard
               -ftrivial-auto-var-init=zero -fzero-call-used-regs=used)
    string(MAKE_C_IDENTIFIER "MKBCRYPT_COMPILER_TAKES${flag}" supported)
    checks_out(${supported} ${flag})
    if(${supported})
      list(APPEND MKBCRYPT_HARDENING_FLAGS ${flag})
    endif()
  endforeach()

  # The highest _FORTIFY_SOURCE level that the compiler and C library give.
  # It is undefined first: a distribution's -D_FORTIFY_SOURCE=2 would
  # otherwise make ours a redefinition.
  foreach(level 3 2)
    set(fortify -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${level})
    checks_out(MKBCRYPT_FORTIFY_${level} ${fortify} -DPROBE_FORTIFY_LEVEL=${level})
    if(MKBCRYPT_FORTIFY_${level})
      list(APPEND MKBCRYPT_HARDENING_FLAGS ${fortify})
      break()
    endif()
  endforeach()
  unset(CMAKE_TRY_COMPILE_CONFIGURATION)

  # A non-executable stack and read-only relocations in every link mode. (A
  # dynamic link binds every symbol at start-up in any case: see CMakeLists.txt.)
  foreach(flag -Wl,-z,relro -Wl,-z,noexecstack)
    string(MAKE_C_IDENTIFIER "MKBCRYPT_LINKER_TAKES${flag}" supported)
    check_linker_flag(CXX ${flag} ${supported})
    if(${supported})
      list(APPEND MKBCRYPT_HARDENING_LINK_FLAGS ${flag})
    endif()
  endforeach()
  unset(CMAKE_REQUIRED_QUIET)

  target_compile_options(mkbcrypt_hardening INTERFACE ${MKBCRYPT_HARDENING_FLAGS})
endif()
list(JOIN MKBCRYPT_HARDENING_FLAGS " " compile_text)
list(JOIN MKBCRYPT_HARDENING_LINK_FLAGS " " link_text)
message(STATUS "mkbcrypt hardening: compiler: ${compile_text}; linker: ${link_text}")
