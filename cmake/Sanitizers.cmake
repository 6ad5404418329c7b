# TARNU_SANITIZE=ON builds every target of the tree (SQLCipher, the engine, the
# binding, both extension modules and the test programs) with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, for
# `make test-sanitize`, which keeps such a build in a tree of its own.
#
# The options are added before any target is defined so that none escapes
# them, third-party code included: a stray write in SQLite is as fatal to the
# host as one in the engine. Undefined behaviour is fatal too
# (-fno-sanitize-recover), so that a test run cannot pass over a report.
# -O1 keeps the stacks of reports readable at a bearable speed; the libstdc++
# assertions add bounds checks on operator[] of containers and string views,
# which ASan alone misses while the access stays within the allocation.
option(TARNU_SANITIZE "Build with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer" OFF)

if(TARNU_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_C_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "TARNU_SANITIZE expects GCC (its shared sanitizer runtimes are what the Python run preloads)")
  endif()
  set(_tarnu_sanitize_flags
    -fsanitize=address,undefined,float-cast-overflow
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_compile_options(${_tarnu_sanitize_flags} -O1 -g -D_GLIBCXX_ASSERTIONS)
  add_link_options(${_tarnu_sanitize_flags})
endif()
