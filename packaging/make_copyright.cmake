# Writes the Debian copyright file, in the machine-readable format, from the project's LICENSE:
# its copyright line becomes the Copyright field, the text after it the license's text.
#   cmake -DLICENSE=<LICENSE> -DOUTPUT=<copyright> -P make_copyright.cmake
file(READ ${LICENSE} text)
if(NOT text MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "${LICENSE} does not start with 'MIT License', a blank line and "
                      "'Copyright (c) <year> <holder>'")
endif()
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n+$" "" body "${CMAKE_MATCH_2}")

# Every line of the text indented by one blank, an empty line written as " .".
string(REPLACE "\n" "\n " body " ${body}")
while(body MATCHES "\n \n")
  string(REPLACE "\n \n" "\n .\n" body "${body}")
endwhile()

file(WRITE ${OUTPUT}
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: gb2utf8\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: Expat\n"
  "${body}\n")
