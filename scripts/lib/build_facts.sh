# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What configure chose for a build, as it wrote it: build-facts.txt in the
# build folder (cmake/build_facts.cmake), one key=value a line, the keys that
# doc/testing.md lists. tests/lib/build_facts.py reads the same file for
# Python. Configure's printed lines are for people: nothing reads them.

# build_fact BUILD-FOLDER KEY: the value of KEY, all that follows the first
# "=" (a list of flags holds spaces, and a flag "="); fails, saying why,
# where the file or the key is missing, so that a caller under set -e stops
# there rather than carry on with an empty value.
build_fact() {
  local file=$1/build-facts.txt line
  [[ -f $file ]] || { echo "build_fact: no $file (configure writes it)" >&2; return 1; }
  while IFS= read -r line; do
    [[ $line != "$2="* ]] || { printf '%s\n' "${line#*=}"; return 0; }
  done <"$file"
  echo "build_fact: $file has no $2= line" >&2
  return 1
}
