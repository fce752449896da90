#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the release of the commit checked out in the current folder is named
# and dated, by the rules of scripts/lib/version.sh, for whatever does not
# source it: CMake, the release and its checks, the tests. It reads the
# clone it runs in, not the one it comes from, so that one tree's rules can
# be tried on another clone.
#
#   release_name.sh name [--snapshot]   the version that names this commit's
#                                       release; without --snapshot, status 3
#                                       and the reason where this commit cut
#                                       none, with it a snapshot's name there
#   release_name.sh commit-time         the commit's time, in seconds since
#                                       1970, which dates its release
#   release_name.sh cut-commit VERSION  the commit that cut VERSION
#
# Status 1, with the reason, where git cannot tell (a shallow clone whose
# history may not reach the cut); 2 for a usage error.
# No set -e nor pipefail: the functions mind their own failures, and answer
# as they do when sourced by a script that sets neither.
#
# scripts/test.sh works the name out once for its run (name --snapshot) and
# hands it down, with the commit it names, as MKBCRYPT_COMMIT_NAME and
# MKBCRYPT_COMMIT_NAMED: for that commit, name --snapshot answers with it.
# shellcheck source=scripts/lib/version.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/version.sh"

usage() {
  echo "usage: scripts/release/name.sh name [--snapshot] | commit-time | cut-commit VERSION" >&2
  exit 2
}
case ${1:-}:$# in
  name:1) release_version ;;
  name:2)
    [[ $2 == --snapshot ]] || usage
    if [[ -n ${MKBCRYPT_COMMIT_NAME:-} && ${MKBCRYPT_COMMIT_NAMED:-} == "$(git rev-parse HEAD 2>/dev/null)" ]]; then
      echo "$MKBCRYPT_COMMIT_NAME"
    else
      release_version --snapshot
    fi
    ;;
  commit-time:1) commit_time ;;
  cut-commit:2) cut_commit "$2" ;;
  *) usage ;;
esac
