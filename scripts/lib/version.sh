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
#
# Sourced by the scripts that need commit_git too (scripts/release/source_tarball.sh);
# everything else runs scripts/release/name.sh, which answers with these
# functions.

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

# commit_git ARGUMENT...: git as a fresh installation runs it, for whatever
# it writes that a release's names or files hold: none of the machine's or
# the builder's settings or attributes, and of this clone's settings, none
# of those that change what git shows of a commit (core.autocrlf, core.eol:
# line endings; tar.umask: modes; log.showSignature: gpg's lines among the
# commits; replacement objects: another history). The clone is found as any
# git command finds it, under the builder's own trust (safe.directory), and
# then named to git. The clone's info/attributes is the one source of
# attributes left, which scripts/release/source_tarball.sh refuses.
commit_git() {
  local git_dir
  git_dir=$(git rev-parse --absolute-git-dir) || return 1
  env -u GIT_CONFIG_PARAMETERS -u GIT_CONFIG_COUNT GIT_DIR="$git_dir" GIT_CONFIG_NOSYSTEM=1 \
    GIT_CONFIG_GLOBAL=/dev/null GIT_ATTR_NOSYSTEM=1 \
    git --no-replace-objects -c core.attributesFile=/dev/null -c core.autocrlf=false -c core.eol=lf \
    -c tar.umask=0002 -c log.showSignature=false "$@"
}

# commit_time: the time of the commit checked out, in seconds since 1970,
# which dates every file of its release.
commit_time() {
  commit_git log -1 --format=%ct
}

# cut_commit VERSION: the commit that dated VERSION in CHANGELOG.md: the
# oldest that changed how often its heading appears. A shallow clone shows
# its oldest commits without their parents, as if each added all it holds,
# so there it fails with the remedy unless the heading was added, and every
# commit since came, inside the history that the clone holds.
cut_commit() {
  local changed commit shallow
  changed=$(commit_git log --no-textconv --format=%H --reverse -S"## $1 - " -- CHANGELOG.md) || return 1
  commit=${changed%%$'\n'*}
  if [[ $(commit_git rev-parse --is-shallow-repository) == true ]]; then
    shallow=$(commit_git rev-parse --git-path shallow)
    if [[ -z $commit ]] ||
      grep -qFx -f "$shallow" <<<"$changed"$'\n'"$(commit_git rev-list "$commit..HEAD")"; then
      echo "this clone's history is shallow and may not reach the commit that cut $1; git fetch --unshallow" >&2
      return 1
    fi
  fi
  echo "$commit"
}

# release_version [--snapshot]: the version to name this commit's release by.
# Without --snapshot, fails with the reason unless this commit cut a version.
release_version() {
  local version date latest commit since
  version=$(project_version)
  [[ -n $version ]] || { echo "no version in CMakeLists.txt" >&2; return 1; }
  date=$(dated_versions | awk -v v="$version" '$1 == v { print $2 }')
  latest=$(dated_versions | head -n 1 | cut -d' ' -f1)
  local why=""
  if [[ -z $date ]]; then
    why="CHANGELOG.md dates no version $version"
  elif [[ $latest != "$version" ]]; then
    why="version $version is not the newest that CHANGELOG.md dates ($latest)"
  elif [[ -n $(unreleased_items) ]]; then
    why="CHANGELOG.md lists changes under Unreleased, which no version holds yet"
  else
    commit=$(cut_commit "$version") || return 1
    [[ $commit == "$(commit_git rev-parse HEAD)" ]] ||
      why="$version was cut by commit ${commit:0:12}, and this is another"
  fi
  if [[ -z $why ]]; then
    echo "$version"
  elif [[ ${1:-} == --snapshot ]]; then
    [[ -n $latest ]] || { echo "CHANGELOG.md dates no version" >&2; return 1; }
    commit=$(cut_commit "$latest") || return 1
    since=$(commit_git rev-list --count "${commit:+$commit..}HEAD")
    echo "$latest.git$since.$(commit_git rev-parse --short=12 HEAD)"
  else
    echo "$why" >&2
    return 3
  fi
}
