#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One build of the test command with its tests; scripts/test.sh runs several
# side by side (scripts/lib/jobs.sh).
#
#   preset NAME [CTEST-OPTION...]  cmake --preset NAME, warnings as errors,
#                                  its build and ctest --preset NAME, logged
#                                  in build/NAME/ctest.log
#   distribution                   as a distribution builds it: Debian's
#                                  hardening flags, passed as debhelper passes
#                                  them (CMake reads no CPPFLAGS, so they go
#                                  with CXXFLAGS), and its tests
#   alone FOLDER CMAKE-ARGUMENT... a program built without tests of its own,
#                                  which must hash the password it is given
#                                  and no other
#   fuzz SECONDS                   each fuzz target for SECONDS (scripts/fuzz.sh),
#                                  and the fuzz build's program as above
#   release                        the release from the builds above, and its
#                                  checks (scripts/check_release.sh)
#
# Usage: scripts/build_and_test.sh preset|distribution|alone|fuzz|release ...
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
jobs=$(nproc)
mapfile -t cache < <(compiler_cache_settings)

hashes_its_argument() {  # hashes_its_argument PROGRAM: logged beside it, where scripts/test.sh counts it
  /usr/bin/python3 tests/lib/hashes_its_argument.py "$1" | tee "$(dirname "$1")/hashes_its_argument.log"
}

case ${1:-} in
  preset)
    preset=$2
    shift 2
    echo "== $preset"
    # What configure chose, kept for scripts/check_hardening_table.py.
    mkdir -p "build/$preset"
    cmake --preset "$preset" "${cache[@]}" | grep "^-- mkbcrypt" | tee "build/$preset/chosen.txt"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" "$@" | tee build/"$preset"/ctest.log
    ;;
  distribution)
    echo "== distribution flags (dpkg-buildflags, hardening=+all)"
    (
      eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
      CXXFLAGS="$CXXFLAGS $CPPFLAGS" cmake -S . -B build/distribution "${cache[@]}" -DCMAKE_BUILD_TYPE=None -DMKBCRYPT_WERROR=ON \
        -DMKBCRYPT_FAULT_SWEEP=OFF | grep '^-- mkbcrypt'
    )
    cmake --build build/distribution -j "$jobs"
    ctest --test-dir build/distribution -j "$jobs" --output-on-failure | tee build/distribution/ctest.log
    ;;
  alone)
    folder=$2
    shift 2
    echo "== $folder (the program alone)"
    cmake "$@" "${cache[@]}" | grep '^-- mkbcrypt'
    cmake --build "$folder" -j "$jobs"
    hashes_its_argument "$folder/mkbcrypt"
    ;;
  fuzz)
    scripts/fuzz.sh "$2"
    hashes_its_argument build/fuzz/mkbcrypt
    ;;
  release)
    # Its outcome for the closing line: build/release-checks/outcome says
    # passed, or skipped (status 77, logged with podman's reason).
    echo "== release"
    mkdir -p build/release-checks
    rm -f build/release-checks/outcome
    status=0
    scripts/check_release.sh build/dist || status=$?
    case $status in
      0) echo passed >build/release-checks/outcome ;;
      77) echo skipped >build/release-checks/outcome ;;
      *) exit "$status" ;;
    esac
    ;;
  *)
    echo "usage: scripts/build_and_test.sh preset NAME [CTEST-OPTION...] | distribution | alone FOLDER CMAKE-ARGUMENT..." \
      "| fuzz SECONDS | release" >&2
    exit 2
    ;;
esac
