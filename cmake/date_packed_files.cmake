# SPDX-License-Identifier: MIT
# Run by cpack once it has installed what it packs into its staging folder:
# dates every file there SOURCE_DATE_EPOCH. Installing keeps each file's own
# time, and rpmbuild only clamps the times later than SOURCE_DATE_EPOCH, so a
# file older than the last commit (a source file checked out before it, a
# program built before it) would otherwise keep its time in the RPM.
execute_process(COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
                COMMAND_ERROR_IS_FATAL ANY)
