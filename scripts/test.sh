#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the tests need (Debian packages; as root through apt-get,
# otherwise it prints the apt-get line), then builds with g++ and clang,
# warnings as errors, and runs every test: the whole suite on each build (on
# glibc, and on musl), under AddressSanitizer and UndefinedBehaviorSanitizer,
# the command under valgrind, the unit and command tests of every other Debian
# architecture under qemu-user, those that the processor also runs natively
# (i386 on amd64) built and tested in a new root of their own, the limit and
# fault tests among them (scripts/run/native_build_and_test.sh), and each fuzz
# target for a bounded time (FUZZ_SECONDS, default 30); last, it makes the
# release from those builds and checks it, its container image under podman
# included (scripts/release/make_and_check.sh). Every program it builds must hash the password
# it is given and no other (scripts/lib/hashes_its_argument.py). Runs as root
# or as any other user; ends with "all: N passed, 0 failed, K skipped", K
# being the checks skipped, each listed above it with its reason and the
# builds that skipped it, all read from the run's JUnit files
# (scripts/run/results.py).
#
# With --quick it installs only what the host build needs, builds the ci
# preset and runs what a change to src/, the docs or the scripts breaks first
# (ctest --preset quick: the unit and known-answer tests, the command tests,
# the links and figures of the docs, and the analysers: the format of the sources, the
# scripts and shell recipes under shellcheck, clang-tidy), with the same closing
# lines; the full run starts with the same step.
# Usage: scripts/test.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
source scripts/lib/report.sh
source scripts/lib/jobs.sh
trap end_jobs EXIT
quick=""
case ${1:-} in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

packages=(
  cmake make g++ clang libclang-rt-dev googletest libgtest-dev libcrypt-dev git musl-tools musl-dev
  python3 python3-bcrypt python3-cryptography python3-pytest python3-pytest-xdist valgrind gdb devscripts
  mandoc dpkg-dev file lintian rpm rpm2cpio rpmlint cpio libbenchmark-dev whois time strace
  # the consumers of the interoperability tests (the README says which of them install a service)
  apache2-bin apache2-utils nginx php-cli dovecot-core ruby-bcrypt libjbcrypt-java default-jre-headless
  libcrypt-eksblowfish-perl python3-passlib nodejs postgresql python3-psycopg slapd ldap-utils haproxy
  lighttpd squid pamtester caddy docker-registry docker-compose prometheus-node-exporter prometheus syncthing nats-server
  # the release (scripts/release.sh) and its container image; a builder's other locale and time zone
  podman runc skopeo uidmap locales tzdata
  # the builds twice, under a builder's other settings (tests/install/test_release.py); sudo, through
  # which reprotest builds the second time as another user
  reprotest disorderfs faketime sudo
  # Debian's tools on the release's source package (tests/source_package)
  sbuild autopkgtest piuparts blhc
  # the native builds of the architectures that the processor runs besides its own (scripts/run/native_build_and_test.sh);
  # mmdebstrap lays their roots, and the source package's
  arch-test mmdebstrap
)
# What the quick run needs: the host build, the oracles of the known answers
# and the command tests, and the format check.
quick_packages=(cmake make g++ googletest libgtest-dev python3 python3-bcrypt python3-cryptography python3-pytest
  clang clang-format clang-tidy shellcheck ccache)
phase packages
if [[ -n $quick ]]; then
  packages=("${quick_packages[@]}")
else
  packages+=("${quick_packages[@]}")
  command -v npm >/dev/null || packages+=(npm)
  mapfile -t released < <(cross_architectures --released)
  mapfile -t -O "${#packages[@]}" packages < <(cross_packages "${released[@]}")
fi
require_packages "${packages[@]}"

jobs=$(nproc)
[[ -n $quick ]] || echo "== C libraries: $(getconf GNU_LIBC_VERSION), musl $(dpkg-query -W -f='${Version}' musl-dev)"
mkdir -p build
# The builds' compiler cache (scripts/lib/packages.sh), shared by clones in
# any folder; its hits and misses of this run are logged for the closing lines.
# The builds with debugging information (debug, valgrind, asan, fuzz) would
# otherwise miss in every new clone: ccache hashes the folder a compile runs
# in, for the folder that the information names, which no test reads.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_STATSLOG=$PWD/build/ccache-stats.log
# The commit's name, worked out once for the run and handed down with the
# commit it names: scripts/release/name.sh answers with it for that commit,
# where every configure and script of the run would ask git again.
if git rev-parse --git-dir >/dev/null 2>&1; then
  MKBCRYPT_COMMIT_NAMED=$(git rev-parse HEAD)
  MKBCRYPT_COMMIT_NAME=$(scripts/release/name.sh name --snapshot)
  export MKBCRYPT_COMMIT_NAMED MKBCRYPT_COMMIT_NAME
fi
# lintian's verdict on each package, once a run (scripts/lib/lintian.py).
export MKBCRYPT_LINTIAN_VERDICTS=$PWD/build/lintian-verdicts
rm -rf "$MKBCRYPT_LINTIAN_VERDICTS"
: >"$CCACHE_STATSLOG"
mapfile -t cache < <(compiler_cache_settings)
# The closing lines come from the run's results alone: each CTest run's, each
# pytest suite's and each other check's, in JUnit (scripts/run/results.py).
results() {  # results VERB: that part of the closing lines, from build/
  /usr/bin/python3 scripts/run/results.py "$1" build
}

# The quick tests first, on the ci build: the full run's first verdict too.
phase "quick tests"
# What an earlier run left, which the closing lines would count.
rm -rf build/jobs/times.tsv build/jobs/phases.tsv build/*/results build/*/pytest/*.xml
mkdir -p build/jobs
echo "== quick (ci build)"
cmake --preset ci "${cache[@]}" >/dev/null
cat build/ci/build-facts.txt
cmake --build --preset ci -j "$jobs"
quick_status=0
ctest --preset quick -j "$jobs" --output-junit results/ctest-quick.xml || quick_status=$?
if ((quick_status != 0)); then
  # The closing line all the same, with what failed counted.
  results skips
  results total || true
  exit "$quick_status"
fi
if [[ -n $quick ]]; then
  results skips
  print_cache_use "$CCACHE_STATSLOG"
  print_phases "quick test command" build/jobs/phases.tsv
  results total
  exit 0
fi

# Then every build and its tests side by side (scripts/lib/jobs.sh), those
# the release needs first; each job's output is printed whole as it ends. Every test
# preset runs (ci's quick tests ran above); every other Debian architecture is
# cross-built and run under qemu-user (scripts/run/cross_build_and_test.sh); the programs
# built without tests of their own (musl with clang, for its warnings; bench;
# fuzz) must hash their argument.
phase "builds and their tests"
queue_job ci scripts/run/build_and_test.sh preset ci --label-exclude quick
queue_job musl scripts/run/build_and_test.sh preset musl
for arch in "${released[@]}"; do
  queue_job "cross-$arch" scripts/run/cross_build_and_test.sh --one "$arch"
done
# The release, in build folders of its own (scripts/release.sh), and its
# checks, once the builds of musl and the other architectures have passed:
# the checks compare what it ships with what those builds tested. A release is of one commit; where none is made, the release checks'
# result is a skip that says why (where one is, scripts/release/make_and_check.sh
# writes that result).
release_result=build/release-checks/results/release.xml
if ! git rev-parse --git-dir >/dev/null 2>&1; then
  /usr/bin/python3 scripts/run/results.py skip "$release_result" release "needs the project's git checkout"
elif [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  /usr/bin/python3 scripts/run/results.py skip "$release_result" release \
    "a release is of one commit, and the tree has uncommitted changes"
else
  queue_job release --after musl "${released[@]/#/cross-}" -- scripts/run/build_and_test.sh release
fi
# The architectures that the processor runs natively besides its own (i386 on
# amd64), each built and tested in a root of its own; every other one is a
# skip with its reason (scripts/run/native_build_and_test.sh). Queued after
# the release, the longest job, which should start as soon as it may.
native_job=native
for arch in $(native_architectures); do
  native_job+=-$arch
done
queue_job "$native_job" scripts/run/native_build_and_test.sh
# The fuzz targets run on one thread each: queued early, so that the run
# does not end on a job that keeps one core busy.
queue_job fuzz scripts/run/build_and_test.sh fuzz "${FUZZ_SECONDS:-30}"
for preset in debug clang valgrind asan; do
  queue_job "$preset" scripts/run/build_and_test.sh preset "$preset"
done
queue_job distribution scripts/run/build_and_test.sh distribution
queue_job musl-clang scripts/run/build_and_test.sh alone musl-clang
queue_job bench scripts/run/build_and_test.sh alone bench  # scripts/measure/bench.sh runs it
run_jobs
scripts/run/cross_build_and_test.sh --summary
# doc/hardening.md's tables against what configure chose in the builds above.
/usr/bin/python3 scripts/run/results.py run build/tables/results/hardening_tables.xml hardening_tables -- \
  env PYTHONPATH=scripts/lib /usr/bin/python3 scripts/check/hardening_table.py build

results skips
print_cache_use "$CCACHE_STATSLOG"
print_job_times build/jobs/times.tsv
results slowest
print_phases "test command" build/jobs/phases.tsv
results total
