#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the source tarball mkbcrypt-VERSION.tar.gz: exactly the tracked tree
# of the commit checked out (HEAD), under one folder mkbcrypt-VERSION/. git
# archive dates every file with the commit's time, so one commit always gives
# the same tarball.
# Usage: scripts/dist.sh [OUTPUT_FOLDER]   (default: build/dist)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/dist}
version=$(sed -n 's/^project(mkbcrypt VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "dist.sh: no version in CMakeLists.txt" >&2; exit 1; }
mkdir -p "$out"
tarball=$out/mkbcrypt-$version.tar.gz
git archive --format=tar --prefix="mkbcrypt-$version/" HEAD | gzip -9n >"$tarball"
echo "$tarball"
