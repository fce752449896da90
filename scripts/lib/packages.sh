# SPDX-License-Identifier: MIT
# require_packages PACKAGE...: installs the Debian packages that are missing,
# through apt-get when run as root; otherwise prints the line to run and fails.
require_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "mkbcrypt tests need: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  if [[ -z ${MKBCRYPT_APT_UPDATED:-} ]]; then
    apt-get update -qq
    export MKBCRYPT_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
