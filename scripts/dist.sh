#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the source tarball mkbcrypt-VERSION.tar.gz: exactly the tracked tree
# of the commit checked out (HEAD), under one folder mkbcrypt-VERSION/. git
# archive dates every file with the commit's time, so one commit always gives
# the same tarball. VERSION is the version this commit cut, or a snapshot's
# name for any other commit (scripts/lib/version.sh), which it states in a
# file VERSION of its own, where a build from it, with no git, reads it.
# Usage: scripts/dist.sh [OUTPUT_FOLDER]   (default: build/dist)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/version.sh
out=${1:-build/dist}
version=$(release_version --snapshot)
mkdir -p "$out"
tarball=$out/mkbcrypt-$version.tar.gz
named=$(mktemp -d)
trap 'rm -rf "$named"' EXIT
echo "$version" >"$named/VERSION"
chmod 0644 "$named/VERSION"
git archive --format=tar --prefix="mkbcrypt-$version/" --add-file="$named/VERSION" HEAD | gzip -9n >"$tarball"
echo "$tarball"
