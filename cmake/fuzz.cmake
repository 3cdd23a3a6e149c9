# The libFuzzer build (`make fuzz`, in its own build folder): clang, with
# every file of the program instrumented for coverage and built with
# AddressSanitizer and UndefinedBehaviorSanitizer, so that a fuzz target
# finds what the parser it drives does wrong, not only where it crashes.
# The fuzz targets themselves are defined in tests/fuzz/CMakeLists.txt; the
# ordinary build compiles them too, with a replay main instead of libFuzzer.
#
# Included by the top CMakeLists.txt before any target is defined.
option(CORVATEL_FUZZ "Build the libFuzzer targets of tests/fuzz (clang only)" OFF)

if(CORVATEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVATEL_FUZZ needs clang: configure with CXX=clang++")
  endif()
  # -O1 with debug information and assertions: the usual fuzzing build,
  # fast enough to run and with reports that name file and line.
  add_compile_options(-O1 -g -UNDEBUG -fno-omit-frame-pointer
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC-only warning options of the other build files.
  add_compile_options(-Wno-unknown-warning-option)
endif()
