# Builds the Debian package as a packager does, in copies of the source tree (as a fresh clone
# holds it) beside one upstream tarball made of that tree without debian/: once as `make deb`
# does, with its source package and its tests run at build time (`dpkg-buildpackage -us -uc`),
# once without the tests (`-us -uc -b`, DEB_BUILD_OPTIONS=nocheck), in two directories of
# different depths and time zones. Checks that the two gb2utf8_<version>-<revision>_<arch>.deb
# are the same bytes, that lintian with its pedantic tags has
# nothing to say about the first build's .changes (the source package and the .deb), and that
# the .deb holds the program (with the C++ run-time libraries shared, as Debian links them), the
# table generator, the table, the manual pages in English and Chinese (the Chinese ones the
# project's bytes) and the README and examples/README.md for users, which name the installed
# paths and not the source tree's; unpacked, the program
# converts the sample and the generator writes data/AllChar.txt again. Skips where debhelper is
# not installed.
#   cmake -DSOURCE_DIR=<source> -DWORK_DIR=<scratch> -DVERSION=<version> -DLINTIAN=<lintian>
#         -DOBJDUMP=<objdump> -DJOBS=<n> -P check_debian.cmake
find_program(DPKG_BUILDPACKAGE dpkg-buildpackage)
find_program(DH dh)
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_BUILDPACKAGE OR NOT DH OR NOT DPKG_DEB)
  message("SKIPPED: dpkg-buildpackage or dh not found (Debian packages dpkg-dev and debhelper); "
          "the Debian package is not built")
  return()
endif()
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian not found (Debian package lintian)")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
# The source tree without the build trees, the git link and what a package build leaves.
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" source_pattern "${SOURCE_DIR}")
string(CONCAT left_out "^${source_pattern}/(build[^/]*|\\.git|fuzz-corpus-work|obj-[^/]*|"
                      "debian/(tmp|gb2utf8|\\.debhelper|debhelper-build-stamp|files|"
                      "[^/]*\\.substvars|[^/]*\\.log))$")

# One copy first, so that both builds start from the same files even while the tree is edited.
set(source ${WORK_DIR}/source)
file(COPY ${SOURCE_DIR}/ DESTINATION ${source} REGEX "${left_out}" EXCLUDE
                                               REGEX "/__pycache__$" EXCLUDE)
# The upstream tarball, as `make deb` makes it with git archive: the tree without debian/, in one
# folder gb2utf8-<version>.
set(upstream ${WORK_DIR}/upstream/gb2utf8-${VERSION})
file(COPY ${source}/ DESTINATION ${upstream} PATTERN debian EXCLUDE)
set(orig_tarball ${WORK_DIR}/gb2utf8_${VERSION}.orig.tar.gz)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${orig_tarball} --format=gnutar
                        gb2utf8-${VERSION}
  WORKING_DIRECTORY ${WORK_DIR}/upstream
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the upstream tarball ${orig_tarball} could not be made")
endif()

function(build_package tree log time_zone build_options)
  file(COPY ${source}/ DESTINATION ${tree})
  get_filename_component(parent ${tree} DIRECTORY)
  file(COPY ${orig_tarball} DESTINATION ${parent})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS
                          --unset=MAKELEVEL "DEB_BUILD_OPTIONS=parallel=${JOBS} ${build_options}"
                          TZ=${time_zone} ${DPKG_BUILDPACKAGE} -us -uc ${ARGN}
    WORKING_DIRECTORY ${tree}
    RESULT_VARIABLE status
    OUTPUT_FILE ${log}
    ERROR_FILE ${log})
  if(NOT status EQUAL 0)
    file(READ ${log} output)
    message(FATAL_ERROR "dpkg-buildpackage -us -uc ${ARGN} in ${tree} failed:\n${output}")
  endif()
endfunction()
build_package(${WORK_DIR}/a/gb2utf8 ${WORK_DIR}/a.log UTC "")
build_package(${WORK_DIR}/second/build/gb2utf8 ${WORK_DIR}/second.log Asia/Shanghai nocheck -b)
# The first build ran the tests.
file(READ ${WORK_DIR}/a.log first_log)
if(NOT first_log MATCHES "100% tests passed")
  message(FATAL_ERROR "the package build ran no tests (${WORK_DIR}/a.log)")
endif()

function(only_file pattern result)
  file(GLOB found ${pattern})
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one ${pattern}, found: ${found}")
  endif()
  set(${result} ${found} PARENT_SCOPE)
endfunction()
only_file(${WORK_DIR}/a/gb2utf8_${VERSION}-*_*.deb deb)
only_file(${WORK_DIR}/second/build/gb2utf8_${VERSION}-*_*.deb deb_again)
only_file(${WORK_DIR}/a/gb2utf8_${VERSION}-*_*.changes changes)
file(SHA256 ${deb} sum)
file(SHA256 ${deb_again} sum_again)
if(NOT sum STREQUAL sum_again)
  message(FATAL_ERROR "the two builds differ: ${deb} (${sum}) and ${deb_again} (${sum_again})")
endif()

# No error, warning or pedantic tag, and no hardening tag at any level (those are only
# informational). Overrides, each with its reason, are shown. The tags are read from the
# output: lintian's exit status counts a tag shown overridden as one that fails, so it only
# says here that lintian ran.
execute_process(COMMAND ${LINTIAN} --pedantic --fail-on none --display-info
                        --show-overrides --tag-display-limit 0 ${changes}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
message("lintian --pedantic ${changes} (exit status ${status}):\n${output}")
# As root lintian says that it would rather not run as root; that is all it may say there.
string(REPLACE "running with root privileges is not recommended!" "" errors "${errors}")
string(STRIP "${errors}" errors)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "" OR output MATCHES "(^|\n)[EWPX]: "
   OR output MATCHES "(^|\n)I: [^\n]* hardening-")
  message(FATAL_ERROR "lintian has something to say about ${changes}:\n${output}${errors}")
endif()

set(root ${WORK_DIR}/root)
execute_process(COMMAND ${DPKG_DEB} -x ${deb} ${root} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x ${deb} failed")
endif()
foreach(member IN ITEMS usr/bin/gb2utf8 usr/lib/gb2utf8/make-allchar usr/share/gb2utf8/AllChar.txt
                        usr/share/man/man1/gb2utf8.1.gz usr/share/man/zh_CN/man1/gb2utf8.1.gz
                        usr/share/doc/gb2utf8/README.md.gz usr/share/doc/gb2utf8/copyright
                        usr/share/doc/gb2utf8/changelog.Debian.gz
                        usr/bin/gb2utf8-tree usr/share/man/man1/gb2utf8-tree.1.gz
                        usr/share/man/zh_CN/man1/gb2utf8-tree.1.gz)
  if(NOT EXISTS ${root}/${member})
    message(FATAL_ERROR "${deb} holds no /${member}")
  endif()
endforeach()

# The README is the project's one for users, compressed by dh_compress.
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -dc ${root}/usr/share/doc/gb2utf8/README.md.gz
  OUTPUT_FILE ${WORK_DIR}/README.md
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${deb}'s README.md.gz does not unpack")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/user_readme.cmake)
expect_user_readme(${WORK_DIR}/README.md)
expect_no_source_tree_words(${root}/usr/share/doc/gb2utf8/examples/README.md)

# The Chinese manual pages are the project's, as dh_installman installed them.
foreach(page IN ITEMS gb2utf8 gb2utf8-tree)
  execute_process(COMMAND ${GZIP} -dc ${root}/usr/share/man/zh_CN/man1/${page}.1.gz
    OUTPUT_FILE ${WORK_DIR}/${page}.zh_CN.1
    RESULT_VARIABLE status)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/${page}.zh_CN.1
                          ${SOURCE_DIR}/packaging/${page}.zh_CN.1
    RESULT_VARIABLE differ)
  if(NOT status EQUAL 0 OR NOT differ EQUAL 0)
    message(FATAL_ERROR "${deb}'s Chinese ${page}(1) is not packaging/${page}.zh_CN.1")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${root}/usr/bin/gb2utf8 OUTPUT_VARIABLE headers)
if(NOT headers MATCHES "NEEDED +libstdc\\+\\+\\.so\\.6")
  message(FATAL_ERROR "the Debian package's gb2utf8 does not use the shared libstdc++:\n${headers}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/convert_sample.cmake)
convert_sample(${root}/usr/bin/gb2utf8 ${root}/usr/share/gb2utf8/AllChar.txt ${WORK_DIR}/convert
               ${SOURCE_DIR})
convert_sample_tree(${root}/usr/bin/gb2utf8-tree ${WORK_DIR}/convert-tree ${SOURCE_DIR})
execute_process(COMMAND ${root}/usr/lib/gb2utf8/make-allchar -o ${WORK_DIR}/AllChar.txt
  RESULT_VARIABLE status)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/AllChar.txt
                        ${SOURCE_DIR}/data/AllChar.txt
  RESULT_VARIABLE differ)
if(NOT status EQUAL 0 OR NOT differ EQUAL 0)
  message(FATAL_ERROR "the packaged make-allchar (exit status ${status}) did not write "
                      "data/AllChar.txt again")
endif()
