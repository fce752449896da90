#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the release (scripts/release.sh) into FOLDER, signed with a
# throwaway key that it makes and removes, and checks it (tests/release/):
# the signatures, against the public key and against changed files; the
# folder and SHA256SUMS; each architecture's program,
# static, for that architecture, the test command's own build stripped,
# hashing its argument (under qemu-user for the foreign ones); each .deb
# under lintian; the RPM; the source tarball; the container image's index
# and each image in it, then the image under podman, from the archive and
# from a Docker registry on loopback by its digest; and the whole release
# again from another clone, unsigned, under umask 077, French collation and
# another time zone, in a deeper folder, which must give the same files but
# the signed ones, and those but for their signatures; and the
# release's refusal of a commit that cuts no version. The test command runs
# it last, on its own builds. It writes the release checks' result, as one,
# in release-checks/results/ beside FOLDER (scripts/run/results.py): skipped, with
# podman's reason, where podman cannot build an image here (see below).
# Usage: scripts/release/make_and_check.sh [FOLDER]   (default build/dist)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/debian_root.sh
source scripts/lib/jobs.sh
out=${1:-build/dist}
result=$(dirname "$out")/release-checks/results/release.xml
mapfile -t released < <(cross_architectures --released)
require_packages python3-bcrypt python3-pytest python3-pytest-xdist lintian rpm2cpio cpio podman runc skopeo docker-registry gnupg \
  gpgv sqv faketime locales tzdata sbuild autopkgtest piuparts blhc mmdebstrap devscripts uidmap "$(first_available qemu-user-static qemu-user)"

# The release builds its image with podman. Where podman cannot build one (a
# plain chroot, whose / is no mount point), the release cannot be made: its
# checks are skipped, with podman's reason, unless a container must run here.
# (Where podman builds but cannot run one, the image checks skip alone.)
if [[ -x build/musl/mkbcrypt ]]; then
  why=$(PYTHONPATH=scripts/lib /usr/bin/python3 scripts/lib/containers.py probe build/musl/mkbcrypt build/release-probe)
  if [[ $why == "podman build: "* ]]; then
    reason="needs a place where podman builds an image; here $why"
    /usr/bin/python3 scripts/run/results.py skip "$result" release "$reason"
    echo "release: skipped: $reason"
    exit 0
  fi
fi

# A throwaway signing key with a passphrase, made here and removed at the end;
# valid for longer than the apt repository, whose refusal past its validity
# the checks show. The passphrase file's folder has a space and macro text in
# its name, which must reach every signer as data.
keys=$(mktemp -d "${TMPDIR:-/tmp}/mkbcrypt-keys-XXXXXX")
trap 'GNUPGHOME=$keys/gnupg gpgconf --kill all 2>/dev/null; rm -rf "$keys"' EXIT
mkdir -m 700 "$keys/gnupg" "$keys/pass phrase %(touch macro-ran)"
passphrase="$keys/pass phrase %(touch macro-ran)/passphrase"
head -c 24 /dev/urandom | base64 >"$passphrase"
key_gpg() { gpg --homedir "$keys/gnupg" --batch --quiet --pinentry-mode loopback --passphrase-file "$passphrase" "$@"; }
key_gpg --quick-generate-key "mkbcrypt release check <release-check@example.org>" ed25519 sign 2y
key_gpg --export-secret-keys >"$keys/signing-key.pgp"
export MKBCRYPT_SIGNING_KEY=$keys/signing-key.pgp MKBCRYPT_SIGNING_PASSPHRASE_FILE=$passphrase

# A commit that cuts no version makes a snapshot, named as one, its programs
# compiled through the test command's compiler cache: the release made again
# from another clone in the checks below compiles from the sources, and must
# give the same bytes.
(note_part release:make "$BASHPID" && MKBCRYPT_RELEASE_COMPILER_CACHE=on exec scripts/release.sh --snapshot "$out")
checks=$(dirname "$out")/release-checks
version=$(scripts/release/name.sh name --snapshot)
# Beside them, Debian's own tools take the release's source package, each in a
# clean root of Debian 12 (tests/source_package): a result of its own, its
# output printed once the release checks are done.
read -r mirror _ < <(debian_mirror) || true
[[ -n ${mirror:-} ]] || { echo "make_and_check: found no Debian mirror in apt's sources" >&2; exit 1; }
mkdir -p "$checks"
PYTHONPATH=tests/lib:scripts/lib MKBCRYPT_RELEASE_DIR=$(realpath "$out") MKBCRYPT_VERSION=$version MKBCRYPT_DEBIAN_MIRROR=$mirror \
  /usr/bin/python3 scripts/run/results.py run "$checks/results/source_package.xml" source_package -- \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -rfEs --basetemp="$checks/source-package" \
  --junitxml="$checks/pytest/source_package.xml" tests/source_package >"$checks/source_package.log" 2>&1 &
source_package=$!
note_part release:source-package "$source_package"
# The release checks run the release again from another clone, without the key.
# They run on two workers (pytest-xdist): the checks that need that other
# clone's releases on one, every other check on the other meanwhile; the
# image's checks, which share the image loaded into podman, on one of them.
status=0
(note_part release:checks "$BASHPID" &&
  PYTHONPATH=tests/lib:scripts/lib MKBCRYPT_SOURCE_DIR=$PWD MKBCRYPT_RELEASE_DIR=$(realpath "$out") BUILD_DIR=$out \
    MKBCRYPT_VERSION=$version MKBCRYPT_ARCHITECTURES="amd64 ${released[*]}" \
    exec /usr/bin/python3 scripts/run/results.py run "$result" release -- \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -rfEs -n 2 --dist loadgroup \
    --junitxml="$checks/pytest/release.xml" tests/release) || status=$?
wait "$source_package" || status=$?
echo "== the source package under Debian's tools (tests/source_package)"
cat "$checks/source_package.log"
exit "$status"
