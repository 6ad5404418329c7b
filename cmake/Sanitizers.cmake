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
# GCC's null-pointer checks (null, nonnull-attribute, returns-nonnull-attribute)
# stop it from treating the address of a function as non-null in a constant
# expression, so the compile-time checks of the binding's class tables no
# longer compile: those checks are left out of the binding's two targets that
# hold such tables. A null dereference there is still a fatal ASan report.
option(TARNU_SANITIZE "Build with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer" OFF)

if(TARNU_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_C_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "TARNU_SANITIZE expects GCC (its shared sanitizer runtimes are what the Python run preloads)")
  endif()
  set(_tarnu_sanitize_flags
    -fsanitize=address,undefined,float-cast-overflow
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  # -UNDEBUG: the engine's own assert()s, which state the invariants of its
  # data structures, are checked here too, whatever the build type says
  # (SQLite keeps its asserts off unless built with SQLITE_DEBUG).
  add_compile_options(${_tarnu_sanitize_flags} -O1 -g "$<$<COMPILE_LANGUAGE:CXX>:-D_GLIBCXX_ASSERTIONS;-UNDEBUG>"
    "$<$<IN_LIST:$<TARGET_PROPERTY:NAME>,tarnu_binding;tarnu_values_probe>:-fno-sanitize=null,nonnull-attribute,returns-nonnull-attribute>")
  add_link_options(${_tarnu_sanitize_flags})
endif()
