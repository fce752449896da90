# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What configure chose for a build, as it wrote it: build-facts.txt in the
# build folder (cmake/build_facts.cmake), one key=value a line, the keys that
# doc/testing.md lists. Configure's printed lines are for people: nothing
# reads them.

# build_fact BUILD-FOLDER KEY: the value of KEY, as scripts/lib/build_facts.py,
# the file's one reader, gives it (all that follows the first "=": a list of
# flags holds spaces, and a flag "="); fails, saying why, where the file or
# the key is missing, so that a caller under set -e stops there rather than
# carry on with an empty value.
build_fact() {
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/build_facts.py" "$1" "$2"
}
