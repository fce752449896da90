#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the tests need (Debian packages; as root through apt-get,
# otherwise it prints the apt-get line), then builds with g++ and clang,
# warnings as errors, and runs every test: the whole suite on each build (on
# glibc, and on musl), under AddressSanitizer and UndefinedBehaviorSanitizer,
# the command under valgrind, the unit and command tests of every other Debian
# architecture under qemu-user, and each fuzz target for a bounded time
# (FUZZ_SECONDS, default 30); last, it makes the release from those builds
# and checks it, its container image under podman included
# (scripts/check_release.sh). Every program it builds must hash the password
# it is given and no other (tests/lib/hashes_its_argument.py). Runs as root
# or as any other user; ends with "all: N passed, 0 failed, K skipped", K
# being the checks skipped, each listed above it with its reason and the
# builds that skipped it.
#
# With --quick it installs only what the host build needs, builds the ci
# preset and runs what a change to src/, the docs or the scripts breaks first
# (ctest --preset quick: the unit and known-answer tests, the command tests,
# the links of the docs and the format of the sources), with the same closing
# lines; the full run starts with the same step.
# Usage: scripts/test.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
source scripts/lib/report.sh
quick=""
case ${1:-} in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

packages=(
  cmake make g++ clang libclang-rt-dev googletest libgtest-dev libcrypt-dev git musl-tools musl-dev
  python3 python3-bcrypt python3-cryptography python3-pytest valgrind gdb devscripts
  mandoc dpkg-dev file lintian rpm rpm2cpio rpmlint cpio libbenchmark-dev whois time strace
  # the consumers of the interoperability tests (the README says which of them install a service)
  apache2-bin apache2-utils nginx php-cli dovecot-core ruby-bcrypt libjbcrypt-java default-jre-headless
  libcrypt-eksblowfish-perl python3-passlib nodejs postgresql python3-psycopg slapd ldap-utils haproxy
  lighttpd squid pamtester caddy docker-registry docker-compose prometheus-node-exporter prometheus syncthing nats-server
  # the release (scripts/release.sh) and its container image
  podman runc skopeo uidmap
)
# What the quick run needs: the host build, the oracles of the known answers
# and the command tests, and the format check.
quick_packages=(cmake make g++ googletest libgtest-dev python3 python3-bcrypt python3-cryptography python3-pytest
  clang-format)
phase packages
if [[ -n $quick ]]; then
  packages=("${quick_packages[@]}")
else
  packages+=("${quick_packages[@]}")
fi
[[ -n $quick ]] || command -v npm >/dev/null || packages+=(npm)
[[ -n $quick ]] || mapfile -t -O "${#packages[@]}" packages < <(cross_packages $(cross_architectures --released))
require_packages "${packages[@]}"

jobs=$(nproc)
passed=0
[[ -n $quick ]] || echo "== C libraries: $(getconf GNU_LIBC_VERSION), musl $(dpkg-query -W -f='${Version}' musl-dev)"
# Each check skipped is logged here with its reason and build (see
# tests/lib/environment.py and scripts/lib/report.sh); the closing line counts
# the reasons.
mkdir -p build
export MKBCRYPT_SKIP_LOG=$PWD/build/skipped.log
: >"$MKBCRYPT_SKIP_LOG"
count_passed() {  # count_passed CTEST-LOG: adds the tests of a wholly green CTest run to $passed, its skips to the log
  local count
  count=$(ctest_passed "$1")
  passed=$((passed + ${count:-0}))
  log_ctest_skips "$1" "$(basename "$(dirname "$1")")" "$MKBCRYPT_SKIP_LOG"
}
hashes_its_argument() {  # hashes_its_argument [EMULATOR...] PROGRAM: a program built without its tests, checked
  /usr/bin/python3 tests/lib/hashes_its_argument.py "$@"
  passed=$((passed + 1))
}

# The quick tests first, on the ci build: the full run's first verdict too.
phase "quick tests"
echo "== quick (ci build)"
cmake --preset ci | grep "^-- mkbcrypt"
cmake --build --preset ci -j "$jobs"
ctest --preset quick -j "$jobs" | tee build/ci/ctest-quick.log
count_passed build/ci/ctest-quick.log
if [[ -n $quick ]]; then
  print_skips "$MKBCRYPT_SKIP_LOG"
  print_phases "quick test command"
  echo "all: $passed passed, 0 failed, $(skip_reasons "$MKBCRYPT_SKIP_LOG" | wc -l) skipped"
  exit 0
fi

phase "builds and their tests"
# Every test preset runs; ci's quick tests ran above.
for preset in ci clang musl asan valgrind debug; do
  echo "== $preset"
  cmake --preset "$preset" | grep "^-- mkbcrypt"
  cmake --build --preset "$preset" -j "$jobs"
  filter=()
  [[ $preset != ci ]] || filter=(--label-exclude quick)
  ctest --preset "$preset" -j "$jobs" "${filter[@]}" | tee build/"$preset"/ctest.log
  count_passed build/"$preset"/ctest.log
done

# musl with clang too, for its warnings: the program alone, which must hash its argument.
echo "== musl with clang"
cmake -S . -B build/musl-clang --toolchain cmake/musl/toolchain.cmake -DMKBCRYPT_MUSL_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=Release -DMKBCRYPT_WERROR=ON -DMKBCRYPT_TESTS=OFF | grep '^-- mkbcrypt'
cmake --build build/musl-clang -j "$jobs"
hashes_its_argument build/musl-clang/mkbcrypt

# As a distribution builds it: Debian's hardening flags, passed as debhelper
# passes them (CMake reads no CPPFLAGS, so they go with CXXFLAGS).
echo "== distribution flags (dpkg-buildflags, hardening=+all)"
(
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  CXXFLAGS="$CXXFLAGS $CPPFLAGS" cmake -S . -B build/distribution -DCMAKE_BUILD_TYPE=None -DMKBCRYPT_WERROR=ON \
    | grep '^-- mkbcrypt'
)
cmake --build build/distribution -j "$jobs"
ctest --test-dir build/distribution -j "$jobs" --output-on-failure | tee build/distribution/ctest.log
count_passed build/distribution/ctest.log

# Every other Debian architecture, cross-built and run under qemu-user.
phase "cross builds"
scripts/cross_test.sh
for log in build/cross-*/ctest.log; do
  count_passed "$log"
done

for log in build/cross-*/hashes_its_argument.log; do  # the clang builds, which run no tests of their own
  passed=$((passed + $(grep -c '^hashes its argument: ' "$log")))
done

phase "bench and fuzz"
echo "== bench (build only; scripts/bench.sh runs it)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"
hashes_its_argument build/bench/mkbcrypt

scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
passed=$((passed + 2))  # the two fuzz targets; any failure above has already stopped the run
hashes_its_argument build/fuzz/mkbcrypt

# The release, from the builds above (scripts/release.sh reuses them), and its
# checks. A release is of one commit.
phase release
echo "== release"
if ! git rev-parse --git-dir >/dev/null 2>&1; then
  printf 'dist\trelease: needs the project'"'"'s git checkout\n' >>"$MKBCRYPT_SKIP_LOG"
elif [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  printf 'dist\trelease: a release is of one commit, and the tree has uncommitted changes\n' >>"$MKBCRYPT_SKIP_LOG"
else
  status=0
  scripts/check_release.sh build/dist || status=$?
  case $status in
    0) passed=$((passed + 1)) ;;
    77) ;;  # skipped, and logged with podman's reason
    *) exit "$status" ;;
  esac
fi

print_skips "$MKBCRYPT_SKIP_LOG"
print_phases "test command"
echo "all: $passed passed, 0 failed, $(skip_reasons "$MKBCRYPT_SKIP_LOG" | wc -l) skipped"
