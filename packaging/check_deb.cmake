# Builds the packages of a build tree with cpack, checks the .deb's control fields (its
# dependencies computed from the binary) and the .tar.gz's contents, unpacks the .deb with
# dpkg-deb -x and converts the sample with the unpacked program and table.
#   cmake -DCPACK=<cpack> -DCPACK_CONFIG=<build>/CPackConfig.cmake -DWORK_DIR=<scratch>
#         -DSOURCE_DIR=<source> -DVERSION=<version> -P check_deb.cmake
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message("SKIPPED: dpkg-deb not found; the .deb cannot be built or unpacked here")
  return()
endif()
foreach(tool IN ITEMS dpkg-shlibdeps file)
  find_program(tool_path_${tool} ${tool})
  if(NOT tool_path_${tool})
    message(FATAL_ERROR "${tool} not found: the .deb's dependencies cannot be computed "
                        "(install the Debian packages dpkg-dev and file)")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(packages ${WORK_DIR}/packages)
execute_process(COMMAND ${CPACK} --config ${CPACK_CONFIG} -B ${packages}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()

function(only_file pattern result)
  file(GLOB found ${packages}/${pattern})
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    file(GLOB everything RELATIVE ${packages} ${packages}/*)
    message(FATAL_ERROR "expected one ${pattern} in ${packages}, found: ${everything}")
  endif()
  set(${result} ${found} PARENT_SCOPE)
endfunction()
only_file(gb2utf8_${VERSION}_*.deb deb)
only_file(gb2utf8-${VERSION}-*.tar.gz tarball)

function(control_field field result)
  execute_process(COMMAND ${DPKG_DEB} --field ${deb} ${field}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE value
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --field ${deb} ${field} failed")
  endif()
  set(${result} "${value}" PARENT_SCOPE)
endfunction()
control_field(Package package)
control_field(Version version)
control_field(Depends depends)
control_field(Maintainer maintainer)
if(NOT package STREQUAL "gb2utf8" OR NOT version STREQUAL VERSION)
  message(FATAL_ERROR "control fields Package '${package}', Version '${version}'; "
                      "expected gb2utf8 and ${VERSION}")
endif()
# Computed by dpkg-shlibdeps: a versioned dependency on the C library, and none on the C++ and
# GCC run-time libraries, which are linked into the program.
if(NOT depends MATCHES "(^|, )libc6 \\(>= [^)]+\\)" OR depends MATCHES "libstdc\\+\\+|libgcc")
  message(FATAL_ERROR "Depends '${depends}' does not name libc6 (>= ...) alone")
endif()
if(maintainer STREQUAL "")
  message(FATAL_ERROR "the .deb has no Maintainer")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${tarball}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listing)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list ${tarball}")
endif()
foreach(member IN ITEMS bin/gb2utf8 share/gb2utf8/AllChar.txt share/man/man1/gb2utf8.1.gz
                        share/doc/gb2utf8/README.md)
  string(REPLACE "+" "\\+" member_pattern "${member}")
  if(NOT listing MATCHES "(^|\n)[^\n]*/${member_pattern}(\n|$)")
    message(FATAL_ERROR "${tarball} holds no ${member}:\n${listing}")
  endif()
endforeach()

set(root ${WORK_DIR}/root)
execute_process(COMMAND ${DPKG_DEB} -x ${deb} ${root} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x ${deb} failed")
endif()
foreach(member IN ITEMS usr/share/man/man1/gb2utf8.1.gz usr/share/doc/gb2utf8/README.md)
  if(NOT EXISTS ${root}/${member})
    message(FATAL_ERROR "the .deb holds no /${member}")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/convert_sample.cmake)
convert_sample(${root}/usr/bin/gb2utf8 ${root}/usr/share/gb2utf8/AllChar.txt ${WORK_DIR}/convert
               ${SOURCE_DIR})
