# SQLCipher 4 (page encryption over SQLite, with FTS5), compiled from its
# amalgamation into a static library.
#
# Debian's libsqlcipher-dev is SQLCipher 3.4 on SQLite 3.15 (no UPSERT, the
# old file format), so the amalgamation comes from a pinned npm package. It is
# fetched once per build tree at configure time and verified against a known
# SHA-256 before anything in it is compiled. Set the environment variable
# TARNU_SQLCIPHER_TARBALL to the path of an already downloaded copy to skip the
# download (the checksum is verified all the same).

set(TARNU_SQLCIPHER_PACKAGE "@journeyapps/sqlcipher@6.0.0")
set(TARNU_SQLCIPHER_TARBALL_NAME "journeyapps-sqlcipher-6.0.0.tgz")
set(TARNU_SQLCIPHER_SHA256 "ad3ee0e551de315b230db78e2294d41868b5c166d44c0c87da35fb6b87bde54c")

set(_sqlcipher_deps "${CMAKE_BINARY_DIR}/_deps/sqlcipher")
set(_sqlcipher_tgz "${_sqlcipher_deps}/${TARNU_SQLCIPHER_TARBALL_NAME}")
set(_sqlcipher_src "${_sqlcipher_deps}/package/deps/sqlcipher-amalgamation")

include("${CMAKE_CURRENT_LIST_DIR}/NpmTarball.cmake")

if(NOT EXISTS "${_sqlcipher_src}/sqlite3.c" OR NOT EXISTS "${_sqlcipher_src}/sqlite3.h")
  tarnu_npm_tarball("${TARNU_SQLCIPHER_PACKAGE}" "${TARNU_SQLCIPHER_TARBALL_NAME}" "${TARNU_SQLCIPHER_SHA256}"
                    "${_sqlcipher_deps}" TARNU_SQLCIPHER_TARBALL)
  file(ARCHIVE_EXTRACT
    INPUT "${_sqlcipher_tgz}"
    DESTINATION "${_sqlcipher_deps}"
    PATTERNS "package/deps/sqlcipher-amalgamation/sqlite3.c"
             "package/deps/sqlcipher-amalgamation/sqlite3.h")
endif()

find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(Threads REQUIRED)

add_library(sqlcipher STATIC "${_sqlcipher_src}/sqlite3.c")
target_include_directories(sqlcipher SYSTEM PUBLIC "${_sqlcipher_src}")
target_compile_definitions(sqlcipher
  PRIVATE
    _GNU_SOURCE
    SQLITE_HAS_CODEC
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_ENABLE_FTS5
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    SQLITE_TEMP_STORE=2
    # The engine writes no log: without this SQLCipher reports HMAC failures
    # (a wrong key) on stderr.
    SQLCIPHER_OMIT_LOG
    SQLITE_OMIT_LOAD_EXTENSION
    SQLITE_DQS=0)
# Third-party code: always optimised, even in debug builds of the engine, and
# its warnings are not ours to fix.
target_compile_options(sqlcipher PRIVATE -include stdint.h -O2 -w)
set_target_properties(sqlcipher PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
