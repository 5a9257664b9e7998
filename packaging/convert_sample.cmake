# convert_sample(<program> <table> <work dir> <source dir>): runs an installed or unpacked
# program the way a user does, in a directory holding a link to the table it came with, on
# examples/sample.txt, and fails unless the run is silent, exits with 0 and writes
# examples/sample.expected.txt byte for byte.
function(convert_sample program table work_dir source_dir)
  file(REMOVE_RECURSE ${work_dir})
  file(MAKE_DIRECTORY ${work_dir})
  file(CREATE_LINK ${table} ${work_dir}/AllChar.txt SYMBOLIC)
  file(COPY ${source_dir}/examples/sample.txt DESTINATION ${work_dir})
  execute_process(COMMAND ${program} sample.txt sample.out
    WORKING_DIRECTORY ${work_dir}
    INPUT_FILE /dev/null
    RESULT_VARIABLE status
    OUTPUT_VARIABLE console
    ERROR_VARIABLE console)
  if(NOT status EQUAL 0 OR NOT console STREQUAL "")
    message(FATAL_ERROR "${program} sample.txt sample.out in ${work_dir}: "
                        "exit status ${status}, console:\n${console}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${work_dir}/SAMPLE.OUT
                          ${source_dir}/examples/sample.expected.txt
    RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${work_dir}/SAMPLE.OUT differs from examples/sample.expected.txt")
  endif()
endfunction()

# convert_sample_tree(<program> <work dir> <source dir>): runs an installed or unpacked
# gb2utf8-tree on a folder holding examples/sample.txt, in a folder without AllChar.txt, so that
# it must find the table installed beside it; fails unless the run is silent, exits with 0 and
# writes examples/sample.expected.txt byte for byte under the sample's own name.
function(convert_sample_tree program work_dir source_dir)
  file(REMOVE_RECURSE ${work_dir})
  file(MAKE_DIRECTORY ${work_dir}/in)
  file(COPY ${source_dir}/examples/sample.txt DESTINATION ${work_dir}/in)
  execute_process(COMMAND ${program} in out
    WORKING_DIRECTORY ${work_dir}
    INPUT_FILE /dev/null
    RESULT_VARIABLE status
    OUTPUT_VARIABLE console
    ERROR_VARIABLE console)
  if(NOT status EQUAL 0 OR NOT console STREQUAL "")
    message(FATAL_ERROR "${program} in out in ${work_dir}: exit status ${status}, "
                        "console:\n${console}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${work_dir}/out/sample.txt
                          ${source_dir}/examples/sample.expected.txt
    RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${work_dir}/out/sample.txt differs from examples/sample.expected.txt")
  endif()
endfunction()
