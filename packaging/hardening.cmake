# Hardening of everything the project builds, as Debian builds its packages: a stack protector,
# position-independent executables, relocations bound at start-up and then read-only, and, where
# the code is optimised, the C library's checked variants of its functions (_FORTIFY_SOURCE, which
# needs optimisation). Sanitizer builds (make sanitize, make fuzz) get no _FORTIFY_SOURCE: the
# checked variants would keep the sanitizers from seeing those calls.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
