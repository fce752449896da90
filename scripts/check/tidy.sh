#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy over the program (src/) and the test helpers (tests/helpers/),
# with the checks that .clang-tidy names one by one, every finding an error.
# Compiles nothing: a clang configure of its own (build/tidy) gives the
# compile commands. Exits 77, which CTest counts as a skip, where clang-tidy
# or clang++ is not installed. Usage: scripts/check/tidy.sh [FILE...]
set -euo pipefail
cd "$(dirname "$0")/../.."
for tool in clang-tidy clang++; do
  command -v "$tool" >/dev/null || { echo "check_tidy: needs $tool (Debian's clang-tidy, clang)"; exit 77; }
done
mkdir -p build
log=$(mktemp)
trap 'rm -f "$log"' EXIT
files=("$@")
if ((${#files[@]})); then
  # Files named alone (the control): C++20, no compile commands.
  for file in "${files[@]}"; do
    clang-tidy --quiet "$file" -- -std=c++20 2>&1 || true
  done | grep -v '^[0-9]* warnings* generated\.$' > "$log" || true
else
  cmake --preset tidy >build/tidy.configure.log 2>&1 || { cat build/tidy.configure.log; exit 1; }
  files=(src/*.cpp src/*/*.cpp tests/helpers/*.cpp)
  printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" clang-tidy -p build/tidy --quiet 2>&1 |
    grep -v '^[0-9]* warnings* generated\.$' > "$log" || true
fi
if grep -q ': \(warning\|error\): ' "$log"; then
  cat "$log"
  exit 1
fi
echo "check_tidy: ${#files[@]} files, no finding ($(clang-tidy --version | sed -n 's/.*LLVM version //p'))"
