# Renders the manual page with every groff warning turned on and fails on any of them.
#   cmake -DGROFF=<groff> -DDEVICE=default|<device> -DPAGE=<gb2utf8.1> -P check_manpage.cmake
if(NOT GROFF)
  message(FATAL_ERROR "groff not found (Debian package groff-base): the manual page cannot be checked")
endif()

set(device_option)
if(NOT DEVICE STREQUAL "default")
  set(device_option -T${DEVICE})
endif()
execute_process(COMMAND ${GROFF} ${device_option} -man -ww -z ${PAGE}
  RESULT_VARIABLE status
  ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff ${device_option} -man -ww -z ${PAGE} (exit status ${status}):\n${warnings}")
endif()
