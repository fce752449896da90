#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the source tarball mkbcrypt-VERSION.tar.gz: exactly the tracked tree
# of the commit checked out (HEAD), under one folder mkbcrypt-VERSION/. git
# archive dates every file with the commit's time, so one commit always gives
# the same tarball. VERSION is the version this commit cut, or a snapshot's
# name for any other commit (scripts/lib/version.sh), which it states in a
# file VERSION of its own, where a build from it, with no git, reads it.
# Neither git's settings nor gzip's (GZIP) change a byte: git archive runs
# through commit_git (scripts/lib/version.sh), which none of the machine's,
# the builder's or the clone's settings of line endings, modes or attributes
# reach; the clone's info/attributes, which no setting outranks, is refused
# unless it gives no file an attribute.
# Usage: scripts/release/source_tarball.sh [OUTPUT_FOLDER]   (default: build/dist)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/version.sh
out=${1:-build/dist}
version=$(release_version --snapshot)
attributes=$(git rev-parse --git-path info/attributes)
if grep -q '^[[:space:]]*[^#[:space:]]' "$attributes" 2>/dev/null; then
  echo "source_tarball: $attributes gives files attributes, which would change the tarball's files; empty it" >&2
  exit 2
fi
mkdir -p "$out"
tarball=$out/mkbcrypt-$version.tar.gz
named=$(mktemp -d)
trap 'rm -rf "$named"' EXIT
echo "$version" >"$named/VERSION"
chmod 0644 "$named/VERSION"
commit_git archive --format=tar --prefix="mkbcrypt-$version/" --add-file="$named/VERSION" HEAD |
  env -u GZIP gzip -9n >"$tarball"
echo "$tarball"
