# Builds the .tar.gz of a build tree with cpack, checks that it holds the installed files under
# gb2utf8-<version>-Linux/ (the README the one for users), unpacks it and converts the sample
# with the unpacked program and table. With GB2UTF8_STATIC_CXX_RUNTIME (STATIC) its program has
# the C++ run-time libraries linked in, so it needs no libstdc++ of the system it is unpacked on.
#   cmake -DCPACK=<cpack> -DCPACK_CONFIG=<build>/CPackConfig.cmake -DWORK_DIR=<scratch>
#         -DSOURCE_DIR=<source> -DVERSION=<version> -DOBJDUMP=<objdump> -DSTATIC=ON|OFF [-DTREE=1]
#         -P check_tarball.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(packages ${WORK_DIR}/packages)
execute_process(COMMAND ${CPACK} --config ${CPACK_CONFIG} -B ${packages}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${output}")
endif()
file(GLOB found LIST_DIRECTORIES false RELATIVE ${packages} ${packages}/*)
if(NOT found STREQUAL "gb2utf8-${VERSION}-Linux.tar.gz")
  message(FATAL_ERROR "cpack wrote ${found} into ${packages}, not gb2utf8-${VERSION}-Linux.tar.gz")
endif()
set(tarball ${packages}/gb2utf8-${VERSION}-Linux.tar.gz)

set(root ${WORK_DIR}/root)
file(MAKE_DIRECTORY ${root})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${tarball}
  WORKING_DIRECTORY ${root}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${tarball}")
endif()
set(top ${root}/gb2utf8-${VERSION}-Linux)
foreach(member IN ITEMS bin/gb2utf8 lib/gb2utf8/make-allchar share/gb2utf8/AllChar.txt
                        share/man/man1/gb2utf8.1.gz share/man/zh_CN/man1/gb2utf8.1.gz
                        share/doc/gb2utf8/README.md share/doc/gb2utf8/copyright)
  if(NOT EXISTS ${top}/${member})
    message(FATAL_ERROR "${tarball} holds no gb2utf8-${VERSION}-Linux/${member}")
  endif()
endforeach()
if(TREE)
  foreach(member IN ITEMS bin/gb2utf8-tree share/man/man1/gb2utf8-tree.1.gz
                          share/man/zh_CN/man1/gb2utf8-tree.1.gz)
    if(NOT EXISTS ${top}/${member})
      message(FATAL_ERROR "${tarball} holds no gb2utf8-${VERSION}-Linux/${member}")
    endif()
  endforeach()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/user_readme.cmake)
expect_user_readme(${top}/share/doc/gb2utf8/README.md)

execute_process(COMMAND ${OBJDUMP} -p ${top}/bin/gb2utf8 OUTPUT_VARIABLE headers)
if(STATIC AND headers MATCHES "NEEDED +libstdc\\+\\+")
  message(FATAL_ERROR "the .tar.gz's gb2utf8 needs the system's libstdc++:\n${headers}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/convert_sample.cmake)
convert_sample(${top}/bin/gb2utf8 ${top}/share/gb2utf8/AllChar.txt ${WORK_DIR}/convert
               ${SOURCE_DIR})
if(TREE)
  convert_sample_tree(${top}/bin/gb2utf8-tree ${WORK_DIR}/convert-tree ${SOURCE_DIR})
endif()
