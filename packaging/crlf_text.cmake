# Writes a text file for Windows users: INPUT's lines ended in CR LF, and @PROJECT_VERSION@ in it
# replaced by VERSION.
#   cmake -DINPUT=<text> -DOUTPUT=<file> -DVERSION=<version> -P crlf_text.cmake
file(READ ${INPUT} text)
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" text "${text}")
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
