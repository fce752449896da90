#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds mkbcrypt for Debian architectures with Debian's cross
# compilers and runs its unit and command tests under qemu-user.
#
# For each architecture: g++ builds everything, hardened, with warnings as
# errors, and CTest runs the tests through the emulator (the hardening tests
# read the target's ELF files on the host); the target's .deb must pass
# lintian --pedantic; clang then builds the program for the same target,
# warnings as errors, and must hash the password it is given and no other
# (scripts/lib/hashes_its_argument.py). The architectures are built side by
# side (scripts/lib/jobs.sh), each one's output printed whole as it ends. Ends
# with two tables, one row each: the results, and the hardening flags that
# each compiler takes for the target.
# Usage: scripts/run/cross_build_and_test.sh [ARCH...]   (default: all of them)
#        scripts/run/cross_build_and_test.sh --one ARCH  (one, without the tables: what each job runs)
#        scripts/run/cross_build_and_test.sh --summary   (the tables of the last run of each one)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/report.sh
source scripts/lib/jobs.sh
source scripts/lib/build_facts.sh

row_format='%-13s %-11s %-22s %-11s %-14s %-16s %s'
summary() {  # summary ARCH...: the two tables, from each architecture's rows
  local arch
  for arch in "${all[@]}"; do
    [[ " $* " == *" $arch "* ]] ||
      echo "== cross $arch: left out, this Debian release ships no g++-$(cross_triplet "$arch")"
  done
  echo "== cross summary (warnings as errors; tests run under qemu-user)"
  # shellcheck disable=SC2059 # the format is the table's own
  printf "$row_format\n" architecture link warnings "unit tests" "command tests" "hardening tests" "lintian (.deb)"
  for arch in "$@"; do
    cat "build/cross-$arch/summary.row"
  done
  echo "== hardening flags per architecture and compiler"
  for arch in "$@"; do
    cat "build/cross-$arch/flags.row"
  done
}

# The architectures are the toolchain files; each names its own triplet.
mapfile -t all < <(cross_architectures)
one=""
case ${1:-} in
  --summary)
    mapfile -t architectures < <(cross_architectures --released)
    summary "${architectures[@]}"
    exit 0
    ;;
  --one) one=${2:-}; set -- "$one" ;;
esac
architectures=("$@")
((${#architectures[@]})) || mapfile -t architectures < <(cross_architectures --released)
for arch in "${architectures[@]}"; do
  [[ -n $(cross_triplet "$arch") ]] || { echo "unknown architecture '$arch'; known: ${all[*]}" >&2; exit 2; }
done
if [[ -z $one ]]; then
  mapfile -t packages < <(cross_packages "${architectures[@]}")
  require_packages "${packages[@]}"
  for arch in "${architectures[@]}"; do
    queue_job "cross-$arch" scripts/run/cross_build_and_test.sh --one "$arch"
  done
  run_jobs
  summary "${architectures[@]}"
  exit 0
fi

jobs=$(nproc)
mapfile -t cache < <(compiler_cache_settings)
arch=$one
triplet=$(cross_triplet "$arch")
{
  echo "== cross $arch ($triplet)"
  build=build/cross-$arch
  cmake --preset cross -B "$build" --toolchain "cmake/toolchains/$arch.cmake" "${cache[@]}" \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
  link_mode=$(build_fact "$build" link_mode)
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error --output-junit results/ctest.xml
  results=$(/usr/bin/python3 scripts/run/results.py cross "$build")
  read -r unit command hardening <<<"$results"

  # The Debian package for the target, under Debian's own checker, whose
  # temporary databases stay in the build folder.
  (cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null)
  lintian_output=$(/usr/bin/python3 scripts/lib/lintian.py "$build"/mkbcrypt_*.deb) ||
    { echo "lintian on $arch:"; echo "$lintian_output"; exit 1; }

  echo "== cross $arch with clang"
  cmake --preset cross-clang -B "$build-clang" --toolchain "cmake/toolchains/$arch.cmake" "${cache[@]}" \
    >"$build-clang.configure.log" 2>&1 ||
    { cat "$build-clang.configure.log"; exit 1; }
  cmake --build "$build-clang" -j "$jobs"
  # It runs no tests of its own; it must still hash the password it is given.
  emulator=$(build_fact "$build-clang" emulator)
  /usr/bin/python3 scripts/run/results.py run "$build-clang/results/hashes_its_argument.xml" hashes_its_argument -- \
    /usr/bin/python3 scripts/lib/hashes_its_argument.py "$emulator" -L "/usr/$triplet" "$build-clang/mkbcrypt"
  gxx_flags=$(build_fact "$build" hardening_compile_flags)
  clang_flags=$(build_fact "$build-clang" hardening_compile_flags)
  # shellcheck disable=SC2059 # the format is the table's own
  printf "$row_format\n" "$arch" "$link_mode" "g++, clang: none" "$unit passed" "$command" "$hardening" clean \
    >"$build/summary.row"
  printf '%-13s g++:   %s\n%-13s clang: %s\n' "$arch" "$gxx_flags" "" "$clang_flags" >"$build/flags.row"
}
