# Fetching a pinned npm package tarball at configure time, verified by its
# SHA-256 before anything in it is used.
#
# tarnu_npm_tarball(<package@version> <tarball name> <sha256> <directory> <env var>)
# leaves <directory>/<tarball name> in place: copied from the path in the
# environment variable <env var> when it is set and exists (a tarball
# downloaded earlier, so that a build needs no network), fetched with
# `npm pack` otherwise. A tarball whose checksum differs is deleted and the
# configuration fails.

function(tarnu_npm_tarball package tarball_name sha256 directory env_var)
  set(_tgz "${directory}/${tarball_name}")
  file(MAKE_DIRECTORY "${directory}")
  if(NOT EXISTS "${_tgz}" AND DEFINED ENV{${env_var}} AND EXISTS "$ENV{${env_var}}")
    file(COPY_FILE "$ENV{${env_var}}" "${_tgz}")
  endif()
  if(NOT EXISTS "${_tgz}")
    find_program(TARNU_NPM npm REQUIRED)
    message(STATUS "Fetching ${package} with npm pack")
    execute_process(
      COMMAND "${TARNU_NPM}" pack "${package}" --silent --pack-destination "${directory}"
      WORKING_DIRECTORY "${directory}"
      RESULT_VARIABLE _npm_rc
      OUTPUT_QUIET)
    if(NOT _npm_rc EQUAL 0 OR NOT EXISTS "${_tgz}")
      message(FATAL_ERROR "npm pack ${package} failed (${_npm_rc})")
    endif()
  endif()
  file(SHA256 "${_tgz}" _sum)
  if(NOT _sum STREQUAL sha256)
    file(REMOVE "${_tgz}")
    message(FATAL_ERROR "${_tgz} has SHA-256 ${_sum}, expected ${sha256}: refusing to use an unverified ${package}")
  endif()
endfunction()
