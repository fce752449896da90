# SPDX-License-Identifier: MIT
# Run by cpack once it has installed what it packs into its staging folder:
# gives every folder there mode 0755 and every file 0644, or 0755 if anyone
# may run it, whatever the builder's umask made of them (under 077 an
# installed package's folders would be root's alone), and dates every file
# SOURCE_DATE_EPOCH. Installing keeps each file's own
# time, and rpmbuild only clamps the times later than SOURCE_DATE_EPOCH, so a
# file older than the last commit (a source file checked out before it, a
# program built before it) would otherwise keep its time in the RPM.
# (One call each: the commands of one execute_process run side by side, as a pipeline.)
foreach(modes "-type;d;-exec;chmod;0755" "-type;f;-perm;-u+x;-exec;chmod;0755" "-type;f;!;-perm;-u+x;-exec;chmod;0644")
  execute_process(COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${modes} {} + COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
                COMMAND_ERROR_IS_FATAL ANY)
