#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One build of the test command with its tests; scripts/test.sh runs several
# side by side (scripts/lib/jobs.sh).
#
#   preset NAME [CTEST-OPTION...]  cmake --preset NAME, warnings as errors,
#                                  its build and ctest --preset NAME
#   distribution                   as a distribution builds it: Debian's
#                                  hardening flags, passed as debhelper passes
#                                  them (CMake reads no CPPFLAGS, so they go
#                                  with CXXFLAGS), and its tests
#   alone PRESET                   a program built without tests of its own,
#                                  by its preset into build/PRESET, which
#                                  must hash the password it is given and
#                                  no other
#   fuzz SECONDS                   each fuzz target for SECONDS (scripts/run/fuzz_targets.sh),
#                                  and the fuzz build's program as above
#   release                        the release from the builds above, and its
#                                  checks (scripts/release/make_and_check.sh)
#
# Each CTest run and each check that CTest does not run writes its results in
# the build's results/ (scripts/run/results.py reads them).
#
# Usage: scripts/run/build_and_test.sh preset|distribution|alone|fuzz|release ...
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
jobs=$(nproc)
mapfile -t cache < <(compiler_cache_settings)

hashes_its_argument() {  # hashes_its_argument PROGRAM: its result beside it
  /usr/bin/python3 scripts/run/results.py run "$(dirname "$1")/results/hashes_its_argument.xml" hashes_its_argument -- \
    /usr/bin/python3 scripts/lib/hashes_its_argument.py "$1"
}

case ${1:-} in
  preset)
    preset=$2
    shift 2
    echo "== $preset"
    # With its tests, whatever an earlier configure left in the cache (the
    # README's package route configures build/musl without them): each
    # tested preset sets them on, and its test preset fails where none was
    # found.
    cmake --preset "$preset" "${cache[@]}" >/dev/null
    cat "build/$preset/build-facts.txt"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" --output-junit results/ctest.xml "$@"
    ;;
  distribution)
    echo "== distribution flags (dpkg-buildflags, hardening=+all)"
    (
      eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
      CXXFLAGS="$CXXFLAGS $CPPFLAGS" cmake --preset distribution "${cache[@]}" >/dev/null
    )
    cat build/distribution/build-facts.txt
    cmake --build build/distribution -j "$jobs"
    ctest --test-dir build/distribution -j "$jobs" --output-on-failure --no-tests=error --output-junit results/ctest.xml
    ;;
  alone)
    folder=build/$2
    echo "== $folder (the program alone)"
    cmake --preset "$2" "${cache[@]}" >/dev/null
    cat "$folder/build-facts.txt"
    cmake --build "$folder" -j "$jobs"
    hashes_its_argument "$folder/mkbcrypt"
    ;;
  fuzz)
    scripts/run/fuzz_targets.sh "$2"
    hashes_its_argument build/fuzz/mkbcrypt
    ;;
  release)
    echo "== release"
    scripts/release/make_and_check.sh build/dist
    ;;
  *)
    echo "usage: scripts/run/build_and_test.sh preset NAME [CTEST-OPTION...] | distribution | alone PRESET" \
      "| fuzz SECONDS | release" >&2
    exit 2
    ;;
esac
