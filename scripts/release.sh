#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes one release of the commit checked out into one folder (default
# build/dist), everything a user may fetch, and SHA256SUMS over it:
#
#   mkbcrypt-VERSION.tar.gz         the source (scripts/dist.sh)
#   mkbcrypt-VERSION-ARCH.tar.gz    for each architecture: the static program,
#                                   its manual page, LICENSE, NOTICES (the
#                                   licences of the code linked in) and README.md
#   mkbcrypt-VERSION-ARCH.cdx.json  its SBOM (CycloneDX): the program and the
#                                   code linked in, with versions, licences
#                                   and hashes (scripts/linked_in.py, sbom.py)
#   mkbcrypt_VERSION_ARCH.deb       for each architecture, the same program
#   mkbcrypt-VERSION-1.x86_64.rpm   dynamically linked, as RPM distributions ship programs
#   mkbcrypt-VERSION-image.tar      the container image (Containerfile), an OCI
#                                   archive whose index holds every architecture
#   mkbcrypt-VERSION-image.cdx.json its SBOM
#   debian/                         an apt repository: suite stable, component
#                                   main, every architecture, the keyring at its
#                                   root; with --previous FOLDER it holds the
#                                   packages of that earlier release's too
#   SHA256SUMS
#
# The architectures are amd64 and those that scripts/cross_test.sh builds on
# this Debian release. amd64 gets the musl program (cmake --preset musl), every
# other one glibc's; doc/packaging.md says why. The build folders are those of
# the test command (build/musl, build/cross-ARCH), reused as they are, with the
# release's settings; one that does not exist yet is made without tests.
# Every date in every file is SOURCE_DATE_EPOCH, by default the time of the
# commit, so two runs of one commit give the same bytes wherever they run.
#
# Settings, from the environment: MKBCRYPT_MAINTAINER ("Name <address>", the
# packages' maintainer) and MKBCRYPT_SOURCE_URL (where the image says its
# source is); their defaults are placeholders. MKBCRYPT_SIGNING_KEY names an
# OpenPGP secret key file (gpg --export-secret-keys, sq key generate), and
# MKBCRYPT_SIGNING_PASSPHRASE_FILE the file that holds its passphrase, if it
# has one. With a key the release also holds
#
#   SHA256SUMS.asc                  SHA256SUMS signed (detached, armored)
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
# bytes. The key is read into a keyring of the run's own, removed at its end.
# Without a key the release says in one line that it is unsigned. The apt
# repository's InRelease and Release.gpg are signed too.
# VERSION is the one that this commit cuts: CHANGELOG.md dates it, nothing
# stands under "Unreleased", and this is the commit that dated it
# (scripts/lib/version.sh); the release refuses any other commit, unless
# --snapshot names it as a snapshot (1.1.0.git3.0123456789ab), as the test
# command does.
# Runs on an amd64 Debian machine, in a git checkout with nothing left
# uncommitted; podman keeps what it makes in a temporary folder, and runs no
# container. Usage: scripts/release.sh [--snapshot] [--previous FOLDER]
# [OUTPUT_FOLDER]   (folders are taken from the top of the source tree; as
# root it installs what it needs, otherwise it prints the apt-get line)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
source scripts/lib/version.sh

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
git rev-parse --git-dir >/dev/null 2>&1 || { echo "release: needs the project's git checkout" >&2; exit 2; }
version=$(release_version "${snapshot[@]}" 2>&1) ||
  { echo "release: $version; a release is of the commit that cuts its version (--snapshot names any other)" >&2; exit 2; }
if [[ -e $out && ! -f $out/SHA256SUMS ]] && [[ -n $(ls -A "$out") ]]; then
  echo "release: $out holds files but no SHA256SUMS, so it is no earlier release to replace" >&2
  exit 2
fi
# amd64's program is the host's musl build, and the other architectures are cross builds from it.
[[ $(dpkg --print-architecture) == amd64 ]] || { echo "release: runs on an amd64 Debian machine" >&2; exit 2; }
# A release is of one commit: its programs must be built from what its source tarball holds.
[[ -z $(git status --porcelain --untracked-files=no) ]] ||
  { echo "release: the tree has uncommitted changes; commit them first" >&2; exit 2; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(commit_time)}
revision=$(git rev-parse HEAD)
source_url=${MKBCRYPT_SOURCE_URL:-https://mkbcrypt.invalid/}
settings=("-DMKBCRYPT_VERSION=$version")
[[ -z ${MKBCRYPT_MAINTAINER:-} ]] || settings+=("-DMKBCRYPT_MAINTAINER=$MKBCRYPT_MAINTAINER")

mapfile -t cross < <(cross_architectures --released)
architectures=(amd64 "${cross[@]}")
packages=(cmake make g++ musl-tools musl-dev dpkg-dev file rpm podman skopeo git apt-utils gnupg python3)
for arch in "${cross[@]}"; do
  packages+=("g++-$(cross_triplet "$arch")")
done
require_packages "${packages[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/mkbcrypt-release-XXXXXX")
# podman notes where it has seen each layer in a cache: root's is the
# machine's, which no setting moves, and is removed again if this run made it.
# Another user's podman keeps it, and its runtime files, wherever $work says,
# and leaves a process that holds its user namespace.
machine_cache=/var/lib/containers/cache/blob-info-cache-v1.boltdb
[[ -e $machine_cache || $(id -u) -ne 0 ]] || remove_machine_cache=1
clean_up() {
  [[ ! -f $work/tmp/pause.pid ]] || kill -KILL "$(cat "$work/tmp/pause.pid")" 2>/dev/null || true
  [[ ! -d $work/gnupg ]] || GNUPGHOME=$work/gnupg gpgconf --kill all 2>/dev/null || true
  chmod -R u+rwX "$work" 2>/dev/null
  rm -rf "$work"
  if [[ -n ${remove_machine_cache:-} ]]; then
    rm -f "$machine_cache"
    rmdir "$(dirname "$machine_cache")" "$(dirname "$(dirname "$machine_cache")")" 2>/dev/null || true
  fi
}
trap clean_up EXIT
mkdir "$work/files"

# The signing key, in a keyring of the run's own.
if [[ -n ${MKBCRYPT_SIGNING_KEY:-} ]]; then
  [[ -r $MKBCRYPT_SIGNING_KEY ]] || { echo "release: cannot read MKBCRYPT_SIGNING_KEY $MKBCRYPT_SIGNING_KEY" >&2; exit 2; }
  export GNUPGHOME=$work/gnupg
  mkdir -m 700 "$GNUPGHOME"
  passphrase=()
  [[ -z ${MKBCRYPT_SIGNING_PASSPHRASE_FILE:-} ]] ||
    passphrase=(--pinentry-mode loopback --passphrase-file "$(realpath "$MKBCRYPT_SIGNING_PASSPHRASE_FILE")")
  gpg --batch --quiet "${passphrase[@]}" --import "$MKBCRYPT_SIGNING_KEY" 2>"$work/gpg.log" ||
    { cat "$work/gpg.log"; exit 2; }
  # The primary key: its fingerprint, and when it was made.
  read -r fingerprint created < <(gpg --batch --with-colons --list-secret-keys |
    awk -F: '$1 == "sec" { created = $6 } $1 == "fpr" && created { print $10, created; exit }')
  [[ -n ${fingerprint:-} ]] || { echo "release: $MKBCRYPT_SIGNING_KEY holds no secret key" >&2; exit 2; }
  signed_at=$((created > SOURCE_DATE_EPOCH ? created : SOURCE_DATE_EPOCH))
  gpg_options=(--batch --quiet --no-tty --faked-system-time "$(date -u -d "@$signed_at" +%Y%m%dT%H%M%S)!"
    --local-user "$fingerprint" "${passphrase[@]}")
  echo "== signed by $fingerprint"
else
  echo "== unsigned: MKBCRYPT_SIGNING_KEY names no key, so SHA256SUMS and the RPM carry no signature"
fi
# gpg SIGNING-OPTION...: gpg with the signing key, dated as the release; it
# warns on every call that the time is set, which says nothing here.
gpg_signing() {
  gpg "${gpg_options[@]}" "$@" 2> >(grep -v 'running with faked system time' >&2)
}

folder_of() {  # folder_of ARCH: the test command's build folder of that architecture
  if [[ $1 == amd64 ]]; then echo build/musl; else echo "build/cross-$1"; fi
}
# build ARCH: the architecture's folder (amd64's is musl's) configured, one
# that exists again with its own settings and the release's, a new one
# without tests; then built.
build() {
  local folder tests=() where
  folder=$(folder_of "$1")
  [[ -f $folder/CMakeCache.txt ]] || tests=(-DMKBCRYPT_TESTS=OFF)
  where=(-S . -B "$folder" --toolchain "cmake/toolchains/$1.cmake")
  [[ $1 != amd64 ]] || where=(--preset musl)
  cmake "${where[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS= -DMKBCRYPT_HARDENING=ON -DMKBCRYPT_STATIC=ON \
    "${tests[@]}" "${settings[@]}" && cmake --build "$folder" -j "$(nproc)"
}
build_rpm() {  # the RPM's program, dynamically linked
  cmake --preset rpm "${settings[@]}" && cmake --build --preset rpm -j "$(nproc)"
}
# logged NAME COMMAND...: the command, its output in $work/NAME.log, printed if it fails.
logged() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; return 1; }
}

# deterministic_tar ARCHIVE FOLDER NAME...: NAME... of FOLDER in ARCHIVE, in
# name order, owned by root, dated SOURCE_DATE_EPOCH, writable by the owner alone.
deterministic_tar() {
  local archive=$1 folder=$2
  shift 2
  tar --create --file="$archive" --directory="$folder" --format=gnu --sort=name --owner=0 --group=0 \
    --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" --mode='u+rw,go+r,go-w,a+X' "$@"
}

sboms=()
declare -A licences
echo "== release $version of $revision, dated $(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ)"
scripts/dist.sh "$work/files" >/dev/null
# Every build side by side, each in its own folder: a build is mostly a
# serial configure, so they share the cores better than one after the other.
builders=()
for arch in "${architectures[@]}"; do
  logged "$arch" build "$arch" &
  builders+=($!)
done
logged rpm build_rpm &
builders+=($!)
failed=0
for builder in "${builders[@]}"; do
  wait "$builder" || failed=1
done
((failed == 0)) || exit 1
for arch in "${architectures[@]}"; do
  folder=$(folder_of "$arch")
  echo "== $arch: $folder ($(sed -n 's/^-- mkbcrypt link mode: //p' "$work/$arch.log"))"
  # The program as the package installs it, stripped by the target's own strip.
  cmake --install "$folder" --strip --prefix "$work/install-$arch" >/dev/null
  named=mkbcrypt-$version-$arch
  [[ -f $folder/linked-in/NOTICES ]] || { echo "release: $folder made no linked-in/NOTICES" >&2; exit 1; }
  mkdir -p "$work/$named" "$work/image/$arch"
  install -m 0755 "$work/install-$arch/bin/mkbcrypt" "$work/$named/mkbcrypt"
  install -m 0755 "$work/install-$arch/bin/mkbcrypt" "$work/image/$arch/mkbcrypt"
  install -m 0644 "$folder/linked-in/NOTICES" "$work/image/$arch/NOTICES"
  install -m 0644 "$folder/mkbcrypt.1" LICENSE README.md "$folder/linked-in/NOTICES" "$work/$named/"
  sboms+=("$arch:$work/$named/mkbcrypt:$folder/linked-in")
  licences[$arch]=$(cat "$folder/linked-in/licences")
  deterministic_tar "$work/$named.tar" "$work" "$named"
  gzip -9n <"$work/$named.tar" >"$work/files/$named.tar.gz"
  (cd "$folder" && cpack -G DEB -B "$work/deb-$arch" >/dev/null)
  cp "$work/deb-$arch/mkbcrypt_${version}_$arch.deb" "$work/files/"
done

echo "== rpm: build/rpm (dynamic)"
# rpmbuild reads ~/.rpmmacros and keeps a package database in ~/.rpmdb: not
# the user's.
(cd build/rpm && HOME=$work cpack -G RPM -B "$work/rpm" >/dev/null)
cp "$work/rpm/mkbcrypt-$version-1.x86_64.rpm" "$work/files/"
if [[ -n ${fingerprint:-} ]]; then
  # rpmsign calls gpg as its macros say; Debian's name it gpg2, which Debian no longer ships.
  HOME=$work rpmsign --addsign --define "__gpg $(command -v gpg)" --define "_gpg_name $fingerprint" \
    --define "_gpg_sign_cmd_extra_args ${gpg_options[*]}" "$work/files/mkbcrypt-$version-1.x86_64.rpm" \
    >"$work/rpmsign.log" 2>&1 || { cat "$work/rpmsign.log"; exit 1; }
fi

# The image: one per architecture from the Containerfile, its files in one
# layer, gathered in one index, built by podman with storage and settings of
# its own in $work; no container is run, nothing is fetched.
echo "== image: ${architectures[*]}"
cat >"$work/containers.conf" <<EOF
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
# Another user's images go where XDG_DATA_HOME says: podman before 5 takes no
# graphroot from them, and later ones warn if rootless_storage_path is set too.
cat >"$work/storage.conf" <<EOF
[storage]
driver = "vfs"
runroot = "$work/run"
$([[ $(id -u) -ne 0 ]] || echo "graphroot = \"$work/storage\"")
EOF
mkdir -m 700 "$work/runtime"
# SOURCE_DATE_EPOCH is left out: later podman reads it as --source-date-epoch,
# which it will not take with --timestamp, the option that every podman has.
podman() {
  env -u SOURCE_DATE_EPOCH CONTAINERS_CONF="$work/containers.conf" CONTAINERS_STORAGE_CONF="$work/storage.conf" \
    XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" HOME="$work" \
    PODMAN_IGNORE_CGROUPSV1_WARNING=1 podman --tmpdir "$work/tmp" "$@"
}
image=localhost/mkbcrypt:$version
for arch in "${architectures[@]}"; do
  podman build --quiet --no-cache --squash --timestamp "$SOURCE_DATE_EPOCH" --platform "$(oci_platform "$arch")" \
    --build-arg "PROGRAM=$arch/mkbcrypt" --build-arg "NOTICES=$arch/NOTICES" --build-arg "LICENSES=${licences[$arch]}" \
    --build-arg "VERSION=$version" --build-arg "REVISION=$revision" \
    --build-arg "CREATED=$(date -u -d "@$SOURCE_DATE_EPOCH" +%FT%TZ)" --build-arg "SOURCE=$source_url" \
    --manifest "$image" --file Containerfile "$work/image" >/dev/null
done
podman manifest push --quiet --all --format oci "$image" "oci:$work/layout:mkbcrypt:$version"
deterministic_tar "$work/files/mkbcrypt-$version-image.tar" "$work/layout" .
index_digest=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' \
  "$work/layout/index.json")
# The image's signatures, for a lookaside store: one for the index and one for
# each architecture's manifest, as a registry serves them, each naming the
# image as published (MKBCRYPT_IMAGE_REPOSITORY) and this version.
if [[ -n ${fingerprint:-} ]]; then
  identity=${MKBCRYPT_IMAGE_REPOSITORY:-mkbcrypt.invalid/mkbcrypt}:$version
  for digest in "$index_digest" $(python3 -c 'import json, sys; print(*(m["digest"] for m in json.load(sys.stdin)["manifests"]))' \
    <"$work/layout/blobs/sha256/${index_digest#sha256:}"); do
    mkdir -p "$work/files/image-signatures/mkbcrypt@sha256=${digest#sha256:}"
    skopeo standalone-sign ${MKBCRYPT_SIGNING_PASSPHRASE_FILE:+--passphrase-file "$MKBCRYPT_SIGNING_PASSPHRASE_FILE"} \
      --output "$work/files/image-signatures/mkbcrypt@sha256=${digest#sha256:}/signature-1" \
      "$work/layout/blobs/sha256/${digest#sha256:}" "$identity" "$fingerprint"
  done
fi
scripts/sbom.py "$version" "$work/files" "${sboms[@]}" --image "$index_digest"

if [[ -n ${fingerprint:-} ]]; then
  gpg --batch --export "$fingerprint" >"$work/files/mkbcrypt-archive-keyring.pgp"
  gpg --batch --armor --export "$fingerprint" >"$work/files/mkbcrypt-archive-keyring.asc"
fi

# The apt repository: this release's packages and an earlier one's, in one
# pool, indexed by dpkg-scanpackages, which keeps every version (reprepro
# before 5.4 keeps one), and apt-ftparchive, whose Release is dated
# SOURCE_DATE_EPOCH (aptly takes the clock).
echo "== apt repository${previous:+, adding to $previous}"
repository=$work/files/debian
pool=pool/main/m/mkbcrypt
mkdir -p "$repository/$pool"
[[ -z $previous ]] || cp "$previous/debian/$pool/"*.deb "$repository/$pool/"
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
    -o "APT::FTPArchive::Release::Date=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%a, %d %b %Y %H:%M:%S UTC')" \
    release dists/stable >"$work/Release"
)
mv "$work/Release" "$repository/dists/stable/Release"
if [[ -n ${fingerprint:-} ]]; then
  cp "$work/files/mkbcrypt-archive-keyring.pgp" "$repository/"
  gpg_signing --clearsign --output "$repository/dists/stable/InRelease" "$repository/dists/stable/Release"
  gpg_signing --detach-sign --output "$repository/dists/stable/Release.gpg" "$repository/dists/stable/Release"
fi

# In the C locale's order, whatever the caller's: the shell expands the glob
# in its own collation.
(cd "$work/files" && export LC_ALL=C && sha256sum -- *.* >SHA256SUMS)
[[ -z ${fingerprint:-} ]] || gpg_signing --armor --detach-sign --output "$work/files/SHA256SUMS.asc" "$work/files/SHA256SUMS"
rm -rf "$out"
mkdir -p "$(dirname "$out")"
cp -r "$work/files" "$out"
echo "== $out"
(cd "$out" && stat -c '%10s  %n' -- *.*)
