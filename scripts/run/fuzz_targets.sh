#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets and runs each for a bounded time from its
# checked-in seed corpus. New inputs go to a scratch folder, not the tree;
# each target's result to build/fuzz/results/ (scripts/run/results.py).
# Usage: scripts/run/fuzz_targets.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in bcrypt_vs_libxcrypt radix64_round_trip; do
  mkdir -p "$scratch/$target"
  echo "== fuzz $target for ${seconds}s"
  log="$scratch/$target.log"
  status=0
  (cd "$scratch" && /usr/bin/python3 "$OLDPWD/scripts/run/results.py" run "$OLDPWD/build/fuzz/results/fuzz_$target.xml" \
      "fuzz_$target" -- "$OLDPWD/build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=120 \
      -print_final_stats=1 "$scratch/$target" "$OLDPWD/fuzz/corpus/$target") >"$log" 2>&1 || status=$?
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  if [[ $status -ne 0 ]]; then
    echo "fuzz $target failed (status $status):"
    tail -n 40 "$log"
    exit 1
  fi
done
