#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the tests need (Debian packages; as root through apt-get,
# otherwise it prints the apt-get line), then builds with g++ and clang,
# warnings as errors, and runs every test: the whole suite on each build, under
# AddressSanitizer and UndefinedBehaviorSanitizer, the command under valgrind,
# the unit and command tests of every other Debian architecture under
# qemu-user, and each fuzz target for a bounded time (FUZZ_SECONDS, default 30).
# Runs as root or as any other user; ends with "all: N passed, 0 failed,
# K skipped", K being the checks that this account or machine cannot run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
source scripts/lib/report.sh

packages=(
  cmake make g++ clang libclang-rt-dev googletest libgtest-dev libcrypt-dev git
  python3 python3-bcrypt python3-cryptography python3-pytest valgrind gdb devscripts
  mandoc dpkg-dev file lintian rpm rpm2cpio rpmlint cpio libbenchmark-dev whois time strace
  # the consumers of the interoperability tests (the README says which of them install a service)
  apache2-bin apache2-utils nginx php-cli dovecot-core ruby-bcrypt libjbcrypt-java default-jre-headless
  libcrypt-eksblowfish-perl python3-passlib nodejs postgresql python3-psycopg slapd ldap-utils haproxy
  lighttpd squid pamtester caddy docker-registry docker-compose
)
command -v npm >/dev/null || packages+=(npm)
mapfile -t -O "${#packages[@]}" packages < <(cross_packages $(cross_architectures --released))
require_packages "${packages[@]}"

jobs=$(nproc)
passed=0
# Each check that the account or machine cannot run is skipped with the reason
# (see tests/lib/environment.py) and logged here; the closing line counts the
# reasons.
mkdir -p build
export MKBCRYPT_SKIP_LOG=$PWD/build/skipped.log
: >"$MKBCRYPT_SKIP_LOG"
count_passed() {  # count_passed CTEST-LOG: adds the tests of a wholly green CTest run to $passed
  local count
  count=$(ctest_passed "$1")
  passed=$((passed + ${count:-0}))
}

for preset in ci clang asan valgrind; do
  echo "== $preset"
  cmake --preset "$preset" | grep "^-- mkbcrypt"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" | tee build/"$preset"/ctest.log
  count_passed build/"$preset"/ctest.log
done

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
scripts/cross_test.sh
for log in build/cross-*/ctest.log; do
  count_passed "$log"
done

echo "== bench (build only; scripts/bench.sh runs it)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"

scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
passed=$((passed + 2))  # the two fuzz targets; any failure above has already stopped the run

print_skips "$MKBCRYPT_SKIP_LOG" "skipped here, each for what this account or machine lacks"
echo "all: $passed passed, 0 failed, $(skip_reasons "$MKBCRYPT_SKIP_LOG" | wc -l) skipped"
