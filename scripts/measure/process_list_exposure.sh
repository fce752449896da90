#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long a password given on the command line shows in the process list:
# RUNS runs each (default 300) of mkbcrypt, `mkpasswd -m bcrypt-a -R 10` and
# `htpasswd -nbB -C 10`, taking turns within one run, each watched by
# cmdline_poller (tests/helpers/), which reads the program's /proc/PID/cmdline
# as fast as it can. Run as root, the programs run as nobody and the poller as
# another user (uid 65533), as on a shared machine; run as anyone else, both
# run as the caller, and it says so. A benchmark, not a test: the figures
# depend on the machine and how busy it is; run it on an idle one. It writes
# what it printed as its record, records/process-list/DATE-HOST/ (and the
# link latest.txt), where the documents take their figures.
# Usage: scripts/measure/process_list_exposure.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/report.sh
require_packages cmake make g++ googletest libgtest-dev whois apache2-utils
runs=${1:-300}
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" --target mkbcrypt cmdline_poller >/dev/null
output=$(mktemp)
trap 'rm -f "$output"' EXIT
header=$(record_header "scripts/measure/process_list_exposure.sh $runs")
echo "$header"
users=()
if [[ $(id -u) -eq 0 ]]; then
  users=(--users "$(id -u nobody):65533")
  echo "the programs run as nobody, the poller as uid 65533" | tee "$output"
else
  echo "the programs and the poller run as $(id -un) (run as root for two users)" | tee "$output"
fi
password="exposure-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
bcrypt_a=bcrypt-a  # whois 5.6.6 and later name it bcrypt_a
[[ $(mkpasswd -m help) != *bcrypt_a* ]] || bcrypt_a=bcrypt_a
build/ci/tests/cmdline_poller "${users[@]}" "$runs" \
  -- mkbcrypt "$PWD/build/ci/mkbcrypt" {} \
  -- "mkpasswd -m $bcrypt_a -R 10" mkpasswd -m "$bcrypt_a" -R 10 {} \
  -- "htpasswd -nbB -C 10" htpasswd -nbB -C 10 alice {} <<<"$password" | tee -a "$output"
echo "record: $({ echo "$header"; cat "$output"; } | write_record process-list)"
