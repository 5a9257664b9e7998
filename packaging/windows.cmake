# The Windows package: `make package-windows` (the target package-zip) writes
# build-windows/gb2utf8-<version>-win64.zip, holding under gb2utf8-<version>-win64/ the programs
# (gb2utf8.exe and, where it is built, gb2utf8-tree.exe), stripped, the character table, and for Windows users README.txt (packaging/README-windows.txt)
# and LICENSE.txt, both in CR LF lines.
set(windows_package_name gb2utf8-${PROJECT_VERSION}-win64)
set(windows_package ${CMAKE_BINARY_DIR}/${windows_package_name}.zip)
set(windows_stage_top ${CMAKE_BINARY_DIR}/package-stage)
set(windows_stage ${windows_stage_top}/${windows_package_name})
set(windows_readme ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt)
set(crlf_text ${PROJECT_SOURCE_DIR}/packaging/crlf_text.cmake)
set(windows_programs gb2utf8)
if(TARGET gb2utf8-tree)
  list(APPEND windows_programs gb2utf8-tree)
endif()
set(windows_program_files)
set(windows_strip_commands)
foreach(program IN LISTS windows_programs)
  list(APPEND windows_program_files $<TARGET_FILE:${program}>)
  list(APPEND windows_strip_commands COMMAND ${CMAKE_STRIP}
       ${windows_stage}/$<TARGET_FILE_NAME:${program}>)
endforeach()
add_custom_command(OUTPUT ${windows_package}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${windows_stage_top}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${windows_stage}
  COMMAND ${CMAKE_COMMAND} -E copy ${windows_program_files} ${PROJECT_SOURCE_DIR}/data/AllChar.txt
          ${windows_stage}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${windows_readme} -DOUTPUT=${windows_stage}/README.txt
          -DVERSION=${PROJECT_VERSION} -P ${crlf_text}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/LICENSE
          -DOUTPUT=${windows_stage}/LICENSE.txt -DVERSION=${PROJECT_VERSION} -P ${crlf_text}
  ${windows_strip_commands}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${windows_package}
  COMMAND ${CMAKE_COMMAND} -E chdir ${windows_stage_top}
          ${CMAKE_COMMAND} -E tar cf ${windows_package} --format=zip ${windows_package_name}
  DEPENDS ${windows_programs} ${PROJECT_SOURCE_DIR}/data/AllChar.txt ${windows_readme} ${crlf_text}
          ${PROJECT_SOURCE_DIR}/LICENSE
  COMMENT "Writing ${windows_package}"
  VERBATIM)
add_custom_target(package-zip DEPENDS ${windows_package})
