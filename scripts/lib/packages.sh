# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# require_packages PACKAGE...: installs the Debian packages that are missing,
# through apt-get when run as root; otherwise prints the line to run and fails.
require_packages() {
  local missing=() package status
  local -A installed=()
  # One query for all of them: each dpkg-query reads dpkg's whole database.
  # (It fails when one is unknown to dpkg, and still lists the others.)
  while read -r package status; do
    [[ $status != "install ok installed" ]] || installed[$package]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true)
  for package in "$@"; do
    [[ -n ${installed[$package]:-} ]] || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "mkbcrypt tests need: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  apt_update_once
  DEBIAN_FRONTEND=noninteractive apt-get install "${apt_waits[@]}" -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
}

# Another apt or dpkg at work (unattended-upgrades, a second run) holds the
# lock for a while; apt waits for it rather than failing at once.
apt_waits=(-o DPkg::Lock::Timeout=600)

# apt_update_once: apt-get update, once per run of the test command.
apt_update_once() {
  if [[ -z ${MKBCRYPT_APT_UPDATED:-} ]]; then
    apt-get update "${apt_waits[@]}" -qq
    export MKBCRYPT_APT_UPDATED=1
  fi
}

# package_available PACKAGE: whether the package is installed or apt can
# install it from this release.
package_available() {
  # A new machine may have no package lists yet to look the name up in.
  if [[ $(id -u) -eq 0 ]] && ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    apt_update_once
  fi
  # Read whole before matching: grep -q would end the pipe early, which pipefail takes for a failure.
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ||
    $(apt-cache policy "$1" 2>/dev/null) =~ $'\n'"  Candidate: "[^\(] ]]
}

# first_available PACKAGE...: prints the first of the packages that is
# available, for a tool whose package name differs between releases; the last
# one when none is (apt then says why).
first_available() {
  local package
  for package in "$@"; do
    if package_available "$package"; then
      echo "$package"
      return
    fi
  done
  echo "${@: -1}"
}

# cross_architectures [--released]: the architectures of the table
# (cmake/toolchains/architectures.tsv); with --released, only those whose
# cross compiler this Debian release ships (testing has dropped mips64el,
# for one).
cross_architectures() {
  local arch
  for arch in $(toolchain_architectures); do
    if [[ ${1:-} != --released ]] || package_available "g++-$(cross_triplet "$arch")"; then
      echo "$arch"
    fi
  done
}

# architecture_field ARCH FIELD: that column of the architecture's row of
# cmake/toolchains/architectures.tsv, which the toolchains read too; nothing
# for an architecture that the table lacks.
architecture_field() {
  awk -F '\t' -v arch="$1" -v field="$2" '
    /^#/ { next }
    !named { for (i = 1; i <= NF; i++) column[$i] = i; named = 1; next }
    $1 == arch && (field in column) { print $column[field] }' cmake/toolchains/architectures.tsv
}

# toolchain_architectures: every architecture of the table.
toolchain_architectures() {
  awk -F '\t' '/^#/ { next } named { print $1 } { named = 1 }' cmake/toolchains/architectures.tsv
}

# native_architectures: those of cmake/toolchains that this machine's
# processor runs natively, without an emulator, but for its own (arch-test
# -n; an amd64 machine runs i386). None where arch-test is not installed.
native_architectures() {
  local arch host native
  command -v arch-test >/dev/null || return 0
  host=$(dpkg --print-architecture)
  native=" $(arch-test -n 2>/dev/null | xargs) "
  for arch in $(toolchain_architectures); do
    [[ $arch == "$host" || $native != *" $arch "* ]] || echo "$arch"
  done
}

# cross_triplet ARCH: the architecture's GNU triplet.
cross_triplet() {
  architecture_field "$1" triplet
}

# oci_platform ARCH: the platform of the architecture's program in a
# container image; amd64 is the host's.
oci_platform() {
  if [[ $1 == amd64 ]]; then
    echo linux/amd64
  else
    architecture_field "$1" oci_platform
  fi
}

# cross_packages ARCH...: what scripts/run/cross_build_and_test.sh needs for the architectures.
cross_packages() {
  local arch
  printf '%s\n' "$(first_available qemu-user-static qemu-user)" googletest clang python3-bcrypt python3-pytest \
    lintian dpkg-dev file
  for arch in "$@"; do
    echo "g++-$(cross_triplet "$arch")"
  done
}

# host_certificate_settings: this machine's environment variables that point
# programs at its certificate authorities, one NAME=VALUE a line, for a run
# that starts from an empty environment to reach the registries as it does.
# Read it into an array (mapfile), never split it: a value may hold spaces.
host_certificate_settings() {
  env | grep -E '^(SSL_CERT_FILE|SSL_CERT_DIR|NODE_EXTRA_CA_CERTS|CURL_CA_BUNDLE|GIT_SSL_CAINFO|REQUESTS_CA_BUNDLE)=' ||
    true
}

# compiler_cache_settings: the CMake setting that compiles the test command's
# own builds through ccache, if it is installed and MKBCRYPT_COMPILER_CACHE is
# not "off": a rerun compiles only what changed. The hardening tests build
# their variants of a build as it is built, cache included; the builds that
# show that the sources give the same bytes (the reproducible builds, the
# release from another clone) never get it, so that each of those compiles
# from the sources.
compiler_cache_settings() {
  [[ ${MKBCRYPT_COMPILER_CACHE:-on} == off ]] || ! command -v ccache >/dev/null ||
    echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
}
