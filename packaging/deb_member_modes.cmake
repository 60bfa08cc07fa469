# CPack runs this after it has written the .deb and before it copies it out.
# A .deb is an ar archive whose header of each member (debian-binary,
# control.tar.gz, data.tar.gz) records the mode that the member's file had
# when CPack wrote it, under the builder's umask: 100600 under umask 077,
# 100644 under 022. Every member is a plain file that everyone may read, so
# each header gets mode 100644 here, and the umask changes no byte of the
# package.
set(ar_mode "100644  ")  # the header's field: 8 characters, padded with spaces
set(mode_file "${CPACK_TOPLEVEL_DIRECTORY}/ar_member_mode")
file(WRITE "${mode_file}" "${ar_mode}")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(READ "${deb}" magic LIMIT 8 HEX)
  if(NOT magic STREQUAL "213c617263683e0a")  # !<arch>\n
    message(FATAL_ERROR "${deb} is not an ar archive")
  endif()
  file(SIZE "${deb}" size)
  set(pos 8)
  while(pos LESS size)
    # name 16, date 12, owner 6, group 6, mode 8, size 10, then "`\n"
    file(READ "${deb}" header OFFSET ${pos} LIMIT 60)
    string(LENGTH "${header}" length)
    string(SUBSTRING "${header}" 40 8 mode)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT length EQUAL 60 OR NOT header MATCHES "`\n$" OR NOT mode MATCHES "^100[0-7][0-7][0-7]  $"
       OR NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: unexpected ar member header at byte ${pos}: ${header}")
    endif()
    if(NOT mode STREQUAL ar_mode)
      math(EXPR mode_at "${pos} + 40")
      execute_process(COMMAND dd "of=${deb}" bs=1 seek=${mode_at} conv=notrunc status=none
                      INPUT_FILE "${mode_file}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    math(EXPR pos "${pos} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
file(REMOVE "${mode_file}")
