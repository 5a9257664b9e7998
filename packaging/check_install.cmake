# Installs a build tree into a scratch DESTDIR under the prefix /usr and checks that exactly the
# program, the table generator, the character table, the manual pages in English and Chinese, the
# README for users, the copyright file and the changelog arrive (and gb2utf8-tree with its manual
# pages in English and Chinese, where the build has it), each with the right bytes (the copyright file holding LICENSE's
# text), and that the installed programs convert the sample with the installed table.
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -DSOURCE_DIR=<source> -DMANUAL_PAGE=<gb2utf8.1>
#         -DMANUAL_PAGE_ZH=<gb2utf8.zh_CN.1> -DCHANGELOG=<changelog> -DGZIP=<gzip>
#         -DVERSION=<version> -DUSER_README=<README for users>
#         [-DTREE=1 -DTREE_MANUAL_PAGE=<gb2utf8-tree.1> -DTREE_MANUAL_PAGE_ZH=<gb2utf8-tree.zh_CN.1>]
#         -P check_install.cmake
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
  usr/lib/gb2utf8/make-allchar
  usr/share/doc/gb2utf8/README.md
  usr/share/doc/gb2utf8/changelog.gz
  usr/share/doc/gb2utf8/copyright
  usr/share/gb2utf8/AllChar.txt
  usr/share/man/man1/gb2utf8.1.gz
  usr/share/man/zh_CN/man1/gb2utf8.1.gz)
if(TREE)
  list(APPEND expected usr/bin/gb2utf8-tree usr/share/man/man1/gb2utf8-tree.1.gz
                       usr/share/man/zh_CN/man1/gb2utf8-tree.1.gz)
  list(SORT expected)
endif()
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
expect_same_bytes(${root}/usr/share/doc/gb2utf8/README.md ${USER_README})
include(${CMAKE_CURRENT_LIST_DIR}/user_readme.cmake)
expect_user_readme(${root}/usr/share/doc/gb2utf8/README.md)

expect_same_bytes(${root}/usr/share/doc/gb2utf8/copyright ${SOURCE_DIR}/debian/copyright)

# Compressed files: gzip -n, so no name or time stamp in the header (its bytes 4 to 7, the time,
# are zero), and the source's bytes inside.
function(expect_gzip_of installed_file source_file)
  file(READ ${installed_file} header LIMIT 8 HEX)
  if(NOT header MATCHES "^1f8b08..00000000$")
    message(FATAL_ERROR "${installed_file} is no gzip file without name and time (${header})")
  endif()
  get_filename_component(name ${source_file} NAME)
  execute_process(COMMAND ${GZIP} -dc ${installed_file}
    OUTPUT_FILE ${WORK_DIR}/${name}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${installed_file} does not unpack")
  endif()
  expect_same_bytes(${WORK_DIR}/${name} ${source_file})
endfunction()
expect_gzip_of(${root}/usr/share/man/man1/gb2utf8.1.gz ${MANUAL_PAGE})
expect_gzip_of(${root}/usr/share/man/zh_CN/man1/gb2utf8.1.gz ${MANUAL_PAGE_ZH})
# The program prints no version: the pages' footers carry it.
function(expect_version_in_footer page name)
  file(STRINGS ${page} title REGEX "^\\.TH ")
  if(NOT title MATCHES "^\\.TH ${name} 1 [0-9-]+ \"gb2utf8 ${VERSION}\" ")
    message(FATAL_ERROR "${page}: '${title}' does not name gb2utf8 ${VERSION} in the footer")
  endif()
endfunction()
expect_version_in_footer(${MANUAL_PAGE} GB2UTF8)
expect_version_in_footer(${MANUAL_PAGE_ZH} GB2UTF8)
if(TREE)
  expect_version_in_footer(${TREE_MANUAL_PAGE} GB2UTF8-TREE)
  expect_version_in_footer(${TREE_MANUAL_PAGE_ZH} GB2UTF8-TREE)
endif()
expect_gzip_of(${root}/usr/share/doc/gb2utf8/changelog.gz ${CHANGELOG})
# The changelog speaks of both programs.
file(STRINGS ${WORK_DIR}/changelog mention REGEX "gb2utf8-tree" LIMIT_COUNT 1)
if(NOT mention)
  message(FATAL_ERROR "the installed changelog does not mention gb2utf8-tree")
endif()
if(TREE)
  expect_gzip_of(${root}/usr/share/man/man1/gb2utf8-tree.1.gz ${TREE_MANUAL_PAGE})
  expect_gzip_of(${root}/usr/share/man/zh_CN/man1/gb2utf8-tree.1.gz ${TREE_MANUAL_PAGE_ZH})
endif()

# The copyright file: LICENSE's holder and, unindented, its text.
file(READ ${root}/usr/share/doc/gb2utf8/copyright copyright)
file(READ ${SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)\n\n(.*)$" found "${license}")
set(holder "${CMAKE_MATCH_1}")
set(license_text "${CMAKE_MATCH_2}")
if(NOT copyright MATCHES "\nFiles: \\*\nCopyright: ([^\n]+)\nLicense: Expat\n(.*)$")
  message(FATAL_ERROR "the copyright file has no paragraph Files: * with the Expat license:\n"
                      "${copyright}")
endif()
set(copyright_text "${CMAKE_MATCH_2}")
if(NOT CMAKE_MATCH_1 STREQUAL holder)
  message(FATAL_ERROR "the copyright file names '${CMAKE_MATCH_1}', LICENSE '${holder}'")
endif()
set(copyright_text "\n${copyright_text}")
while(copyright_text MATCHES "\n \\.\n")
  string(REPLACE "\n .\n" "\n\n" copyright_text "${copyright_text}")
endwhile()
string(REPLACE "\n " "\n" copyright_text "${copyright_text}")
string(SUBSTRING "${copyright_text}" 1 -1 copyright_text)
if(NOT copyright_text STREQUAL license_text)
  message(FATAL_ERROR "the copyright file's license text is not LICENSE's:\n${copyright_text}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/convert_sample.cmake)
convert_sample(${root}/usr/bin/gb2utf8 ${root}/usr/share/gb2utf8/AllChar.txt ${WORK_DIR}/convert
               ${SOURCE_DIR})
if(TREE)
  convert_sample_tree(${root}/usr/bin/gb2utf8-tree ${WORK_DIR}/convert-tree ${SOURCE_DIR})
endif()
