# Runs `program ARGN` in `work_dir` with no input, and fails unless the run is silent and exits
# with 0.
function(run_silently work_dir program)
  execute_process(COMMAND ${program} ${ARGN}
    WORKING_DIRECTORY ${work_dir}
    INPUT_FILE /dev/null
    RESULT_VARIABLE status
    OUTPUT_VARIABLE console
    ERROR_VARIABLE console)
  if(NOT status EQUAL 0 OR NOT console STREQUAL "")
    list(JOIN ARGN " " arguments)
    message(FATAL_ERROR "${program} ${arguments} in ${work_dir}: "
                        "exit status ${status}, console:\n${console}")
  endif()
endfunction()

function(expect_sample_output output source_dir)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${output}
                          ${source_dir}/examples/sample.expected.txt
    RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${output} differs from examples/sample.expected.txt")
  endif()
endfunction()

# convert_sample(<program> <table> <work dir> <source dir>): runs an installed or unpacked
# program the way a user does, in a directory holding a link to the table it came with, on
# examples/sample.txt, and fails unless the run is silent, exits with 0 and writes
# examples/sample.expected.txt byte for byte.
function(convert_sample program table work_dir source_dir)
  file(REMOVE_RECURSE ${work_dir})
  file(MAKE_DIRECTORY ${work_dir})
  file(CREATE_LINK ${table} ${work_dir}/AllChar.txt SYMBOLIC)
  file(COPY ${source_dir}/examples/sample.txt DESTINATION ${work_dir})
  run_silently(${work_dir} ${program} sample.txt sample.out)
  expect_sample_output(${work_dir}/SAMPLE.OUT ${source_dir})
endfunction()

# convert_sample_tree(<program> <work dir> <source dir>): runs an installed or unpacked
# gb2utf8-tree on a folder holding examples/sample.txt, in a folder without AllChar.txt, so that
# it must find the table installed beside it; fails unless the run is silent (-q: the sample's
# bad pair would bring the summary line), exits with 0 and writes examples/sample.expected.txt
# byte for byte under the sample's own name.
function(convert_sample_tree program work_dir source_dir)
  file(REMOVE_RECURSE ${work_dir})
  file(MAKE_DIRECTORY ${work_dir}/in)
  file(COPY ${source_dir}/examples/sample.txt DESTINATION ${work_dir}/in)
  run_silently(${work_dir} ${program} -q in out)
  expect_sample_output(${work_dir}/out/sample.txt ${source_dir})
endfunction()
