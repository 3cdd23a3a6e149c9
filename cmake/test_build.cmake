# How the test executables are built and how the sandboxed suites become
# CTest entries. Included by tests/CMakeLists.txt.

# Test code is compiled at -O1 without debug information: it compiles in about
# half the time of -O2 -g, and the tests spend their time in host tools and
# the panel, not in their own code. The program keeps the build type's flags.
set(CORVATEL_TEST_OPTIONS -O1 -g0)

# The heavy headers every test file includes are precompiled once, by a
# one-file object library that the test executables take them from: the
# precompiled header is built once instead of once per executable, and a test
# executable waits only for that one file, not for another executable's link.
add_library(test_headers OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_headers.cpp)
# The same usage requirements (-pthread, definitions) as the test executables,
# or GCC would refuse the header for them.
target_link_libraries(test_headers PRIVATE corvatel_core GTest::gtest GTest::gmock)
target_compile_options(test_headers PRIVATE ${CORVATEL_TEST_OPTIONS})
target_precompile_headers(test_headers PRIVATE
  <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
  <filesystem> <functional> <map> <optional> <string> <string_view> <vector>)

function(corvatel_test_target target)
  target_compile_options(${target} PRIVATE ${CORVATEL_TEST_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM test_headers)
endfunction()

include(${PROJECT_SOURCE_DIR}/cmake/test_schedule.cmake)

# What an entry the measured table does not hold yet is expected to take:
# a browser file about 120 s and a sandboxed test about 25 s, each keeping
# its core busy most of the time (as many slots as the table allows).
set(CORVATEL_BROWSER_FILE_COST 120)
set(CORVATEL_SANDBOXED_TEST_COST 25)
# A browser file with more tests than this is run as several entries.
set(CORVATEL_BROWSER_TESTS_PER_ENTRY 3)
# Browser files whose tests build on what the ones before them made (the
# OpenVPN page's certificate authority, the client and network pages'
# records): they run whole.
set(CORVATEL_BROWSER_WHOLE_FILES clients networks openvpn)
# A sandboxed file with more tests than this is run as several entries.
set(CORVATEL_SANDBOXED_TESTS_PER_ENTRY 3)
# Sandboxed files whose tests run for minutes each (a kill and two starts
# per point): each test is an entry of its own, so that an entry stays well
# inside the time-out on a busy machine.
set(CORVATEL_SANDBOXED_LONG_FILES kill_points)

# One CTest entry per test file of a sandboxed suite, each in a throwaway
# host of its own, so that several run side by side and none runs for long.
# An entry runs the test suites its file defines. A file with more than
# CORVATEL_SANDBOXED_TESTS_PER_ENTRY tests, all written with TEST or TEST_F,
# is run as several entries ("<prefix>/<file>/1", "/2", ...) that each run
# some of its tests by name, in a throwaway host of their own: every TEST_F
# builds its fixture anew, so a test runs the same alone as after its
# neighbours. A last entry ("<prefix>/rest") runs whatever no entry names (a
# test written in a form this scan does not read), so no test is ever left
# out.
function(add_sandboxed_tests prefix target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  add_sandboxed_files(${prefix} ${target} ${dir} covered ${files})
  add_sandboxed_entry(${prefix}/rest ${target} -${covered} 0)
endfunction()

# The entries of the test files that follow `dir` (files under it), as
# add_sandboxed_tests makes them, without a last entry; `covered` is set to
# the filter of every test they run. Tests named in CORVATEL_ENTRY_SKIPPED
# ("Suite.Test"), a list its caller may set, are left out.
function(add_sandboxed_files prefix target dir covered)
  set(all_patterns "")
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z0-9_]+,")
    set(patterns "")
    set(tests "")
    set(by_name TRUE)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
      list(APPEND patterns "${suite}.*" "*/${suite}.*")
      if(line MATCHES "^TEST_?F?\\([A-Za-z0-9_]+, *([A-Za-z0-9_]+)\\)")
        if("${suite}.${CMAKE_MATCH_1}" IN_LIST CORVATEL_ENTRY_SKIPPED)
          continue()
        endif()
        list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
      else()
        set(by_name FALSE)
      endif()
    endforeach()
    if(NOT patterns)
      continue()
    endif()
    list(REMOVE_DUPLICATES patterns)
    list(APPEND all_patterns ${patterns})
    file(RELATIVE_PATH name ${dir} ${file})
    string(REGEX REPLACE "_test\\.cpp$" "" name "${name}")
    list(LENGTH tests count)
    set(per_entry ${CORVATEL_SANDBOXED_TESTS_PER_ENTRY})
    if(name IN_LIST CORVATEL_SANDBOXED_LONG_FILES)
      set(per_entry 1)
    endif()
    if(by_name AND count GREATER per_entry)
      math(EXPR entries "(${count} + ${per_entry} - 1) / ${per_entry}")
      foreach(entry RANGE 1 ${entries})
        set(entry_tests_${entry} "")
      endforeach()
      set(index 0)
      foreach(test IN LISTS tests)
        math(EXPR entry "${index} * ${entries} / ${count} + 1")
        list(APPEND entry_tests_${entry} ${test})
        math(EXPR index "${index} + 1")
      endforeach()
      foreach(entry RANGE 1 ${entries})
        list(LENGTH entry_tests_${entry} entry_count)
        list(JOIN entry_tests_${entry} ":" filter)
        add_sandboxed_entry(${prefix}/${name}/${entry} ${target} ${filter} ${entry_count})
      endforeach()
    else()
      list(JOIN patterns ":" filter)
      if(CORVATEL_ENTRY_SKIPPED)
        list(JOIN CORVATEL_ENTRY_SKIPPED ":" skipped)
        string(APPEND filter "-${skipped}")
      endif()
      list(LENGTH lines lines_count)
      add_sandboxed_entry(${prefix}/${name} ${target} ${filter} ${lines_count})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES all_patterns)
  list(JOIN all_patterns ":" joined)
  set(${covered} ${joined} PARENT_SCOPE)
endfunction()

# The compiled fast path of the sandbox's ip (tests/sandbox/fast_ip.cpp),
# which every sandboxed and browser entry puts first on its sandbox's PATH.
# It links statically, which the sanitizer and fuzz builds cannot: their
# sandboxes use fakebin/ip alone, which does the same work more slowly.
set(CORVATEL_SANDBOX_ENVIRONMENT "")
if(NOT CORVATEL_SANITIZE AND NOT CORVATEL_FUZZ)
  add_executable(sandbox_fast_ip ${PROJECT_SOURCE_DIR}/tests/sandbox/fast_ip.cpp)
  target_compile_definitions(sandbox_fast_ip PRIVATE CORVATEL_SANDBOX_DIR="${PROJECT_SOURCE_DIR}/tests/sandbox")
  target_link_options(sandbox_fast_ip PRIVATE -static)
  set_target_properties(sandbox_fast_ip PROPERTIES
    OUTPUT_NAME ip RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sandbox-fast-paths)
  set(CORVATEL_SANDBOX_ENVIRONMENT CORVATEL_SANDBOX_FAST_PATHS=${CMAKE_BINARY_DIR}/sandbox-fast-paths)
endif()

# Gives entry `name`, which runs in a sandbox, the environment above and
# CORVATEL_ENTRY_ENVIRONMENT, a list its caller may set for its entries.
function(corvatel_sandboxed_environment name)
  set(environment ${CORVATEL_SANDBOX_ENVIRONMENT} ${CORVATEL_ENTRY_ENVIRONMENT})
  if(environment)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()

# The words that go before a sandboxed entry's command: those of any entry
# (corvatel_timed_entry), then, in a sanitizer build or for the entries of a
# caller that sets CORVATEL_ENTRY_SANITIZED (the sanitized listener),
# CORVATEL_SANITIZER_RUNNER, which collects every report under
# sanitizer-reports/<entry>/ of the build directory and fails the entry when
# there is one.
function(corvatel_sandboxed_launcher out name)
  corvatel_timed_entry(words ${name})
  if(CORVATEL_SANITIZE OR CORVATEL_ENTRY_SANITIZED)
    list(APPEND words ${CORVATEL_SANITIZER_RUNNER} ${CMAKE_BINARY_DIR}/sanitizer-reports/${name})
  endif()
  set(${out} ${words} PARENT_SCOPE)
endfunction()

function(add_sandboxed_entry name target filter tests)
  corvatel_sandboxed_launcher(launcher ${name})
  add_test(NAME ${name}
    COMMAND ${launcher} ${PROJECT_SOURCE_DIR}/tests/sandbox/run-in-sandbox.sh
      $<TARGET_FILE:${target}> --gtest_filter=${filter})
  math(EXPR cost "${tests} * ${CORVATEL_SANDBOXED_TEST_COST}")
  corvatel_schedule_entry(${name} ${cost})
  corvatel_sandboxed_environment(${name})
endfunction()

# One browser entry `name`, expected to take `cost` seconds, running the
# command that follows.
function(add_browser_entry name cost)
  corvatel_timed_entry(launcher ${name})
  add_test(NAME ${name} COMMAND ${launcher} ${ARGN})
  corvatel_schedule_entry(${name} ${cost})
  corvatel_sandboxed_environment(${name})
endfunction()

# The CTest entries of one browser test file: "browser/<file>", or, for a
# file with more than CORVATEL_BROWSER_TESTS_PER_ENTRY tests,
# "browser/<file>/1", "/2", ... that each run an even part of its tests
# (run.sh --part) on a throwaway host of their own, with the file's before()
# and after() around them. `ctest -R browser/<file>` still runs them all.
function(add_browser_tests file)
  get_filename_component(name ${file} NAME_WE)
  set(run ${PROJECT_SOURCE_DIR}/tests/browser/run.sh)
  file(STRINGS ${file} tests REGEX "^test\\(")
  list(LENGTH tests count)
  if(count LESS_EQUAL CORVATEL_BROWSER_TESTS_PER_ENTRY OR name IN_LIST CORVATEL_BROWSER_WHOLE_FILES)
    add_browser_entry(browser/${name} ${CORVATEL_BROWSER_FILE_COST} ${run}
      $<TARGET_FILE:corvatel> ${CMAKE_BINARY_DIR}/browser/${name} ${file})
    return()
  endif()
  math(EXPR parts "(${count} + ${CORVATEL_BROWSER_TESTS_PER_ENTRY} - 1) / ${CORVATEL_BROWSER_TESTS_PER_ENTRY}")
  math(EXPR cost "${CORVATEL_BROWSER_FILE_COST} / ${parts}")
  foreach(part RANGE 1 ${parts})
    add_browser_entry(browser/${name}/${part} ${cost} ${run} --part ${part}/${parts}
      $<TARGET_FILE:corvatel> ${CMAKE_BINARY_DIR}/browser/${name}/${part} ${file})
  endforeach()
endfunction()
