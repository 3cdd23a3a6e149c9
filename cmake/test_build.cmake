# How the test executables are built and how the sandboxed suites become
# CTest entries. Included by tests/CMakeLists.txt.

# Test code is compiled at -O1 without debug information: it compiles in about
# half the time of -O2 -g, and the tests spend their time in host tools and
# the panel, not in their own code. The program keeps the build type's flags.
# The heavy headers every test file includes are precompiled once per target.
function(corvatel_test_target target)
  target_compile_options(${target} PRIVATE -O1 -g0)
  target_precompile_headers(${target} PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <filesystem> <functional> <map> <optional> <string> <string_view> <vector>)
endfunction()

# One CTest entry per test file of a sandboxed suite, each in a throwaway
# host of its own, so that several run side by side and none runs for long.
# An entry runs the test suites its file defines; a last entry ("<prefix>/rest")
# runs whatever no file's entry names (a test written in a form this scan does
# not read), so no test is ever left out.
function(add_sandboxed_tests prefix target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(all_patterns "")
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z0-9_]+,")
    set(patterns "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
      list(APPEND patterns "${suite}.*" "*/${suite}.*")
    endforeach()
    if(NOT patterns)
      continue()
    endif()
    list(REMOVE_DUPLICATES patterns)
    list(APPEND all_patterns ${patterns})
    list(JOIN patterns ":" filter)
    file(RELATIVE_PATH name ${dir} ${file})
    string(REGEX REPLACE "_test\\.cpp$" "" name "${name}")
    add_test(NAME ${prefix}/${name}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/sandbox/run-in-sandbox.sh
        $<TARGET_FILE:${target}> --gtest_filter=${filter})
  endforeach()
  list(REMOVE_DUPLICATES all_patterns)
  list(JOIN all_patterns ":" covered)
  add_test(NAME ${prefix}/rest
    COMMAND ${PROJECT_SOURCE_DIR}/tests/sandbox/run-in-sandbox.sh
      $<TARGET_FILE:${target}> --gtest_filter=-${covered})
endfunction()
