# Builds the packages of a build tree with cpack, checks the .deb's control fields (its
# dependencies computed from the binary) and the .tar.gz's contents, unpacks the .deb with
# dpkg-deb -x and converts the sample with the unpacked program and table.
# Its Depends must name exactly the packages of the shared libraries the binary needs, each
# with a lowest version, and its changelog must begin with this version. The .deb stays in
# <scratch>/packages for the lintian test.
#   cmake -DCPACK=<cpack> -DCPACK_CONFIG=<build>/CPackConfig.cmake -DWORK_DIR=<scratch>
#         -DSOURCE_DIR=<source> -DVERSION=<version> -DOBJDUMP=<objdump> -DGZIP=<gzip>
#         [-DTREE=1] -P check_deb.cmake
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
if(maintainer STREQUAL "")
  message(FATAL_ERROR "the .deb has no Maintainer")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${tarball}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listing)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list ${tarball}")
endif()
set(tarball_members bin/gb2utf8 share/gb2utf8/AllChar.txt share/man/man1/gb2utf8.1.gz
                    share/doc/gb2utf8/README.md)
if(TREE)
  list(APPEND tarball_members bin/gb2utf8-tree share/man/man1/gb2utf8-tree.1.gz)
endif()
foreach(member IN LISTS tarball_members)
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
set(deb_members usr/share/man/man1/gb2utf8.1.gz usr/share/doc/gb2utf8/README.md
                usr/share/doc/gb2utf8/copyright usr/share/doc/gb2utf8/changelog.gz)
if(TREE)
  list(APPEND deb_members usr/bin/gb2utf8-tree usr/share/man/man1/gb2utf8-tree.1.gz)
endif()
foreach(member IN LISTS deb_members)
  if(NOT EXISTS ${root}/${member})
    message(FATAL_ERROR "the .deb holds no /${member}")
  endif()
endforeach()

# Depends, computed by dpkg-shlibdeps, against the libraries the binaries need (its NEEDED
# entries): whether libstdc++ and libgcc are linked statically or not, it names exactly theirs,
# and libc6 with the lowest version the binary's symbols need.
set(binaries usr/bin/gb2utf8)
if(TREE)
  list(APPEND binaries usr/bin/gb2utf8-tree)
endif()
set(needed_lines)
foreach(binary IN LISTS binaries)
  execute_process(COMMAND ${OBJDUMP} -p ${root}/${binary}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE headers)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${root}/${binary} failed")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" binary_needed "${headers}")
  list(APPEND needed_lines ${binary_needed})
endforeach()
set(expected_depends)
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE "^NEEDED +" "" library "${line}")
  string(STRIP "${library}" library)
  # The C library's parts and the dynamic loader (which a static libgcc makes a NEEDED entry)
  # are libc6; any other libNAME.so.N is Debian's package libNAMEN (libstdc++6, libgcc-s1, and
  # in a sanitizer build libasan8 and libubsan1), with "_" as "-" and a "-" before a version
  # that follows a digit.
  if(library MATCHES "^(libc|libm|libpthread|libdl|librt)\\.so\\.[0-9]+$"
     OR library MATCHES "^ld-linux[^/]*\\.so\\.[0-9]+$")
    set(package libc6)
  elseif(library MATCHES "^(lib[A-Za-z0-9_+-]+)\\.so\\.([0-9]+)$")
    set(soversion "${CMAKE_MATCH_2}")
    string(REPLACE "_" "-" package "${CMAKE_MATCH_1}")
    string(TOLOWER "${package}" package)
    if(package MATCHES "[0-9]$")
      string(APPEND package "-")
    endif()
    string(APPEND package "${soversion}")
  else()
    message(FATAL_ERROR "the binary needs ${library}, which is no libNAME.so.N")
  endif()
  list(APPEND expected_depends ${package})
endforeach()
list(REMOVE_DUPLICATES expected_depends)
list(SORT expected_depends)
string(REPLACE ", " ";" depends_list "${depends}")
set(depends_names)
foreach(entry IN LISTS depends_list)
  if(NOT entry MATCHES "^([a-z0-9][a-z0-9+.-]*)( \\(>= [^)]+\\))?$")
    message(FATAL_ERROR "Depends entry '${entry}' of '${depends}' is not <package> or "
                        "<package> (>= <version>)")
  endif()
  list(APPEND depends_names ${CMAKE_MATCH_1})
endforeach()
if(NOT depends MATCHES "(^|, )libc6 \\(>= [^)]+\\)")
  message(FATAL_ERROR "Depends '${depends}' does not name libc6 (>= ...)")
endif()
list(SORT depends_names)
if(NOT depends_names STREQUAL expected_depends)
  message(FATAL_ERROR "Depends '${depends}' names ${depends_names}; the binary's libraries "
                      "(${needed_lines}) want ${expected_depends}")
endif()

# The changelog's first entry is this version's.
execute_process(COMMAND ${GZIP} -dc ${root}/usr/share/doc/gb2utf8/changelog.gz
  RESULT_VARIABLE status
  OUTPUT_VARIABLE changelog)
if(NOT status EQUAL 0 OR NOT changelog MATCHES "^gb2utf8 \\(([^)]+)\\) ")
  message(FATAL_ERROR "the .deb's changelog.gz is no gzip file or does not begin with "
                      "'gb2utf8 (<version>) '")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "the changelog's first entry is version ${CMAKE_MATCH_1}, the package's "
                      "${VERSION}: add an entry to packaging/changelog")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/convert_sample.cmake)
convert_sample(${root}/usr/bin/gb2utf8 ${root}/usr/share/gb2utf8/AllChar.txt ${WORK_DIR}/convert
               ${SOURCE_DIR})
if(TREE)
  convert_sample_tree(${root}/usr/bin/gb2utf8-tree ${WORK_DIR}/convert-tree ${SOURCE_DIR})
endif()
