#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process comparison: `mkbcrypt pw` against the system crypt library's
# own command, `mkpasswd -m bcrypt-a -R 10 pw` (Debian's whois), timed
# side by side by hyperfine, and the peak resident memory of both.
# Usage: scripts/compare_process.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-60}
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
ours=build/release/mkbcrypt
peer=(mkpasswd -m bcrypt-a -R 10)
report=$(mktemp)
trap 'rm -f "$report"' EXIT
hyperfine -N --style none --warmup 5 --runs "$runs" --export-json "$report" \
  "$ours pw" "${peer[*]} pw" >/dev/null
peak_kib() {  # median over 9 runs of the peak resident set size
  for _ in 1 2 3 4 5 6 7 8 9; do /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; done | sort -n | sed -n 5p
}
python3 - "$report" "$(peak_kib "$ours" pw)" "$(peak_kib "${peer[@]}" pw)" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
ours, peer = (r["median"] * 1000 for r in results)
print(f"median of {len(results[0]['times'])} runs: mkbcrypt {ours:.2f} ms, mkpasswd {peer:.2f} ms, mkbcrypt/mkpasswd {ours / peer:.3f}")
print(f"peak resident memory: mkbcrypt {sys.argv[2]} KiB, mkpasswd {sys.argv[3]} KiB")
PY
