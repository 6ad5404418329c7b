# Cytoscape.js, the graph drawing library that the memory's graph page
# (tarnu_tools.graph) inlines, so that the page opens without a network.
#
# It comes from a pinned npm package, fetched once per build tree at configure
# time and verified against a known SHA-256 before anything in it is used, as
# SQLCipher is. Set the environment variable TARNU_CYTOSCAPE_TARBALL to the
# path of an already downloaded copy to skip the download (the checksum is
# verified all the same).
#
# Defines TARNU_CYTOSCAPE_JS and TARNU_CYTOSCAPE_LICENSE: the library's
# minified browser build and its licence text, extracted from the package.

set(TARNU_CYTOSCAPE_PACKAGE "cytoscape@3.35.1")
set(TARNU_CYTOSCAPE_TARBALL_NAME "cytoscape-3.35.1.tgz")
set(TARNU_CYTOSCAPE_SHA256 "50e442572bcfb79abd1e373f204b9dc2a9ff8955ec0ed97ce829f2ec61c78248")

set(_cytoscape_deps "${CMAKE_BINARY_DIR}/_deps/cytoscape")
set(_cytoscape_tgz "${_cytoscape_deps}/${TARNU_CYTOSCAPE_TARBALL_NAME}")
set(TARNU_CYTOSCAPE_JS "${_cytoscape_deps}/package/dist/cytoscape.min.js")
set(TARNU_CYTOSCAPE_LICENSE "${_cytoscape_deps}/package/LICENSE")

include("${CMAKE_CURRENT_LIST_DIR}/NpmTarball.cmake")

if(NOT EXISTS "${TARNU_CYTOSCAPE_JS}" OR NOT EXISTS "${TARNU_CYTOSCAPE_LICENSE}")
  tarnu_npm_tarball("${TARNU_CYTOSCAPE_PACKAGE}" "${TARNU_CYTOSCAPE_TARBALL_NAME}" "${TARNU_CYTOSCAPE_SHA256}"
                    "${_cytoscape_deps}" TARNU_CYTOSCAPE_TARBALL)
  file(ARCHIVE_EXTRACT
    INPUT "${_cytoscape_tgz}"
    DESTINATION "${_cytoscape_deps}"
    PATTERNS "package/dist/cytoscape.min.js" "package/LICENSE")
endif()
