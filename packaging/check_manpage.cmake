# Renders a manual page with every groff warning turned on and fails on any of them. The page is
# read as UTF-8 (groff -k, as man does); on a terminal device it is rendered at three widths,
# since a line that cannot be broken or adjusted shows only at some of them.
#   cmake -DGROFF=<groff> -DDEVICE=default|<device> -DPAGE=<page> -P check_manpage.cmake
if(NOT GROFF)
  message(FATAL_ERROR "groff not found (Debian package groff-base): "
                      "the manual page cannot be checked")
endif()

set(device_option)
set(widths default)
if(NOT DEVICE STREQUAL "default")
  set(device_option -T${DEVICE})
  set(widths 60n 78n 120n)
endif()
foreach(width IN LISTS widths)
  set(width_option)
  if(NOT width STREQUAL "default")
    set(width_option -rLL=${width})
  endif()
  # Rendered, not only read (-z): groff warns of a line it cannot break only as it writes it.
  execute_process(COMMAND ${GROFF} -k ${device_option} ${width_option} -mandoc -ww ${PAGE}
    RESULT_VARIABLE status
    OUTPUT_QUIET
    ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff -k ${device_option} ${width_option} -mandoc -ww ${PAGE} "
                        "(exit status ${status}):\n${warnings}")
  endif()
endforeach()
