#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the source tarball mkbcrypt-VERSION.tar.gz: exactly the tracked tree
# of the commit checked out (HEAD), under one folder mkbcrypt-VERSION/. git
# archive dates every file with the commit's time, so one commit always gives
# the same tarball. VERSION is the version this commit cut, or a snapshot's
# name for any other commit (scripts/lib/version.sh).
# Usage: scripts/dist.sh [OUTPUT_FOLDER]   (default: build/dist)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/version.sh
out=${1:-build/dist}
version=$(release_version --snapshot)
mkdir -p "$out"
tarball=$out/mkbcrypt-$version.tar.gz
git archive --format=tar --prefix="mkbcrypt-$version/" HEAD | gzip -9n >"$tarball"
echo "$tarball"
