#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Proves one Debian release as a new user meets it: builds a minimal root of
# SUITE (git, cmake, g++, make and ca-certificates, nothing else) from the
# Debian mirror that this machine's apt uses, clones the committed tree into
# it, and runs there, as root, the README's two commands exactly: the build
# line, then the test command. Ends with one line, for example
#   trixie: all: 131 passed, 0 failed, 1 skipped (14 min)
#
# --root KIND lays the root as a packager's tool does:
#   bound    (the default) the root bound onto itself, /proc mounted, /sys and
#            /dev bound with everything mounted below them: a root laid out
#            as a machine, where every check must run;
#   schroot  as schroot's default: the root bound onto itself, /proc, /sys,
#            /dev and /dev/pts each bound alone (no cgroup file system below
#            /sys);
#   plain    as chroot(8) and pbuilder: the root a plain folder, no mount
#            point, /proc mounted, /sys and /dev bound with their mounts.
# The line then names it: "trixie, plain chroot: all: ...".
#
# The root trusts what this machine trusts: its own certificate authorities
# and npm settings are copied in. Its services are not started (policy-rc.d,
# as in Debian's build chroots). Everything runs in a mount namespace of its
# own, so /proc, /sys and /dev are mounted for the root alone and vanish with
# it; on every exit, Ctrl-C included, the root's processes are ended and the
# root is deleted (MKBCRYPT_KEEP_ROOT=1 keeps it, for a look afterwards).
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

mirror=$(debian_mirror) || exit 1
require_packages mmdebstrap
started=$SECONDS

apt_options=()
case $suite in
  testing | forky | sid | unstable)
    echo "in_debian_root: $suite: the Release file's Valid-Until date is not checked (a snapshot may be past it)"
    apt_options=(--aptopt='Acquire::Check-Valid-Until "false"')
    ;;
esac

work=$(mktemp -d "${TMPDIR:-/var/tmp}/mkbcrypt-$suite-XXXXXX")
root=$work/root
processes_in_root() {
  local link pid
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}
    pid=${pid%/root}
    [[ $(readlink "$link" 2>/dev/null) != "$root"* ]] || echo "$pid"
  done
}
end_processes_in_root() {  # and wait, 10 seconds at most, for them to be gone
  local pids
  for _ in {1..20}; do
    pids=$(processes_in_root)
    [[ -n $pids ]] || return 0
    # shellcheck disable=SC2086 # one pid a word
    kill -KILL $pids 2>/dev/null
    sleep 0.5
  done
}
clean_up() {
  local status=$?
  trap - EXIT INT TERM
  end_processes_in_root  # the mounts, all in the run's own namespace, go with its last process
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

# What this machine trusts: its own certificate authorities, and npm's settings.
cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
for file in /etc/npmrc /usr/etc/npmrc /root/.npmrc; do
  if [[ -f $file ]]; then
    mkdir -p "$root$(dirname "$file")"
    cp -a "$file" "$root$file"
  fi
done
for file in /etc/resolv.conf /etc/hosts; do
  [[ -s $root$file ]] || cp -L "$file" "$root$file"
done
printf '#!/bin/sh\n# No service starts while packages are installed here.\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
git clone --quiet --no-local . "$root/root/mkbcrypt"
mkdir -p "$root/root/.cache/ccache"
cache_mount=""
if [[ ${MKBCRYPT_COMPILER_CACHE:-on} != off ]]; then
  kept_cache=/var/cache/mkbcrypt/ccache-$suite
  mkdir -p "$kept_cache"
  cache_mount="mount --bind $(printf %q "$kept_cache") \"\$root/root/.cache/ccache\""
fi

# The README's two commands, read from it as the tests read its recipes: the
# build line and the test command (tests/scripts/test_readme_commands.py holds
# each to one line).
readme_command() {  # readme_command NAME: the text of the README's recipe NAME
  python3 tests/lib/recipes.py "$1"
}
build_line=$(readme_command build)
test_command=$(readme_command test-command)
[[ -n $build_line && -n $test_command ]] || { echo "in_debian_root: README's commands not found" >&2; exit 1; }

# Inside: its own mount namespace; by default the root bound onto itself, as
# schroot and sbuild do, so that its / is a mount point whose mounts a test
# can keep private to a namespace of its own (the system login's copy of
# /etc, a /proc of its own); /proc, /sys and /dev for the root, as --root
# says; a fresh environment but for the host's certificate settings.
# shellcheck disable=SC2016 # each mount runs in the script below, which sets $root
case $kind in
  bound) mounts=(
    'mount --bind "$root" "$root"' 'mount -t proc proc "$root/proc"' 'mount --rbind /sys "$root/sys"'
    'mount --rbind /dev "$root/dev"') ;;
  schroot) mounts=(
    'mount --bind "$root" "$root"' 'mount --bind /proc "$root/proc"' 'mount --bind /sys "$root/sys"'
    'mount --bind /dev "$root/dev"' 'mount --bind /dev/pts "$root/dev/pts"') ;;
  plain) mounts=('mount -t proc proc "$root/proc"' 'mount --rbind /sys "$root/sys"' 'mount --rbind /dev "$root/dev"') ;;
esac
log=$work/test.log
quoted_certificates=$(quoted_host_certificate_settings)
inside=$(cat <<EOF
set -eu
root="$root"
$(printf '%s\n' "${mounts[@]}")
$cache_mount
exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 TERM=dumb CCACHE_DIR=/root/.cache/ccache $quoted_certificates \
  /bin/bash -c 'set -euo pipefail
    update-ca-certificates >/dev/null 2>&1
    cd /root/mkbcrypt
    echo "== build line: \$1"
    bash -c "\$1"
    echo
    echo "== test command: \$2"
    bash -c "\$2" </dev/null' run "\$1" "\$2"
EOF
)
echo "== $suite: the README's commands, in the root ($kind)"
# In the background, waited for: bash runs a trap at once only while it waits
# in the wait builtin, so Ctrl-C ends the run even while apt holds dpkg.
status=0
unshare --mount --propagation private -- bash -c "$inside" run "$build_line" "$test_command" > >(tee "$log") 2>&1 &
wait $! || status=$?
wait  # for tee to write the last line
minutes=$(((SECONDS - started + 30) / 60))
result=$(grep -E '^all: [0-9]+ passed' "$log" | tail -1 || true)
if [[ $status -eq 0 && -n $result ]]; then
  echo "$suite$label: $result ($minutes min)"
else
  echo "$suite$label: FAILED, status $status${result:+, $result} ($minutes min)"
  exit 1
fi
