#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Proves one Debian release as a new user meets it: builds a minimal root of
# SUITE (git, cmake, g++, make and ca-certificates, nothing else) from the
# Debian mirror that this machine's apt uses, clones the committed tree into
# it, and runs there, as root, the README's two commands exactly: the build
# line, then the test command. Ends with one line, for example
#   trixie: all: 131 passed, 0 failed, 1 skipped (14 min)
#
# --root KIND lays the root as a packager's tool does (scripts/lib/debian_root.sh):
#   bound    (the default) a root laid out as a machine, where every check
#            must run;
#   schroot  as schroot's default (no cgroup file system below /sys);
#   plain    as chroot(8) and pbuilder: the root a plain folder, no mount
#            point.
# The line then names it: "trixie, plain chroot: all: ...".
#
# The root trusts what this machine trusts: its own certificate authorities
# and npm settings are copied in. Its services are not started (policy-rc.d,
# as in Debian's build chroots). Everything runs in a mount namespace of its
# own, so /proc, /sys and /dev are mounted for the root alone and vanish with
# it; on every exit, Ctrl-C included, the root's processes are ended and the
# root is deleted (MKBCRYPT_KEEP_ROOT=1 keeps it, for a look afterwards).
# The run's results files are kept on the machine, in build/roots/SUITE
# (SUITE-KIND for another kind of root), and its closing line is theirs.
# The root's compiler cache is kept on the machine, one for each suite
# (/var/cache/mkbcrypt/ccache-SUITE), as a contributor's own cache outlives
# a clone: the test command compiles again only what changed since the last
# run of that release. MKBCRYPT_COMPILER_CACHE=off gives the root an empty
# one, as a new machine has.
#
# Usage: scripts/run/in_debian_root.sh [--root bound|schroot|plain] SUITE   (bookworm, trixie, testing, ...)
# Needs root, and mmdebstrap (installed if missing). Testing's Release file,
# as a snapshot mirror serves it, may be past its Valid-Until date; for
# testing and unstable alone that date is not checked, and the script says so.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/debian_root.sh
source scripts/lib/report.sh

usage="usage: scripts/run/in_debian_root.sh [--root bound|schroot|plain] SUITE   (bookworm, trixie, testing, ...)"
kind=bound
if [[ ${1:-} == --root ]]; then
  kind=${2:-}
  shift 2 || true
fi
case $kind in
  bound) label="" ;;
  schroot) label=", schroot-like root" ;;
  plain) label=", plain chroot" ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
suite=${1:-}
[[ -n $suite ]] || { echo "$usage" >&2; exit 2; }
case $suite in
  bookworm | trixie | forky | testing | sid | unstable | oldstable | stable) ;;
  *)
    echo "in_debian_root: unknown suite '$suite'; known: bookworm, trixie, forky, testing, sid, unstable," \
      "oldstable, stable" >&2
    exit 2
    ;;
esac
[[ $(id -u) -eq 0 ]] || { echo "in_debian_root: needs root, to build the root and chroot into it" >&2; exit 2; }
[[ -z $(git status --porcelain --untracked-files=no) ]] ||
  echo "in_debian_root: note: uncommitted changes are not tested; the root gets the last commit" >&2

read -r mirror _ < <(debian_mirror) || true
[[ -n ${mirror:-} ]] || { echo "in_debian_root: found no Debian mirror in apt's sources" >&2; exit 1; }
require_packages mmdebstrap
started=$SECONDS

mapfile -t apt_options < <(suite_apt_options "$suite")
((${#apt_options[@]} == 0)) ||
  echo "in_debian_root: $suite: the Release file's Valid-Until date is not checked (a snapshot may be past it)"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/mkbcrypt-$suite-XXXXXX")
root=$work/root
clean_up() {
  local status=$?
  trap - EXIT INT TERM
  end_processes_in_root "$root"  # the mounts, all in the run's own namespace, go with its last process
  if [[ -z ${MKBCRYPT_KEEP_ROOT:-} ]]; then
    rm -rf --one-file-system "$work"
  else
    echo "in_debian_root: the root is kept in $root" >&2
  fi
  exit "$status"
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== $suite: a minimal root from $mirror"
mmdebstrap --quiet --variant=minbase --include=git,cmake,g++,make,ca-certificates "${apt_options[@]}" \
  "$suite" "$root" "$mirror"

prepare_root "$root"
git clone --quiet --no-local . "$root/root/mkbcrypt"
mkdir -p "$root/root/.cache/ccache"
kept_cache=""
if [[ ${MKBCRYPT_COMPILER_CACHE:-on} != off ]]; then
  kept_cache=/var/cache/mkbcrypt/ccache-$suite
  mkdir -p "$kept_cache"
fi

# The README's two commands, read from it as the tests read its recipes
# (readme_command, scripts/lib/debian_root.sh): the build line and the test
# command.
build_line=$(readme_command build)
test_command=$(readme_command test-command)
[[ -n $build_line && -n $test_command ]] || { echo "in_debian_root: README's commands not found" >&2; exit 1; }

# Inside (run_in_root): its own mount namespace; by default the root bound
# onto itself, as schroot and sbuild do, so that its / is a mount point whose
# mounts a test can keep private to a namespace of its own (the system
# login's copy of /etc, a /proc of its own); /proc, /sys and /dev for the
# root, as --root says; a fresh environment but for the host's certificate
# settings.
log=$work/test.log
mapfile -t certificates < <(host_certificate_settings)
# shellcheck disable=SC2016 # the root's bash expands these itself
inside='set -euo pipefail
  update-ca-certificates >/dev/null 2>&1
  cd /root/mkbcrypt
  echo "== build line: $1"
  bash -c "$1"
  echo
  echo "== test command: $2"
  bash -c "$2" </dev/null'
echo "== $suite: the README's commands, in the root ($kind)"
# In the background, waited for: bash runs a trap at once only while it waits
# in the wait builtin, so Ctrl-C ends the run even while apt holds dpkg.
status=0
run_in_root "$root" "$kind" "$kept_cache" "${certificates[@]}" -- "$inside" "$build_line" "$test_command" \
  > >(tee "$log") 2>&1 &
wait $! || status=$?
wait  # for tee to write the last line
minutes=$(((SECONDS - started + 30) / 60))
# The root's results files are handed over, below build/roots/SUITE[-KIND]/
# on the machine, and counted there by their one reader, as the machine's
# own: a caller (.ci/run) counts them with its own.
handed=build/roots/$suite
[[ $kind == bound ]] || handed+=-$kind
hand_over_results "$root/root/mkbcrypt/build" "$handed"
result=$(/usr/bin/python3 scripts/run/results.py total "$handed") || status=1
if [[ $status -eq 0 ]]; then
  echo "$suite$label: $result ($minutes min)"
else
  echo "$suite$label: FAILED, status $status${result:+, $result} ($minutes min)"
  exit 1
fi
