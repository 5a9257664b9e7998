# Runs lintian on the .deb that the package.deb test left in <packages> and fails on any error
# or warning, and on any hardening tag (those are only informational). Skips where lintian or the
# .deb is absent (package.deb skips where dpkg-deb is).
#   cmake -DLINTIAN=<lintian> -DPACKAGES=<packages> -DVERSION=<version> -P check_lintian.cmake
if(NOT LINTIAN)
  message("SKIPPED: lintian not found (Debian package lintian); the .deb is not checked")
  return()
endif()
file(GLOB debs ${PACKAGES}/gb2utf8_${VERSION}_*.deb)
list(LENGTH debs count)
if(count EQUAL 0)
  find_program(DPKG_DEB dpkg-deb)
  if(NOT DPKG_DEB)
    message("SKIPPED: dpkg-deb not found, so no .deb was built")
    return()
  endif()
  message(FATAL_ERROR "no gb2utf8_${VERSION}_*.deb in ${PACKAGES}")
elseif(NOT count EQUAL 1)
  message(FATAL_ERROR "more than one .deb in ${PACKAGES}: ${debs}")
endif()

execute_process(COMMAND ${LINTIAN} --fail-on error,warning --display-info --show-overrides
                        --tag-display-limit 0 ${debs}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
message("lintian ${debs} (exit status ${status}):\n${output}")
# As root lintian says that it would rather not run as root; that is all it may say there.
string(REPLACE "running with root privileges is not recommended!" "" errors "${errors}")
string(STRIP "${errors}" errors)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "" OR output MATCHES "(^|\n)[EWX]: "
   OR output MATCHES "(^|\n)I: [^\n]* hardening-")
  message(FATAL_ERROR "lintian has something to say about ${debs}:\n${output}${errors}")
endif()
