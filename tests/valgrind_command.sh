#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs mkbcrypt under valgrind memcheck on several passwords and on each
# refusal path. Any memory error or leak fails, as does a wrong exit status.
# Usage: valgrind_command.sh MKBCRYPT
set -uo pipefail
binary=$1
# shellcheck disable=SC2054 # the leak kinds are valgrind's list, one argument
memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full
          --errors-for-leak-kinds=definite,indirect,possible)
failures=0

expect() {  # expect STATUS STDOUT-TARGET ARGUMENT...
  local status=$1 target=$2
  shift 2
  local log
  log=$(mktemp)
  "${memcheck[@]}" "$binary" "$@" >"$target" 2>"$log"
  local actual=$?
  if [[ $actual -ne $status ]]; then
    echo "FAIL: status $actual, expected $status, for ${#@} argument(s) of lengths: $(for a in "$@"; do printf '%s ' "${#a}"; done)"
    cat "$log"
    failures=$((failures + 1))
  fi
  rm -f "$log"
}

expect 0 /dev/null pw
expect 0 /dev/null ''
expect 0 /dev/null $'\xff\xff\xa3'
expect 0 /dev/null "$(printf 'x%.0s' {1..72})" extra
expect 2 /dev/null "$(printf 'y%.0s' {1..73})"
expect 1 /dev/null
expect 2 /dev/full pw

echo "valgrind: $((7 - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
