#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the release (scripts/release.sh) into FOLDER and checks it
# (tests/release/): the folder and SHA256SUMS; each architecture's program,
# static, for that architecture, the test command's own build stripped,
# hashing its argument (under qemu-user for the foreign ones); each .deb
# under lintian; the RPM; the source tarball; the container image's index
# and each image in it, then the image under podman, from the archive and
# from a Docker registry on loopback by its digest; and the whole release
# again from another clone, which must give the same SHA256SUMS. The test
# command runs it last, on its own builds.
# Usage: scripts/check_release.sh [FOLDER]   (default build/dist)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
out=${1:-build/dist}
mapfile -t released < <(cross_architectures --released)
require_packages python3-bcrypt python3-pytest lintian rpm2cpio cpio podman runc skopeo docker-registry \
  "$(first_available qemu-user-static qemu-user)"
scripts/release.sh "$out"
PYTHONPATH=tests/lib MKBCRYPT_SOURCE_DIR=$PWD MKBCRYPT_RELEASE_DIR=$(realpath "$out") BUILD_DIR=$out \
  MKBCRYPT_ARCHITECTURES="amd64 ${released[*]}" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -p environment -rfEs tests/release
