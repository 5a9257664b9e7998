# Installs a build tree into a scratch DESTDIR under the prefix /usr and checks that exactly the
# program, the character table, the manual page and the README arrive, each with the right bytes,
# and that the installed program converts the sample with the installed table.
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -DSOURCE_DIR=<source> -DMANUAL_PAGE=<gb2utf8.1>
#         -DGZIP=<gzip> -P check_install.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(root ${WORK_DIR}/root)

execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
                        ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(expected
  usr/bin/gb2utf8
  usr/share/doc/gb2utf8/README.md
  usr/share/gb2utf8/AllChar.txt
  usr/share/man/man1/gb2utf8.1.gz)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " installed_text "${installed}")
  string(REPLACE ";" "\n  " expected_text "${expected}")
  message(FATAL_ERROR "installed files:\n  ${installed_text}\nexpected:\n  ${expected_text}")
endif()

function(expect_same_bytes installed_file source_file)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${installed_file} ${source_file}
    RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${installed_file} differs from ${source_file}")
  endif()
endfunction()

expect_same_bytes(${root}/usr/share/gb2utf8/AllChar.txt ${SOURCE_DIR}/data/AllChar.txt)
expect_same_bytes(${root}/usr/share/doc/gb2utf8/README.md ${SOURCE_DIR}/README.md)

execute_process(COMMAND ${GZIP} -dc ${root}/usr/share/man/man1/gb2utf8.1.gz
  OUTPUT_FILE ${WORK_DIR}/gb2utf8.1
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed manual page is not a gzip file")
endif()
expect_same_bytes(${WORK_DIR}/gb2utf8.1 ${MANUAL_PAGE})

include(${CMAKE_CURRENT_LIST_DIR}/convert_sample.cmake)
convert_sample(${root}/usr/bin/gb2utf8 ${root}/usr/share/gb2utf8/AllChar.txt ${WORK_DIR}/convert
               ${SOURCE_DIR})
