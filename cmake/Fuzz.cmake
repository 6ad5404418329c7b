# The libFuzzer build: every object (SQLCipher, the engine, the harnesses) is
# compiled by clang with the fuzzer's coverage instrumentation, AddressSanitizer
# and UndefinedBehaviorSanitizer. Undefined behaviour aborts like a memory
# error, so the fuzzer keeps the input that caused it. The harnesses alone link
# libFuzzer's main (engine/fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TARNU_BUILD_FUZZ needs clang for C and C++ (libFuzzer): "
    "configure with CC=clang-19 CXX=clang++-19, as make fuzz does")
endif()
if(TARNU_BUILD_PYTHON)
  message(FATAL_ERROR "TARNU_BUILD_FUZZ builds the engine alone: add -DTARNU_BUILD_PYTHON=OFF")
endif()

set(TARNU_FUZZ_SANITIZERS "address,undefined")
add_compile_options(
  -fsanitize=fuzzer-no-link,${TARNU_FUZZ_SANITIZERS}
  -fno-sanitize-recover=undefined
  # Third-party patterns the undefined-behaviour checks skip, each explained.
  -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/engine/fuzz/ubsan_ignorelist.txt
  -fno-omit-frame-pointer
  -g)
add_link_options(-fsanitize=${TARNU_FUZZ_SANITIZERS})
