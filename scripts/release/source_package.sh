#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the Debian source package of a source tarball into FOLDER:
#
#   mkbcrypt_VERSION.orig.tar.gz      the source tarball, byte for byte, and
#   mkbcrypt_VERSION.orig.tar.gz.asc  its detached signature, where TARBALL.asc is beside it
#   mkbcrypt_VERSION-1.debian.tar.xz  packaging/debian of that tarball, filled in (below)
#   mkbcrypt_VERSION-1.dsc            unsigned; the release signs it
#
# Filled in from the tarball and the settings: debian/copyright is the
# tarball's doc/copyright, with its Source and a stanza for debian/ itself;
# debian/changelog has one entry, for VERSION-1, dated SOURCE_DATE_EPOCH;
# control, watch and upstream/metadata get MKBCRYPT_MAINTAINER,
# MKBCRYPT_SOURCE_URL (where the source is, its repository),
# MKBCRYPT_BUG_URL (its bug tracker; by default the source's issues/) and
# MKBCRYPT_RELEASE_URL (the folder where every release's files are
# published side by side), placeholders by default; with PUBLIC_KEY (armored)
# debian/upstream/signing-key.asc is that key, against which uscan and
# dpkg-source check the tarball's signature. dpkg-source dates and orders
# the files of the debian tarball by SOURCE_DATE_EPOCH alone, so one tarball
# and one key give the same bytes wherever they are packed.
# Usage: scripts/release/source_package.sh TARBALL FOLDER [PUBLIC_KEY]
set -euo pipefail
# dpkg-source packs the modes it finds: those of the files as the tarball
# gives them, whatever the caller's umask (the release checks build under 077).
umask 022
usage="usage: scripts/release/source_package.sh TARBALL FOLDER [PUBLIC_KEY]"
(($# == 2 || $# == 3)) || { echo "$usage" >&2; exit 2; }
tarball=$1 out=$2 key=${3:-}
maintainer=${MKBCRYPT_MAINTAINER:-mkbcrypt maintainers <maintainers@mkbcrypt.invalid>}
source_url=${MKBCRYPT_SOURCE_URL:-https://mkbcrypt.invalid/}
release_url=${MKBCRYPT_RELEASE_URL:-https://mkbcrypt.invalid/releases/}
bug_url=${MKBCRYPT_BUG_URL:-${source_url%/}/issues}
: "${SOURCE_DATE_EPOCH:?the packages are dated SOURCE_DATE_EPOCH}"
[[ $tarball =~ mkbcrypt-([^/]+)\.tar\.gz$ ]] || { echo "source_package: $tarball is no mkbcrypt-VERSION.tar.gz" >&2; exit 2; }
version=${BASH_REMATCH[1]}
# The key is published in the source package: a public key alone, never one
# that holds a secret part.
if [[ -n $key ]]; then
  listed=$(gpg --batch --show-keys --with-colons "$key" 2>/dev/null) ||
    { echo "source_package: $key is no OpenPGP key" >&2; exit 2; }
  if grep -q '^\(sec\|ssb\):' <<<"$listed"; then
    echo "source_package: $key holds a secret key; give the public key alone (gpg --export --armor)" >&2
    exit 2
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mkbcrypt-source-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$tarball" "$work/mkbcrypt_$version.orig.tar.gz"
[[ ! -f $tarball.asc ]] || cp "$tarball.asc" "$work/mkbcrypt_$version.orig.tar.gz.asc"
tar -xzf "$tarball" -C "$work"
tree=$work/mkbcrypt-$version
[[ -d $tree/packaging/debian ]] || { echo "source_package: $tarball holds no packaging/debian" >&2; exit 2; }
# What is copied and filled in is files of the tarball's own: a symbolic link
# there would have the writes below land outside $work, or a file of the
# machine's go into the package.
for taken in packaging packaging/debian packaging/description.txt doc doc/copyright; do
  [[ ! -L $tree/$taken ]] || { echo "source_package: $tarball's $taken is a symbolic link" >&2; exit 2; }
done
if [[ -n $(find "$tree/packaging/debian" -type l) ]]; then
  echo "source_package: $tarball's packaging/debian holds a symbolic link" >&2
  exit 2
fi
[[ ! -e $tree/debian ]] || { echo "source_package: $tarball holds a debian/ of its own" >&2; exit 2; }
cp -r "$tree/packaging/debian" "$tree/debian"
# The packaging is the project's own, under its licence: a stanza of its own
# after that of the whole tree (awk's paragraph mode: a record a stanza),
# its years running to the changelog's, as lintian asks.
holders=$(sed -n 's/^Copyright: //p' "$tree/doc/copyright" | head -n 1)
first_year=${holders%% *} holders=${holders#* } packaged_year=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)
years=$first_year
((packaged_year <= ${first_year##*-})) || years="${first_year%%-*}-$packaged_year"
awk -v source="$source_url" -v packaging="$years $holders" 'BEGIN { RS = "" }
  { printf "%s%s\n", (NR > 1 ? "\n" : ""), $0 }
  NR == 1 { print "Source: " source }
  $1 == "Files:" && $2 == "*" { printf "\nFiles: debian/*\nCopyright: %s\nLicense: MIT\n", packaging }' \
  "$tree/doc/copyright" >"$tree/debian/copyright"
# Installed with the mode of every other file: the releaser's key file may be theirs alone.
[[ -z $key ]] || install -m 0644 "$key" "$tree/debian/upstream/signing-key.asc"

# fill FILE: the placeholders replaced. The description is the packages'
# (packaging/description.txt), its lines indented and its blank lines dotted
# as control files have them. The watch file looks for releases; a
# snapshot's, for snapshots too (its own name is one); and it checks each
# tarball's signature where the source package names the key.
fill() {
  local summary description pattern='\d+\.\d+\.\d+' signature=""
  summary=$(head -n 1 "$tree/packaging/description.txt")
  description=$(tail -n +2 "$tree/packaging/description.txt" | sed -e 's/^$/./' -e 's/^/ /')
  [[ $version != *.git* ]] || pattern+='(?:\.git\d+\.[0-9a-f]{12})?'
  [[ -z $key ]] || signature='opts="pgpsigurlmangle=s/$/.asc/" \
  '
  MAINTAINER=$maintainer HOMEPAGE=$source_url RELEASE_URL=$release_url SUMMARY=$summary DESCRIPTION=$description \
    VERSION_PATTERN=$pattern SIGNATURE_OPTIONS=$signature BUG_URL=$bug_url \
    perl -0pi -e 's/\@(MAINTAINER|HOMEPAGE|RELEASE_URL|SUMMARY|DESCRIPTION|VERSION_PATTERN|SIGNATURE_OPTIONS|BUG_URL)\@/$ENV{$1}/g' "$1"
}
for file in control watch upstream/metadata; do
  fill "$tree/debian/$file"
done
if grep -rn '@[A-Z_]*@' "$tree/debian" >&2; then
  echo "source_package: a placeholder above is not filled in" >&2
  exit 2
fi

entry() {  # the changelog's one entry
  local previous=${version%%.git*}
  printf 'mkbcrypt (%s-1) unstable; urgency=medium\n\n' "$version"
  if [[ $version == "$previous" ]]; then
    printf '  * Upstream release %s.\n' "$version"
  else
    printf '  * Upstream snapshot after %s.\n' "$previous"
  fi
  printf '\n -- %s  %s\n' "$maintainer" "$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
}
entry >"$tree/debian/changelog"

# dpkg-source reads no settings but these: the builder's own ones
# (~/.config/dpkg/, DEB_BUILD_OPTIONS, a umask) change nothing.
(cd "$work" && env -u DEB_BUILD_OPTIONS XDG_CONFIG_HOME="$work/config" \
  dpkg-source --build "mkbcrypt-$version" >"$work/dpkg-source.log" 2>&1) || { cat "$work/dpkg-source.log" >&2; exit 1; }
# A warning stops it too: with the key, dpkg-source checks the tarball's
# signature against it, and a signature that the key does not verify is only
# a warning to dpkg-source.
if grep -q '^dpkg-source: warning:' "$work/dpkg-source.log"; then
  cat "$work/dpkg-source.log" >&2
  exit 1
fi
mkdir -p "$out"
cp "$work/mkbcrypt_$version"{.orig.tar.gz,-1.debian.tar.xz,-1.dsc} "$out/"
[[ ! -f $work/mkbcrypt_$version.orig.tar.gz.asc ]] || cp "$work/mkbcrypt_$version.orig.tar.gz.asc" "$out/"
echo "$out/mkbcrypt_$version-1.dsc"
