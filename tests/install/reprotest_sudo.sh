#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# sudo as reprotest calls it, for the second build as another user
# (tests/install/test_release.py puts this first on reprotest's PATH, as
# "sudo"). Two things keep Debian's own sudo from doing as reprotest asks:
# reprotest passes -h localhost, which sudo 1.9.13 refuses with a command ("a
# remote host may only be specified when listing privileges"); and
# secure_path replaces the caller's PATH, which reprotest varies (exec_path)
# and which finds this wrapper again for the sudo nested in reprotest's
# commands. So -h localhost is dropped, PATH is handed on, and sudo never waits
# for a password. Anything else reprotest might pass fails loudly rather than
# being guessed at.
set -euo pipefail
options=()
while (($#)); do
  case $1 in
    -h)
      [[ ${2:-} == localhost ]] || { echo "reprotest_sudo: -h ${2:-} is not localhost" >&2; exit 2; }
      shift 2
      ;;
    -E) options+=("$1"); shift ;;
    -u | -g) options+=("$1" "$2"); shift 2 ;;
    -*) echo "reprotest_sudo: $1 is not an option reprotest passes" >&2; exit 2 ;;
    *) break ;;
  esac
done
exec /usr/bin/sudo -n "${options[@]}" env PATH="$PATH" "$@"
