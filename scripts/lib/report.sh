# SPDX-License-Identifier: MIT
# What the test scripts read back from a run to report it.

# ctest_passed CTEST-LOG: the number of tests of a wholly green CTest run;
# nothing for any other run.
ctest_passed() {
  sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$1" 2>/dev/null
}

# skip_reasons SKIP-LOG: each check skipped for what the account or machine
# lacks (see tests/lib/environment.py), once.
skip_reasons() {
  sort -u "$1" 2>/dev/null
}

# print_skips SKIP-LOG HEADING: the heading and the skips, indented, if any.
print_skips() {
  local reasons
  reasons=$(skip_reasons "$1")
  [[ -z $reasons ]] || { echo "== $2"; sed 's/^/  /' <<<"$reasons"; }
}
