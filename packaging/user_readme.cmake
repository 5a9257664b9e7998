# The README that the packages install is README.md without its sections for whoever builds from
# the source tree: a `##` or `###` section named below is left out with the sections under it.
# A name that is no heading of README.md stops the build, so the list cannot fall behind the
# README; so does a section kept that points to one left out ("see "Layout"").
#   cmake -DINPUT=<README.md> -DOUTPUT=<user README> -P user_readme.cmake
# The package checks include this file for expect_user_readme().
set(source_tree_sections
  "Getting started"
  "Install"
  "Building and testing for Windows"
  "Layout")
# Words of the source tree that the README for users may not hold (it speaks of installed paths),
# and the installed paths it must name.
set(source_tree_words "data/AllChar.txt" "build-release/" "build-windows/" "build-deb/" "`make "
                      "tools/" "tests/" "packaging/" "bench/" ".gitattributes")
set(installed_paths "/usr/share/gb2utf8/AllChar.txt" "/usr/lib/gb2utf8/make-allchar")
set(user_readme_note "This README is for using gb2utf8 once it is installed. How to build, test\n\
and package it is in the full README.md of the project's source.")

function(write_user_readme input output)
  file(READ ${input} text)
  if(NOT text MATCHES "^# [^\n]*\n")
    message(FATAL_ERROR "${input} does not begin with its title")
  endif()
  set(title "${CMAKE_MATCH_0}")
  string(LENGTH "${title}" title_length)
  string(SUBSTRING "${text}" ${title_length} -1 rest)
  set(kept "${title}\n${user_readme_note}\n")
  set(missing ${source_tree_sections})
  set(left_out_titles)
  set(dropping_level 0)  # while a section is left out, its heading's level; else 0
  # Each step takes the text up to the next heading, then the heading itself.
  while(NOT rest STREQUAL "")
    if(rest MATCHES "\n(##+) ([^\n]*)\n")
      set(heading "${CMAKE_MATCH_0}")
      string(LENGTH "${CMAKE_MATCH_1}" level)
      set(heading_title "${CMAKE_MATCH_2}")
      string(FIND "${rest}" "${heading}" at)
      string(SUBSTRING "${rest}" 0 ${at} body)
      string(LENGTH "${heading}" heading_length)
      math(EXPR after "${at} + ${heading_length}")
      string(SUBSTRING "${rest}" ${after} -1 rest)
    else()
      set(body "${rest}")
      set(level 0)
      set(rest "")
    endif()
    if(dropping_level EQUAL 0)
      string(APPEND kept "${body}")
    endif()
    if(level EQUAL 0)
      break()
    endif()
    if(dropping_level GREATER 0 AND level GREATER dropping_level)
      list(APPEND left_out_titles "${heading_title}")
      continue()
    endif()
    set(dropping_level 0)
    list(FIND source_tree_sections "${heading_title}" listed)
    if(listed GREATER -1)
      set(dropping_level ${level})
      list(REMOVE_ITEM missing "${heading_title}")
      list(APPEND left_out_titles "${heading_title}")
    else()
      string(APPEND kept "${heading}")
    endif()
  endwhile()
  if(missing)
    string(REPLACE ";" "\", \"" missing "${missing}")
    message(FATAL_ERROR "${input} has no section \"${missing}\" to leave out of the installed "
                        "README: mend the list in ${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  endif()
  foreach(left_out IN LISTS left_out_titles)
    string(FIND "${kept}" "\"${left_out}\"" reference)
    if(reference GREATER -1)
      message(FATAL_ERROR "the installed README would point to \"${left_out}\", a section of "
                          "${input} that it leaves out")
    endif()
  endforeach()
  foreach(word IN LISTS source_tree_words)
    string(FIND "${kept}" "${word}" at)
    if(at GREATER -1)
      string(SUBSTRING "${kept}" ${at} 60 context)
      message(FATAL_ERROR "the installed README would name \"${word}\" of the source tree "
                          "(\"${context}\"): move it to a section left out, or name the installed path")
    endif()
  endforeach()
  string(REGEX REPLACE "\n\n+$" "\n" kept "${kept}")
  file(WRITE ${output} "${kept}")
endfunction()

# A file installed for users (the README, examples/README.md) speaks of installed paths, not of
# the source tree's.
function(expect_no_source_tree_words file)
  file(READ ${file} text)
  foreach(word IN LISTS source_tree_words)
    string(FIND "${text}" "${word}" at)
    if(at GREATER -1)
      message(FATAL_ERROR "${file} names \"${word}\" of the source tree")
    endif()
  endforeach()
endfunction()

# The installed README is the user's: it says where the full one is, holds the sections for
# users and none of those for the source tree, and names the installed table and generator.
function(expect_user_readme file)
  file(READ ${file} text)
  string(FIND "${text}" "${user_readme_note}" note)
  if(NOT text MATCHES "\n## What it does\n" OR note EQUAL -1)
    message(FATAL_ERROR "${file} is not the README for users: it lacks \"What it does\" or the "
                        "note on the full README")
  endif()
  expect_no_source_tree_words(${file})
  foreach(path IN LISTS installed_paths)
    string(FIND "${text}" "${path}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${file} does not name the installed ${path}")
    endif()
  endforeach()
  foreach(section IN LISTS source_tree_sections)
    string(FIND "${text}" "\n## ${section}\n" at_level_2)
    string(FIND "${text}" "\n### ${section}\n" at_level_3)
    if(at_level_2 GREATER -1 OR at_level_3 GREATER -1)
      message(FATAL_ERROR "${file} holds the section \"${section}\", which is for the source tree")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED INPUT)
  write_user_readme(${INPUT} ${OUTPUT})
endif()
