# SPDX-License-Identifier: MIT
# Run by cpack once it has made its packages: gives each .deb the Built-Using
# field that the build found (the source packages whose code the static
# program holds, scripts/release/linked_in.py), which cpack has no setting for. The
# package is unpacked, the field added, and packed again by dpkg-deb, every
# file dated SOURCE_DATE_EPOCH as cpack dated it.
if(NOT MKBCRYPT_BUILT_USING_FILE OR NOT EXISTS "${MKBCRYPT_BUILT_USING_FILE}")
  return()
endif()
file(READ "${MKBCRYPT_BUILT_USING_FILE}" built_using)
string(STRIP "${built_using}" built_using)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/built-using")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\n(Description:)" "\nBuilt-Using: ${built_using}\n\\1" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND find "${tree}" -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} + COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z9 --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
