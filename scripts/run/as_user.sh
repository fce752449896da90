#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the ci preset's build and its whole CTest suite as an ordinary user, as
# a contributor without root would: root clones the committed tree into a
# folder of that user's, then drops to the user for the rest. The user is an
# account that exists already (default nobody), so the machine's /etc is not
# touched. Ends with one line, for example
#   as nobody: all: 16 passed, 0 failed, 1 skipped
# and before it each check skipped, with what it needs, both read from the
# run's JUnit files (scripts/run/results.py).
#
# Usage: scripts/run/as_user.sh [USER]   (as root, after scripts/test.sh has
# installed the packages)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/packages.sh
source scripts/lib/report.sh
user=${1:-nobody}
[[ $(id -u) -eq 0 ]] || { echo "as_user: run it as root, which drops to the user" >&2; exit 2; }
id "$user" >/dev/null

work=$(mktemp -d "${TMPDIR:-/var/tmp}/mkbcrypt-as-$user-XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
git clone --quiet --no-local . "$work/mkbcrypt"
mkdir "$work/home"
chown -R "$user:" "$work"
chmod 700 "$work/home"

status=0
mapfile -t certificates < <(host_certificate_settings)
# shellcheck disable=SC2016 # the script that bash -c runs expands these itself
setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
  env -i HOME="$work/home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
  "${certificates[@]}" \
  bash -c 'set -euo pipefail
    cd "$(dirname "$HOME")/mkbcrypt"
    cmake --preset ci >/dev/null
    cmake --build --preset ci -j "$(nproc)" >/dev/null
    ctest --preset ci -j "$(nproc)" --output-junit results/ctest.xml' </dev/null || status=$?

# Its results files are handed over (build/users/USER), as a Debian root's
# are, for a caller to count with its own (.ci/run).
handed=build/users/$user
hand_over_results "$work/mkbcrypt/build" "$handed"
/usr/bin/python3 scripts/run/results.py skips "$handed"
green=1
closing=$(/usr/bin/python3 scripts/run/results.py total "$handed") || green=""
if [[ $status -ne 0 || -z $green ]]; then
  echo "as $user: FAILED, status $status"
  exit 1
fi
echo "as $user: $closing"
