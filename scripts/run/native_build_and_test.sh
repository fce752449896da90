#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds mkbcrypt with its tests natively for each other Debian architecture
# that this machine's processor runs without an emulator (arch-test -n: an
# amd64 machine runs i386), and runs there the tests that qemu-user cannot:
# those that need the kernel's own view of the target's process (resource
# limits and the stack, every system call failed in turn, the seccomp gate,
# the tracer that cuts writes short, the process list), with the unit,
# command and hardening tests. For each such architecture it lays a new
# minimal root of this machine's Debian release with mmdebstrap, from the
# mirror that this machine's apt uses (scripts/lib/debian_root.sh), in
# build/native-ARCH/root, which it removes at its end; copies the work tree
# there (its tracked and untracked files, as the other builds see it), builds
# it with g++, warnings as errors, and runs the CTest entries that build and
# run the test helpers, and the unit and command tests. Their results go to
# build/native-ARCH/results/ and pytest/, where scripts/run/results.py reads
# them.
#
# Every other architecture, which this processor runs only under an emulator
# (the cross builds test it so), is a skip with that reason. So is each one
# where no root can be laid or entered: as another user than root, or where
# this run is itself in a chroot or a container that mmdebstrap or chroot
# cannot work in (its reason, then, is theirs). Root on the machine itself
# (not in a chroot, free to make mount namespaces) must lay and enter it.
#
# The root's compiler cache is kept on the machine, one for each architecture
# and release (/var/cache/mkbcrypt/ccache-native-ARCH-RELEASE), as
# scripts/run/in_debian_root.sh keeps its own; MKBCRYPT_COMPILER_CACHE=off
# builds without one.
#
# Usage: scripts/run/native_build_and_test.sh [ARCH...]   (default: every
# architecture that cmake/toolchains/ has a file for)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/debian_root.sh

# The packages that the build and its tests need in the root: the compiler
# and GoogleTest; pytest and the verifier of the hashes; mkpasswd, the peer of
# the limit and fault tests; strace, which injects the faults; gdb and
# hardening-check (devscripts), which the hardening tests run.
root_packages=cmake,make,g++,googletest,libgtest-dev,python3,python3-bcrypt,python3-pytest,whois,strace,gdb,devscripts
# The entries that build nothing of the architecture's own are left to the
# host's builds: the checks of the tree's generated files against Python.
tree_checks='^(pi_tables_match_generator|bcrypt_vectors_match_oracle|blowfish_vectors_match_oracle)$'

results() {  # results VERB ARGUMENT...: scripts/run/results.py
  /usr/bin/python3 scripts/run/results.py "$@"
}
skip() {  # skip ARCH REASON: the architecture's native build and tests, skipped for REASON
  echo "== native $1: skipped, $2"
  results skip "build/native-$1/results/native.xml" native_build_and_tests "$2"
}

# Whether this run must lay and enter a root: root on the machine itself, not
# in a chroot (its / is that of process 1) nor where it may not make a mount
# namespace (a container without CAP_SYS_ADMIN). Elsewhere a root that cannot
# be laid or entered is a skip.
machine_must() {
  [[ $(id -u) -eq 0 && /proc/1/root -ef / ]] && unshare --mount true 2>/dev/null
}

# the work tree, as the other builds see it, onto standard output as tar
work_tree_tar() {
  if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do
        [[ ! -e $file && ! -L $file ]] || printf '%s\0' "$file"
      done |
      tar --null --no-recursion -T - -cf -
  else
    tar --exclude=./build -cf - .
  fi
}

# The copy has no git history, so it gets a VERSION file naming it as the
# tree's own builds are named, as a source tarball names itself; every build
# made in it, the tests' own among them, reads it (a tree without git
# copies the VERSION file it has).
copy_version=""
if git rev-parse --git-dir >/dev/null 2>&1; then
  copy_version=$(scripts/release/name.sh name --snapshot)
fi

mapfile -t known < <(toolchain_architectures)
architectures=("${known[@]}")
(($# == 0)) || architectures=("$@")
for arch in "${architectures[@]}"; do
  [[ -n $(cross_triplet "$arch") ]] || { echo "unknown architecture '$arch'; known: ${known[*]}" >&2; exit 2; }
done
# Which architectures the processor runs natively, arch-test tells (as root,
# installed if missing).
[[ $(id -u) -ne 0 ]] || require_packages arch-test
native=" $(native_architectures | xargs) "

to_build=()
for arch in "${architectures[@]}"; do
  rm -rf --one-file-system "build/native-$arch"
  if ! command -v arch-test >/dev/null; then
    skip "$arch" "needs Debian's arch-test, to tell whether this processor runs the architecture natively"
  elif [[ $native != *" $arch "* ]]; then
    skip "$arch" "a foreign architecture, whose code this processor cannot run natively (arch-test -n), only under an emulator"
  elif [[ $(id -u) -ne 0 ]]; then
    skip "$arch" "needs root, to lay a Debian root of the architecture (mmdebstrap) and chroot into it"
  else
    to_build+=("$arch")
  fi
done
((${#to_build[@]})) || exit 0

must=""
machine_must && must=1
cannot() {  # cannot ARCH REASON: fails where the machine must lay and enter the root, else a skip
  if [[ -n $must ]]; then
    echo "native_build_and_test: $1: $2" >&2
    exit 1
  fi
  skip "$1" "needs a place where a Debian root can be laid and entered; here $2"
}
require_packages mmdebstrap
read -r mirror release < <(debian_mirror) || true
mapfile -t apt_options < <(suite_apt_options "${release:-}")
mapfile -t cache < <(compiler_cache_settings)
packages=$root_packages
((${#cache[@]} == 0)) || packages+=,ccache
jobs=$(nproc)
root=""
remove_root() {  # its processes ended, its mounts gone with them (all in a namespace of their own)
  [[ -z $root ]] || { end_processes_in_root "$root"; rm -rf --one-file-system "$root"; }
  root=""
}
trap remove_root EXIT

for arch in "${to_build[@]}"; do
  if [[ -z ${mirror:-} ]]; then
    cannot "$arch" "apt's sources name no Debian mirror"
    continue
  fi
  if ! why=$(unshare --mount --propagation private -- true 2>&1); then
    cannot "$arch" "unshare could not make a mount namespace: $why"
    continue
  fi
  folder=build/native-$arch
  root=$PWD/$folder/root
  mkdir -p "$root"
  started=$SECONDS
  echo "== native $arch: a minimal root of $release from $mirror"
  if ! mmdebstrap --quiet --variant=minbase --arch="$arch" --include="$packages" "${apt_options[@]}" \
    "$release" "$root" "$mirror" >"$folder/mmdebstrap.log" 2>&1; then
    cat "$folder/mmdebstrap.log"
    remove_root
    cannot "$arch" "mmdebstrap could not lay it: $(grep -m1 '^E: ' "$folder/mmdebstrap.log" || tail -1 "$folder/mmdebstrap.log")"
    continue
  fi
  prepare_root "$root"
  mkdir -p "$root/root/mkbcrypt" "$root/root/.cache/ccache"
  work_tree_tar | tar -C "$root/root/mkbcrypt" -xf -
  [[ -z $copy_version ]] || printf '%s\n' "$copy_version" >"$root/root/mkbcrypt/VERSION"
  kept_cache=""
  if ((${#cache[@]})); then
    kept_cache=/var/cache/mkbcrypt/ccache-native-$arch-$release
    mkdir -p "$kept_cache"
  fi
  echo "== native $arch: laid in $((SECONDS - started)) s; the build and its tests"
  # Inside (run_in_root): a mount namespace of its own, the root bound onto
  # itself as a machine's is (the tests make private mounts of their own); a
  # fresh environment (nothing there reaches the network). A place where no
  # root can be entered is told from a build that fails (status 97).
  # shellcheck disable=SC2016 # the root's bash expands these itself
  inside='set -euo pipefail
    jobs=$1 checks=$2
    shift 2
    cd /root/mkbcrypt
    mkdir -p build
    cmake --preset native -B build/native "$@" >build/native.configure.log 2>&1 ||
      { cat build/native.configure.log; exit 1; }
    cat build/native/build-facts.txt
    cmake --build build/native -j "$jobs"
    ctest --test-dir build/native -j "$jobs" --output-on-failure --no-tests=error --output-junit results/ctest.xml \
      -E "$checks"'
  status=0
  run_in_root "$root" bound "$kept_cache" -- "$inside" "$jobs" "$tree_checks" "${cache[@]}" </dev/null || status=$?
  if ((status == 97)); then
    remove_root
    cannot "$arch" "chroot could not enter it"
    continue
  fi
  # The results, whatever the status: the closing lines count what failed too.
  for part in results pytest; do
    if [[ -d $root/root/mkbcrypt/build/native/$part ]]; then
      mkdir -p "$folder/$part"
      cp "$root/root/mkbcrypt/build/native/$part"/*.xml "$folder/$part/"
    fi
  done
  remove_root
  ((status == 0)) || { echo "== native $arch: FAILED, status $status"; exit "$status"; }
  echo "== native $arch: passed, $((SECONDS - started)) s"
done
