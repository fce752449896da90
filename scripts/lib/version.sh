# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Which version a release or source tarball of the commit checked out is,
# so that one name never stands for two contents.
#
# A version is cut by one commit: the one that dates it in CHANGELOG.md
# ("## 1.1.0 - 2026-12-17"), with CMakeLists.txt naming it and nothing left
# under "## Unreleased". Only that commit is released under that name; the
# maintainer tags it vVERSION. Any other commit is a snapshot, named after
# the last cut version, the number of commits since its cut and the commit:
# 1.1.0.git3.0123456789ab, which sorts after 1.1.0 and before 1.1.1 for dpkg
# and rpm alike, and is a valid file name and image tag.

# project_version: the version that CMakeLists.txt names.
project_version() {
  sed -n 's/^project(mkbcrypt VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt
}

# dated_versions: each version that CHANGELOG.md dates, newest first, as "VERSION DATE".
dated_versions() {
  sed -n 's/^## \([0-9][0-9.]*\) - \([0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}\)$/\1 \2/p' CHANGELOG.md
}

# unreleased_items: the items under "## Unreleased", one a line.
unreleased_items() {
  awk '/^## / { inside = ($0 == "## Unreleased") ; next } inside && /^- / { print }' CHANGELOG.md
}

# cut_commit VERSION: the commit that dated VERSION in CHANGELOG.md.
cut_commit() {
  git log --format=%H --reverse -S"## $1 - " -- CHANGELOG.md | head -n 1
}

# release_version [--snapshot]: the version to name this commit's release by.
# Without --snapshot, fails with the reason unless this commit cut a version.
release_version() {
  local version date latest commit
  version=$(project_version)
  [[ -n $version ]] || { echo "no version in CMakeLists.txt" >&2; return 1; }
  date=$(dated_versions | awk -v v="$version" '$1 == v { print $2 }')
  latest=$(dated_versions | head -n 1 | cut -d' ' -f1)
  commit=$(cut_commit "$version")
  local why=""
  if [[ -z $date ]]; then
    why="CHANGELOG.md dates no version $version"
  elif [[ $latest != "$version" ]]; then
    why="version $version is not the newest that CHANGELOG.md dates ($latest)"
  elif [[ -n $(unreleased_items) ]]; then
    why="CHANGELOG.md lists changes under Unreleased, which no version holds yet"
  elif [[ $commit != "$(git rev-parse HEAD)" ]]; then
    why="$version was cut by commit ${commit:0:12}, and this is another"
  fi
  if [[ -z $why ]]; then
    echo "$version"
  elif [[ ${1:-} == --snapshot ]]; then
    [[ -n $latest ]] || { echo "CHANGELOG.md dates no version" >&2; return 1; }
    commit=$(cut_commit "$latest")
    echo "$latest.git$(git rev-list --count "${commit:+$commit..}HEAD").$(git rev-parse --short=12 HEAD)"
  else
    echo "$why" >&2
    return 3
  fi
}
