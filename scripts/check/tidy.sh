#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy over the program (src/) and the test helpers (tests/helpers/),
# with the checks that .clang-tidy names one by one, every finding an error.
# Compiles nothing: a clang configure of its own (build/tidy) gives the
# compile commands. A file found clean is remembered by the key of all its
# verdict depends on (scripts/check/tidy_keys.py: clang-tidy, .clang-tidy,
# the compile command, the file preprocessed, its headers in it), in the
# user's cache of verdicts (scripts/lib/verdicts.py), and checked again only
# when that key changes; a finding is never remembered. Exits 77, which CTest counts as a skip, where
# clang-tidy or clang++ is not installed. Usage: scripts/check/tidy.sh [FILE...]
set -euo pipefail
cd "$(dirname "$0")/../.."
for tool in clang-tidy clang++; do
  command -v "$tool" >/dev/null || { echo "check_tidy: needs $tool (Debian's clang-tidy, clang)"; exit 77; }
done
mkdir -p build
log=$(mktemp)
removed=("$log")
trap 'rm -rf "${removed[@]}"' EXIT
files=("$@")
if ((${#files[@]})); then
  # Files named alone (the control): C++20, no compile commands.
  for file in "${files[@]}"; do
    clang-tidy --quiet "$file" -- -std=c++20 2>&1 || true
  done | grep -v '^[0-9]* warnings* generated\.$' > "$log" || true
else
  cmake --preset tidy >build/tidy.configure.log 2>&1 || { cat build/tidy.configure.log; exit 1; }
  files=(src/*.cpp src/*/*.cpp tests/helpers/*.cpp)
  clean=$(/usr/bin/python3 scripts/lib/verdicts.py folder tidy)
  if [[ -z $clean ]]; then  # the cache is off: a folder for this run alone
    clean=$(mktemp -d)
    removed+=("$clean")
  fi
  keys=$(/usr/bin/python3 scripts/check/tidy_keys.py build/tidy "${files[@]}")
  to_check=()
  while read -r key file; do
    [[ -f $clean/$key ]] || to_check+=("$key" "$file")
  done <<<"$keys"
  if ((${#to_check[@]})); then
    verdicts=$(mktemp -d)
    removed+=("$verdicts")
    # Each file's output and status apart, so that a clean one is known by
    # its own: clean is status 0 and no finding; a run that failed without
    # one (a crash, a missing compile command) is a finding of its own.
    # shellcheck disable=SC2016 # the command's own arguments
    printf '%s\0' "${to_check[@]}" | xargs -0 -n 2 -P "$(nproc)" sh -c \
      'status=0; clang-tidy -p build/tidy --quiet "$2" >"$0/$1" 2>&1 || status=$?; echo "$status" >"$0/$1.status"' \
      "$verdicts"
    for ((index = 0; index < ${#to_check[@]}; index += 2)); do
      key=${to_check[index]} file=${to_check[index + 1]}
      status=$(cat "$verdicts/$key.status" 2>/dev/null || echo none)
      grep -v '^[0-9]* warnings* generated\.$' "$verdicts/$key" >>"$log" || true
      if grep -q ': \(warning\|error\): ' "$verdicts/$key"; then
        continue
      elif [[ $status != 0 ]]; then
        echo "$file: error: clang-tidy ended with status $status and no finding" >>"$log"
      else
        : >"$clean/$key"
      fi
    done
  fi
fi
if grep -q ': \(warning\|error\): ' "$log"; then
  cat "$log"
  exit 1
fi
remembered=""
if [[ -n ${keys:-} ]] && ((${#to_check[@]} / 2 < ${#files[@]})); then
  remembered=", $((${#files[@]} - ${#to_check[@]} / 2)) of them unchanged since they were found clean"
fi
echo "check_tidy: ${#files[@]} files, no finding$remembered ($(clang-tidy --version | sed -n 's/.*LLVM version //p'))"
