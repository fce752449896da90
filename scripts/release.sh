#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes one release of the commit checked out into one folder (default
# build/dist), everything a user may fetch, and SHA256SUMS over it:
#
#   mkbcrypt-VERSION.tar.gz         the source (scripts/release/source_tarball.sh)
#   mkbcrypt-VERSION-ARCH.tar.gz    for each architecture: the static program,
#                                   its manual page, LICENSE, NOTICES (the
#                                   licences of the code linked in) and README.md
#   mkbcrypt-VERSION-ARCH.cdx.json  its SBOM (CycloneDX): the program and the
#                                   code linked in, with versions, licences
#                                   and hashes (scripts/release/linked_in.py, sbom.py)
#   mkbcrypt_VERSION_ARCH.deb       for each architecture, the same program
#   mkbcrypt-VERSION-1.x86_64.rpm   dynamically linked, as RPM distributions ship programs
#   mkbcrypt_VERSION.orig.tar.gz,   the Debian source package: the source tarball
#   mkbcrypt_VERSION-1.debian.tar.xz, byte for byte, packaging/debian filled in,
#   mkbcrypt_VERSION-1.dsc          and the .dsc (scripts/release/source_package.sh)
#   mkbcrypt-VERSION-image.tar      the container image (Containerfile), an OCI
#                                   archive whose index holds every architecture
#   mkbcrypt-VERSION-image.cdx.json its SBOM
#   debian/                         an apt repository: suite stable, component
#                                   main, every architecture, the keyring at its
#                                   root, its Release valid for a year
#                                   (MKBCRYPT_APT_VALID_DAYS days); with
#                                   --previous FOLDER it holds the packages of
#                                   that earlier release's too, once they are
#                                   checked against this release's key
#                                   (scripts/release/previous.py), and it must
#                                   be dated later and be of another version
#   SHA256SUMS
#
# The architectures are amd64 and those that scripts/run/cross_build_and_test.sh builds on
# this Debian release. amd64 gets the musl program (cmake --preset musl), every
# other one glibc's; doc/packaging.md says why. The release builds in folders
# of its own, build/release-builds/ARCH and build/release-builds/rpm, without
# tests: it never configures over a build of the test command or of the
# README's package route (build/musl, build/rpm), whose facts other checks
# read.
# Every date in every file is SOURCE_DATE_EPOCH, by default the time of the
# commit, so two runs of one commit give the same bytes wherever they run.
#
# Settings, from the environment: MKBCRYPT_MAINTAINER ("Name <address>", the
# packages' maintainer), MKBCRYPT_SOURCE_URL (where the image and the
# source package say its source is) and MKBCRYPT_RELEASE_URL (the folder
# where every release's files are published, which the source package's
# debian/watch searches); their defaults are placeholders. MKBCRYPT_SIGNING_KEY names an
# OpenPGP secret key file (gpg --export-secret-keys, sq key generate), and
# MKBCRYPT_SIGNING_PASSPHRASE_FILE the file that holds its passphrase, if it
# has one. MKBCRYPT_RELEASE_COMPILER_CACHE=on compiles the release's programs
# through the compiler cache, as the test command's release does (the
# release made again from another clone, which its checks compare byte for
# byte, never gets it, so a cached object that differed would show); by
# default the release compiles from the sources. A cut version is signed only by the key whose fingerprint
# packaging/signing-key-fingerprint publishes; a snapshot by any. With a key
# the release also holds
#
#   SHA256SUMS.asc                  SHA256SUMS signed (detached, armored)
#   NAME.tar.gz.asc                 each tarball's detached signature (armored);
#                                   the .dsc is signed too, and the source
#                                   package's debian/upstream/signing-key.asc
#                                   is the public key
#   image-signatures/               the image's signatures, a lookaside store for
#                                   podman and skopeo: MKBCRYPT_IMAGE_REPOSITORY
#                                   names the image as published (default
#                                   mkbcrypt.invalid/mkbcrypt)
#   mkbcrypt-archive-keyring.pgp    the public key, binary and armored,
#   mkbcrypt-archive-keyring.asc    for gpgv or sqv to check it with
#
# and the RPM is signed (rpmsign). Signatures are dated as the release is,
# SOURCE_DATE_EPOCH (the key's creation, if that is later), so that with a
# key whose signatures are deterministic (Ed25519, RSA) two runs give the same
# bytes. The key is read into a keyring of the run's own, removed at its end
# however the run ends (a guard outlives a run killed outright), whose agent
# caches no passphrase.
# Without a key the release says in one line that it is unsigned. The apt
# repository's InRelease and Release.gpg are signed too.
# VERSION is the one that this commit cuts: CHANGELOG.md dates it, nothing
# stands under "Unreleased", and this is the commit that dated it
# (scripts/release/name.sh); the release refuses any other commit, unless
# --snapshot names it as a snapshot (1.1.0.git3.0123456789ab), as the test
# command does.
# Runs on an amd64 Debian machine, in a git checkout with nothing left
# uncommitted; podman, in the tests' sandbox (scripts/lib/containers.py), keeps
# what it makes in a temporary folder, and runs no container.
# Usage: scripts/release.sh [--snapshot] [--previous FOLDER] [OUTPUT_FOLDER]
# (folders are taken from the top of the source tree; as root it installs
# what it needs, otherwise it prints the apt-get line)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
source scripts/lib/build_facts.sh

# The options set snapshot, previous and out, which the steps read.
main() {
  snapshot=()
  previous=""
  while [[ ${1:-} == --* ]]; do
    case $1 in
      --snapshot) snapshot=(--snapshot); shift ;;
      --previous)
        previous=${2:-}
        [[ -f $previous/debian/dists/stable/Release ]] ||
          { echo "release: --previous names no earlier release's folder: $previous" >&2; exit 2; }
        previous=$(realpath "$previous")
        shift 2 ;;
      *) echo "usage: scripts/release.sh [--snapshot] [--previous FOLDER] [OUTPUT_FOLDER]" >&2; exit 2 ;;
    esac
  done
  out=${1:-build/dist}
  refuse_unless_releasable
  set_up
  signing_key
  [[ ${#snapshot[@]} -ne 0 ]] || refuse_placeholders
  [[ -z $previous ]] || check_previous
  echo "== release $version of $revision, dated $(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ)"
  if ((${#compiler_cache[@]})); then
    echo "== programs compiled through the compiler cache"
  else
    echo "== programs compiled from the sources"
  fi
  # Their temporary folders in $work too, which the trap and the guard remove
  # however the run ends: a kill outright runs no trap of theirs.
  TMPDIR=$work scripts/release/source_tarball.sh "$work/files" >/dev/null
  build_all
  for arch in "${architectures[@]}"; do
    stage "$arch"
    architecture_tarball "$arch"
    debian_package "$arch"
  done
  rpm_package
  [[ -z ${fingerprint:-} ]] || tarball_signatures
  source_package
  image
  [[ -z ${fingerprint:-} ]] || image_signatures
  sboms
  [[ -z ${fingerprint:-} ]] || keyring
  apt_repository
  checksums
  publish
}

# Sets version, and refuses, before anything is made, a commit that the
# release is not of, a place it cannot run in and an output folder that is
# no earlier release.
refuse_unless_releasable() {
  git rev-parse --git-dir >/dev/null 2>&1 || { echo "release: needs the project's git checkout" >&2; exit 2; }
  # The name from its standard output alone: whatever else writes to standard
  # error (bash's warning of a locale the machine lacks) is no part of it.
  local why
  why=$(mktemp)
  version=$(scripts/release/name.sh name "${snapshot[@]}" 2>"$why") || {
    echo "release: $(tail -n 1 "$why"); a release is of the commit that cuts its version (--snapshot names any other)" >&2
    rm -f "$why"
    exit 2
  }
  rm -f "$why"
  if [[ -e $out && ! -f $out/SHA256SUMS ]] && [[ -n $(ls -A "$out") ]]; then
    echo "release: $out holds files but no SHA256SUMS, so it is no earlier release to replace" >&2
    exit 2
  fi
  # amd64's program is the host's musl build, and the other architectures are cross builds from it.
  [[ $(dpkg --print-architecture) == amd64 ]] || { echo "release: runs on an amd64 Debian machine" >&2; exit 2; }
  # A release is of one commit: its programs must be built from what its source tarball holds.
  [[ -z $(git status --porcelain --untracked-files=no) ]] ||
    { echo "release: the tree has uncommitted changes; commit them first" >&2; exit 2; }
}

# A cut version is published as it is: its packages name who maintains them
# and where its source and releases are, not the placeholders that a
# snapshot may keep.
refuse_placeholders() {
  local setting
  for setting in MKBCRYPT_MAINTAINER MKBCRYPT_SOURCE_URL MKBCRYPT_RELEASE_URL; do
    [[ -n ${!setting:-} && ${!setting} != *.invalid[/\>]* && ${!setting} != *.invalid ]] || {
      echo "release: $setting is ${!setting:-not set}, a placeholder; a release of $version names the real one" >&2
      exit 2
    }
  done
}

# The run's settings, the packages it needs, and its folder $work, removed at its end.
set_up() {
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(scripts/release/name.sh commit-time)}
  revision=$(git rev-parse HEAD)
  settings=("-DMKBCRYPT_VERSION=$version")
  [[ -z ${MKBCRYPT_MAINTAINER:-} ]] || settings+=("-DMKBCRYPT_MAINTAINER=$MKBCRYPT_MAINTAINER")
  compiler_cache=()
  [[ ${MKBCRYPT_RELEASE_COMPILER_CACHE:-off} != on ]] || mapfile -t compiler_cache < <(compiler_cache_settings)
  settings+=("${compiler_cache[@]}")
  mapfile -t cross < <(cross_architectures --released)
  architectures=(amd64 "${cross[@]}")
  # runc for the podman sandbox, the tests' (scripts/lib/containers.py).
  local packages=(cmake make g++ musl-tools musl-dev dpkg-dev file rpm podman runc skopeo git apt-utils gnupg
    python3) arch
  for arch in "${cross[@]}"; do
    packages+=("g++-$(cross_triplet "$arch")")
  done
  require_packages "${packages[@]}"
  work=$(mktemp -d "${TMPDIR:-/tmp}/mkbcrypt-release-XXXXXX")
  # The signing key's keyring is in $work, unless the agent's sockets, which
  # gpg puts there, would not fit in a socket address (108 bytes).
  keyring_home=$work/gnupg
  ((${#keyring_home} <= 80)) || keyring_home=$(mktemp -d /tmp/mkbcrypt-gnupg-XXXXXX)
  trap clean_up EXIT
  guard_work
  mkdir "$work/files"
  sbom_programs=()
  declare -gA licences=()
}
clean_up() {
  sandbox remove "$work/podman"
  remove_work "$work" "$keyring_home"
}
# remove_work WORK KEYRING: the keyring's agent stopped, then both folders
# removed; the trap's and the guard's one way to end a run.
remove_work() {
  [[ ! -d $2 ]] || GNUPGHOME=$2 gpgconf --kill all 2>/dev/null || true
  chmod -R u+rwX "$1" 2>/dev/null
  rm -rf "$1" "$2"
}
# A run killed outright (SIGKILL) runs no trap, and would leave the secret key
# in $work and its gpg-agent running. A guard in a session of its own, which
# a kill of the run's process group does not reach, waits for the run to end
# however it ends, then does what the trap does.
guard_work() {
  # shellcheck disable=SC2016  # the guard's own script, with its arguments
  setsid bash -c "$(declare -f remove_work)"'
    while kill -0 "$1" 2>/dev/null; do sleep 0.2; done
    remove_work "$2" "$3"' guard "$$" "$work" "$keyring_home" </dev/null >/dev/null 2>&1 &
}
# sandbox COMMAND ARGUMENT...: the tests' podman sandbox, whose settings and
# images are in a folder of the run's own (scripts/lib/containers.py).
sandbox() {
  PYTHONPATH=scripts/lib /usr/bin/python3 scripts/lib/containers.py "$@"
}

# The signing key, in a keyring of the run's own: sets fingerprint and
# gpg_options, or says that the release is unsigned.
signing_key() {
  if [[ -z ${MKBCRYPT_SIGNING_KEY:-} ]]; then
    echo "== unsigned: MKBCRYPT_SIGNING_KEY names no key, so SHA256SUMS and the RPM carry no signature"
    return
  fi
  [[ -r $MKBCRYPT_SIGNING_KEY ]] || { echo "release: cannot read MKBCRYPT_SIGNING_KEY $MKBCRYPT_SIGNING_KEY" >&2; exit 2; }
  export GNUPGHOME=$keyring_home
  [[ -d $GNUPGHOME ]] || mkdir -m 700 "$GNUPGHOME"  # mktemp made it so otherwise
  # The agent keeps no passphrase: each signature is given it again, so that
  # an agent that outlived its run signs nothing.
  printf '%s\n' 'default-cache-ttl 0' 'max-cache-ttl 0' 'allow-loopback-pinentry' >"$GNUPGHOME/gpg-agent.conf"
  local passphrase=() created signed_at published not_published=""
  [[ -z ${MKBCRYPT_SIGNING_PASSPHRASE_FILE:-} ]] ||
    passphrase=(--pinentry-mode loopback --passphrase-file "$(realpath "$MKBCRYPT_SIGNING_PASSPHRASE_FILE")")
  gpg --batch --quiet "${passphrase[@]}" --import "$MKBCRYPT_SIGNING_KEY" 2>"$work/gpg.log" ||
    { cat "$work/gpg.log"; exit 2; }
  # The primary key: its fingerprint, and when it was made.
  read -r fingerprint created < <(gpg --batch --with-colons --list-secret-keys |
    awk -F: '$1 == "sec" { created = $6 } $1 == "fpr" && created { print $10, created; exit }')
  [[ -n ${fingerprint:-} ]] || { echo "release: $MKBCRYPT_SIGNING_KEY holds no secret key" >&2; exit 2; }
  # A user checks the key against the fingerprint that the tree publishes
  # (doc/packaging.md): a release that they could not check is not made.
  published=$(published_fingerprint)
  if [[ $fingerprint != "$published" ]]; then
    [[ ${#snapshot[@]} -ne 0 ]] || {
      echo "release: $MKBCRYPT_SIGNING_KEY is the key $fingerprint, but $fingerprint_file publishes" \
        "${published:-no key}: a user would refuse this release" >&2
      exit 2
    }
    not_published=" (a snapshot's: not the key that $fingerprint_file publishes)"
  fi
  signed_at=$((created > SOURCE_DATE_EPOCH ? created : SOURCE_DATE_EPOCH))
  signed_time=$(date -u -d "@$signed_at" +%Y%m%dT%H%M%S)!
  gpg_options=(--batch --quiet --no-tty --faked-system-time "$signed_time"
    --local-user "$fingerprint" "${passphrase[@]}")
  echo "== signed by $fingerprint${not_published:-}"
}
# The fingerprint of the key that signs this tree's releases, as the tree
# publishes it: its first line of 40 hexadecimal digits (grep: mawk has no
# intervals), or nothing where it names none.
fingerprint_file=packaging/signing-key-fingerprint
published_fingerprint() {
  [[ ! -f $fingerprint_file ]] || grep -m 1 -x -E '[0-9A-F]{40}' "$fingerprint_file" || true
}
# gpg SIGNING-OPTION...: gpg with the signing key, dated as the release; it
# warns on every call that the time is set, which says nothing here.
gpg_signing() {
  gpg "${gpg_options[@]}" "$@" 2> >(grep -v 'running with faked system time' >&2)
}

# The earlier release, checked against this release's own key before anything
# of it is taken (scripts/release/previous.py): its packages, in
# $work/previous-pool, and its date, which this release's must follow.
check_previous() {
  local date
  [[ -n ${fingerprint:-} ]] ||
    { echo "release: --previous needs the signing key, to check the earlier release with it" >&2; exit 2; }
  gpg --batch --export "$fingerprint" >"$work/own-key.pgp"
  mkdir "$work/previous-pool"
  date=$(TMPDIR=$work scripts/release/previous.py "$work/own-key.pgp" "$previous" "$work/previous-pool") || exit 2
  ((SOURCE_DATE_EPOCH > date)) || {
    echo "release: this release is dated $(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ), not later than the" \
      "earlier one's $(date -u -d "@$date" +%FT%TZ): apt would keep the earlier one" >&2
    exit 2
  }
  # One version is one content: the earlier packages of this version would be replaced by others.
  if compgen -G "$work/previous-pool/mkbcrypt_${version}_*" >/dev/null; then
    echo "release: the earlier release already holds $version; a release adds a later version" >&2
    exit 2
  fi
}

folder_of() {  # folder_of ARCH: the release's build folder of that architecture
  echo "build/release-builds/$1"
}
rpm_folder=build/release-builds/rpm
# build ARCH: the architecture's folder (amd64's with musl's toolchain)
# configured by the release's preset, release-program, and the release's
# settings; then built.
build() {
  local folder toolchain=cmake/toolchains/$1.cmake
  folder=$(folder_of "$1")
  [[ $1 != amd64 ]] || toolchain=cmake/musl/toolchain.cmake
  cmake --preset release-program -B "$folder" --toolchain "$toolchain" "${settings[@]}" &&
    cmake --build "$folder" -j "$(nproc)"
}
build_rpm() {  # the RPM's program, dynamically linked
  cmake --preset rpm -B "$rpm_folder" "${settings[@]}" && cmake --build "$rpm_folder" -j "$(nproc)"
}
# logged NAME COMMAND...: the command, its output in $work/NAME.log, printed if it fails.
logged() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; return 1; }
}
# Every build side by side, each in its own folder: a build is mostly a
# serial configure, so they share the cores better than one after the other.
build_all() {
  local arch builders=() builder failed=0
  for arch in "${architectures[@]}"; do
    logged "$arch" build "$arch" &
    builders+=($!)
  done
  logged rpm build_rpm &
  builders+=($!)
  for builder in "${builders[@]}"; do
    wait "$builder" || failed=1
  done
  ((failed == 0)) || exit 1
}

# deterministic_tar ARCHIVE FOLDER NAME...: NAME... of FOLDER in ARCHIVE, in
# name order, owned by root, dated SOURCE_DATE_EPOCH, writable by the owner alone.
deterministic_tar() {
  local archive=$1 folder=$2
  shift 2
  tar --create --file="$archive" --directory="$folder" --format=gnu --sort=name --owner=0 --group=0 \
    --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" --mode='u+rw,go+r,go-w,a+X' "$@"
}

# stage ARCH: the architecture's files, for its tarball ($work/mkbcrypt-VERSION-ARCH)
# and its image ($work/image/ARCH), its SBOM's inputs and its licences.
stage() {
  local folder named link_mode c_library
  folder=$(folder_of "$1")
  link_mode=$(build_fact "$folder" link_mode)
  c_library=$(build_fact "$folder" c_library)
  echo "== $1: $folder ($link_mode, $c_library)"
  # The program as the package installs it, stripped by the target's own strip.
  cmake --install "$folder" --strip --prefix "$work/install-$1" >/dev/null
  named=mkbcrypt-$version-$1
  [[ -f $folder/linked-in/NOTICES ]] || { echo "release: $folder made no linked-in/NOTICES" >&2; exit 1; }
  mkdir -p "$work/$named" "$work/image/$1"
  install -m 0755 "$work/install-$1/bin/mkbcrypt" "$work/$named/mkbcrypt"
  install -m 0755 "$work/install-$1/bin/mkbcrypt" "$work/image/$1/mkbcrypt"
  install -m 0644 "$folder/linked-in/NOTICES" "$work/image/$1/NOTICES"
  install -m 0644 "$folder/mkbcrypt.1" LICENSE README.md "$folder/linked-in/NOTICES" "$work/$named/"
  sbom_programs+=(--program "$1" "$work/$named/mkbcrypt" "$folder/linked-in")
  licences[$1]=$(cat "$folder/linked-in/licences")
}
architecture_tarball() {  # architecture_tarball ARCH: mkbcrypt-VERSION-ARCH.tar.gz, of what stage put together
  local named=mkbcrypt-$version-$1
  deterministic_tar "$work/$named.tar" "$work" "$named"
  gzip -9n <"$work/$named.tar" >"$work/files/$named.tar.gz"
}
debian_package() {  # debian_package ARCH: mkbcrypt_VERSION_ARCH.deb
  (cd "$(folder_of "$1")" && cpack -G DEB -B "$work/deb-$1" >/dev/null)
  cp "$work/deb-$1/mkbcrypt_${version}_$1.deb" "$work/files/"
}

# A detached signature beside each tarball, NAME.asc, as uscan and
# dpkg-source look for one.
tarball_signatures() {
  local tarball
  for tarball in "$work/files/"*.tar.gz; do
    gpg_signing --armor --detach-sign --output "$tarball.asc" "$tarball"
  done
}
# The Debian source package of the source tarball (scripts/release/source_package.sh):
# the .orig.tar.gz, its signature, the .debian.tar.xz and the .dsc, signed.
source_package() {
  local key=() dsc
  echo "== source package (packaging/debian)"
  if [[ -n ${fingerprint:-} ]]; then
    # The key alone, with no third party's certifications, as lintian asks of it.
    gpg --batch --armor --export-options export-minimal --export "$fingerprint" >"$work/signing-key.asc"
    key=("$work/signing-key.asc")
  fi
  dsc=$(TMPDIR=$work scripts/release/source_package.sh "$work/files/mkbcrypt-$version.tar.gz" "$work/files" "${key[@]}")
  [[ -z ${fingerprint:-} ]] || {
    gpg_signing --clearsign --output "$dsc.signed" "$dsc"
    mv "$dsc.signed" "$dsc"
  }
}

rpm_package() {
  echo "== rpm: $rpm_folder (dynamic)"
  # rpmbuild reads ~/.rpmmacros and keeps a package database in ~/.rpmdb: not
  # the user's.
  (cd "$rpm_folder" && HOME=$work cpack -G RPM -B "$work/rpm" >/dev/null)
  cp "$work/rpm/mkbcrypt-$version-1.x86_64.rpm" "$work/files/"
  [[ -n ${fingerprint:-} ]] || return 0
  # rpmsign calls gpg as its macros say; Debian's name it gpg2, which Debian
  # no longer ships. Macro text is expanded (%(...) runs a command), so it
  # holds nothing but fixed words: the passphrase comes on descriptor 9.
  local extra=(--batch --no-tty --faked-system-time "$signed_time")
  [[ -z ${MKBCRYPT_SIGNING_PASSPHRASE_FILE:-} ]] || extra+=(--pinentry-mode loopback --passphrase-fd 9)
  HOME=$work rpmsign --addsign --define "__gpg $(command -v gpg)" --define "_gpg_name $fingerprint" \
    --define "_gpg_sign_cmd_extra_args ${extra[*]}" "$work/files/mkbcrypt-$version-1.x86_64.rpm" \
    9<"${MKBCRYPT_SIGNING_PASSPHRASE_FILE:-/dev/null}" >"$work/rpmsign.log" 2>&1 || { cat "$work/rpmsign.log"; exit 1; }
}

# The image: one per architecture from the Containerfile, its files in one
# layer, gathered in one index, built by podman in the sandbox; no container
# is run, nothing is fetched. Sets image_digests: the index's, then each
# architecture's manifest's.
image() {
  local arch digests image=localhost/mkbcrypt:$version
  echo "== image: ${architectures[*]}"
  for arch in "${architectures[@]}"; do
    sandbox podman "$work/podman" build --quiet --no-cache --squash --timestamp "$SOURCE_DATE_EPOCH" \
      --platform "$(oci_platform "$arch")" --build-arg "PROGRAM=$arch/mkbcrypt" --build-arg "NOTICES=$arch/NOTICES" \
      --build-arg "LICENSES=${licences[$arch]}" --build-arg "VERSION=$version" --build-arg "REVISION=$revision" \
      --build-arg "CREATED=$(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ)" \
      --build-arg "SOURCE=${MKBCRYPT_SOURCE_URL:-https://mkbcrypt.invalid/}" \
      --manifest "$image" --file Containerfile "$work/image" >/dev/null
  done
  sandbox podman "$work/podman" manifest push --quiet --all --format oci "$image" "oci:$work/layout:mkbcrypt:$version"
  deterministic_tar "$work/files/mkbcrypt-$version-image.tar" "$work/layout" .
  digests=$(sandbox digests "$work/layout")
  mapfile -t image_digests <<<"$digests"
}
# The image's signatures, for a lookaside store: one for the index and one for
# each architecture's manifest, as a registry serves them, each naming the
# image as published (MKBCRYPT_IMAGE_REPOSITORY) and this version. Each is
# the "simple signing" format (containers-signature(5)) that podman and
# skopeo check: a JSON claim, signed by gpg. skopeo standalone-sign would
# date the claim by the clock; this one is dated as the release is.
image_signatures() {
  local identity=${MKBCRYPT_IMAGE_REPOSITORY:-mkbcrypt.invalid/mkbcrypt}:$version digest signed
  for digest in "${image_digests[@]}"; do
    signed=$work/files/image-signatures/mkbcrypt@sha256=${digest#sha256:}
    mkdir -p "$signed"
    printf '{"critical":{"identity":{"docker-reference":"%s"},"image":{"docker-manifest-digest":"%s"},%s},%s}' \
      "$identity" "$digest" '"type":"atomic container signature"' \
      "\"optional\":{\"creator\":\"mkbcrypt release\",\"timestamp\":$SOURCE_DATE_EPOCH}" |
      gpg_signing --sign --output "$signed/signature-1"
  done
}

sboms() {  # each architecture's program's and the image's (scripts/release/sbom.py)
  scripts/release/sbom.py "$version" "$work/files" "${sbom_programs[@]}" --image "${image_digests[0]}"
}

keyring() {  # the public key, binary and armored
  gpg --batch --export "$fingerprint" >"$work/files/mkbcrypt-archive-keyring.pgp"
  gpg --batch --armor --export "$fingerprint" >"$work/files/mkbcrypt-archive-keyring.asc"
}

# The apt repository: this release's packages and an earlier one's, in one
# pool, indexed by dpkg-scanpackages, which keeps every version (reprepro
# before 5.4 keeps one), and apt-ftparchive, whose Release is dated
# SOURCE_DATE_EPOCH (aptly takes the clock). Its Valid-Until is added after
# the Date: apt-ftparchive takes that one from the clock.
apt_repository() {
  local repository=$work/files/debian pool=pool/main/m/mkbcrypt arch index valid_until
  # apt refuses a Release past its Valid-Until, so that a mirror cannot serve
  # an old one for ever; a repository that would be refused at once is not made.
  valid_until=$((SOURCE_DATE_EPOCH + ${MKBCRYPT_APT_VALID_DAYS:-365} * 86400))
  ((valid_until > $(date +%s))) || {
    echo "release: the apt repository, dated $(date -u -d "@$SOURCE_DATE_EPOCH" +%F), would be valid until" \
      "$(date -u -d "@$valid_until" +%F), which has passed (MKBCRYPT_APT_VALID_DAYS)" >&2
    exit 2
  }
  echo "== apt repository, valid until $(date -u -d "@$valid_until" +%F)${previous:+, adding to $previous}"
  mkdir -p "$repository/$pool"
  [[ -z $previous ]] || cp "$work/previous-pool/"* "$repository/$pool/"
  cp "$work/files/"*.deb "$repository/$pool/"
  for arch in "${architectures[@]}"; do
    index=$repository/dists/stable/main/binary-$arch
    mkdir -p "$index"
    (cd "$repository" && dpkg-scanpackages --multiversion --arch "$arch" "$pool" 2>/dev/null) >"$index/Packages"
    gzip -9n <"$index/Packages" >"$index/Packages.gz"
  done
  (
    cd "$repository"
    apt-ftparchive -o APT::FTPArchive::Release::Origin=mkbcrypt -o APT::FTPArchive::Release::Label=mkbcrypt \
      -o APT::FTPArchive::Release::Suite=stable -o APT::FTPArchive::Release::Codename=stable \
      -o APT::FTPArchive::Release::Components=main \
      -o "APT::FTPArchive::Release::Architectures=${architectures[*]}" \
      -o "APT::FTPArchive::Release::Description=mkbcrypt, which writes a password's bcrypt hash" \
      -o "APT::FTPArchive::Release::Date=$(apt_date "$SOURCE_DATE_EPOCH")" \
      release dists/stable
  ) | sed "/^Date: /a Valid-Until: $(apt_date "$valid_until")" >"$work/Release"
  mv "$work/Release" "$repository/dists/stable/Release"
  [[ -n ${fingerprint:-} ]] || return 0
  cp "$work/files/mkbcrypt-archive-keyring.pgp" "$repository/"
  gpg_signing --clearsign --output "$repository/dists/stable/InRelease" "$repository/dists/stable/Release"
  # Armored: apt refuses a binary Release.gpg ("unsupported binary format").
  gpg_signing --armor --detach-sign --output "$repository/dists/stable/Release.gpg" "$repository/dists/stable/Release"
}
apt_date() {  # apt_date SECONDS: that time as a Release file writes it
  LC_ALL=C date -u -d "@$1" '+%a, %d %b %Y %H:%M:%S UTC'
}

# SHA256SUMS and its signature. In the C locale's order, whatever the
# caller's: the shell expands the glob in its own collation.
checksums() {
  (cd "$work/files" && export LC_ALL=C && sha256sum -- *.* >SHA256SUMS)
  [[ -z ${fingerprint:-} ]] ||
    gpg_signing --armor --detach-sign --output "$work/files/SHA256SUMS.asc" "$work/files/SHA256SUMS"
}

# The release in $out, in place of an earlier one: copied beside it first, so
# that a run killed at any point leaves one of the two whole, the new one in
# $out.new or the earlier one in $out or $out.old.
publish() {
  mkdir -p "$(dirname "$out")"
  [[ -e $out || ! -e $out.old ]] || mv "$out.old" "$out"  # what a run killed between the two moves left
  rm -rf "$out.new" "$out.old"
  cp -r "$work/files" "$out.new"
  [[ ! -e $out ]] || mv "$out" "$out.old"
  mv "$out.new" "$out"
  rm -rf "$out.old"
  echo "== $out"
  (cd "$out" && stat -c '%10s  %n' -- *.*)
}

main "$@"
