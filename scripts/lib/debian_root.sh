# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# A new minimal Debian root, laid by mmdebstrap from the mirror that this
# machine's apt uses, and what entering it takes: scripts/run/in_debian_root.sh
# lays one of a release to run the README's commands in,
# scripts/run/native_build_and_test.sh one of another architecture that the
# processor runs natively.

# readme_command NAME, from the tree's top: the text of the README's recipe
# NAME, as the tests read its recipes (scripts/lib/recipes.py), which a root
# runs with bash as it stands: the build line and the test command
# (tests/scripts/test_readme_commands.py holds each to one line). Status 1,
# and nothing printed, where the README has no such recipe.
readme_command() {
  python3 scripts/lib/recipes.py "$1"
}

# debian_mirror: the mirror that this machine's apt uses for Debian itself,
# and the codename of the release it serves this machine, as "URL CODENAME":
# a source of a main component whose release line names Debian as origin and
# label (not Debian-Security, nor another vendor's repository). Nothing where
# there is none.
debian_mirror() {
  apt-cache policy 2>/dev/null | awk '
    candidate && /^ +release / && /o=Debian,/ && /l=Debian,/ {
      codename = $0
      sub(/.*[ ,]n=/, "", codename)
      sub(/,.*/, "", codename)
      sub(/-updates$/, "", codename)
      print candidate, codename
      exit
    }
    { candidate = ($2 ~ /^https?:\/\// && $3 ~ /^[a-z]+(-updates)?\/main$/) ? $2 : "" }'
}

# suite_apt_options SUITE: mmdebstrap's options for the suite, one a line.
# Testing's Release file, as a snapshot mirror serves it, may be past its
# Valid-Until date; for testing and unstable alone that date is not checked.
suite_apt_options() {
  case $1 in
    testing | forky | sid | unstable) echo '--aptopt=Acquire::Check-Valid-Until "false"' ;;
  esac
}

# prepare_root ROOT: what this machine trusts, its own certificate
# authorities and npm settings, copied in, with its name service; and no
# service starts while packages are installed there (policy-rc.d, as in
# Debian's build chroots).
prepare_root() {
  local root=$1 file
  if [[ -d /usr/local/share/ca-certificates ]]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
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
}

# root_mounts KIND: the mounts that enter a root of that kind, one command a
# line, each naming the root as "$root" for the script that runs them (in a
# mount namespace of its own, so that they vanish with it):
#   bound    the root bound onto itself, /proc mounted, /sys and /dev bound
#            with everything mounted below them: a root laid out as a machine;
#   schroot  as schroot's default: the root bound onto itself, /proc, /sys,
#            /dev and /dev/pts each bound alone;
#   plain    as chroot(8) and pbuilder: the root a plain folder, /proc
#            mounted, /sys and /dev bound with their mounts.
root_mounts() {
  # shellcheck disable=SC2016 # each mount runs in the script that sets $root
  case $1 in
    bound) printf '%s\n' 'mount --bind "$root" "$root"' 'mount -t proc proc "$root/proc"' \
      'mount --rbind /sys "$root/sys"' 'mount --rbind /dev "$root/dev"' ;;
    schroot) printf '%s\n' 'mount --bind "$root" "$root"' 'mount --bind /proc "$root/proc"' \
      'mount --bind /sys "$root/sys"' 'mount --bind /dev "$root/dev"' 'mount --bind /dev/pts "$root/dev/pts"' ;;
    plain) printf '%s\n' 'mount -t proc proc "$root/proc"' 'mount --rbind /sys "$root/sys"' \
      'mount --rbind /dev "$root/dev"' ;;
    *) return 1 ;;
  esac
}

# run_in_root ROOT KIND CACHE [NAME=VALUE...] -- SCRIPT [ARGUMENT...]: the
# one way into a laid root. In a mount namespace of its own (its mounts
# vanish with it): the root mounted as KIND says (root_mounts), CACHE (a
# folder of the machine's, or empty for none) bound onto the root's compiler
# cache, /root/.cache/ccache; then bash runs SCRIPT in the root, with the
# ARGUMENTs, as root, in a fresh environment (HOME, PATH, LANG=C.UTF-8,
# TERM=dumb, CCACHE_DIR) with the NAME=VALUEs added. Status 97 where the root
# cannot be mounted or entered, so that a place where no root can be entered
# is told from a SCRIPT that fails; else SCRIPT's status.
run_in_root() {
  local library
  library=$(realpath "${BASH_SOURCE[0]}")
  # shellcheck disable=SC2016 # the namespace's bash expands these itself
  unshare --mount --propagation private -- bash -c '
    set -eu
    source "$1"
    root=$2 kind=$3 cache=$4
    shift 4
    environment=()
    while [[ $1 != -- ]]; do
      environment+=("$1")
      shift
    done
    shift
    {
      mapfile -t mounts < <(root_mounts "$kind")
      for mount in "${mounts[@]}"; do
        eval "$mount"
      done
      [[ -z $cache ]] || mount --bind "$cache" "$root/root/.cache/ccache"
      chroot "$root" /bin/true
    } || exit 97
    script=$1
    shift
    exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      LANG=C.UTF-8 TERM=dumb CCACHE_DIR=/root/.cache/ccache "${environment[@]}" /bin/bash -c "$script" run "$@"
  ' run "$library" "$@"
}

# processes_in_root ROOT: the processes whose root is ROOT or below it.
processes_in_root() {
  local link pid
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}
    pid=${pid%/root}
    [[ $(readlink "$link" 2>/dev/null) != "$1"* ]] || echo "$pid"
  done
}

# end_processes_in_root ROOT: ends them, and waits 10 seconds at most for them
# to be gone; the mounts of a root entered in a namespace of its own go with
# its last process.
end_processes_in_root() {
  local pids
  for _ in {1..20}; do
    pids=$(processes_in_root "$1")
    [[ -n $pids ]] || return 0
    # shellcheck disable=SC2086 # one pid a word
    kill -KILL $pids 2>/dev/null
    sleep 0.5
  done
}
