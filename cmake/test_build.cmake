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

# Test entries are started longest first, by CTest's COST. A fresh clone has
# no timings of earlier runs, and CTest would otherwise start the entries in
# the order they are declared: hundreds of short unit tests first and the
# browser files, the longest entries, last, leaving one core busy at the end.
# These weights only order the entries (CTest prefers them to its own
# timings): a browser file takes about 120 s and a sandboxed test about 25 s
# on two loaded cores.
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
  set(all_patterns "")
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z0-9_]+,")
    set(patterns "")
    set(tests "")
    set(by_name TRUE)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
      list(APPEND patterns "${suite}.*" "*/${suite}.*")
      if(line MATCHES "^TEST_?F?\\([A-Za-z0-9_]+, *([A-Za-z0-9_]+)\\)")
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
      list(LENGTH lines lines_count)
      add_sandboxed_entry(${prefix}/${name} ${target} ${filter} ${lines_count})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES all_patterns)
  list(JOIN all_patterns ":" covered)
  add_sandboxed_entry(${prefix}/rest ${target} -${covered} 0)
endfunction()

# In a sanitizer build, a sandboxed entry's command runs under
# CORVATEL_SANITIZER_RUNNER, which collects every report under
# sanitizer-reports/<entry>/ of the build directory and fails the entry when
# there is one. Sets `out` to the words that go before the command (none in
# a normal build).
function(corvatel_sanitized_entry out name)
  if(NOT CORVATEL_SANITIZE)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(${out} ${CORVATEL_SANITIZER_RUNNER} ${CMAKE_BINARY_DIR}/sanitizer-reports/${name} PARENT_SCOPE)
endfunction()

function(add_sandboxed_entry name target filter tests)
  corvatel_sanitized_entry(sanitized ${name})
  add_test(NAME ${name}
    COMMAND ${sanitized} ${PROJECT_SOURCE_DIR}/tests/sandbox/run-in-sandbox.sh
      $<TARGET_FILE:${target}> --gtest_filter=${filter})
  math(EXPR cost "${tests} * ${CORVATEL_SANDBOXED_TEST_COST}")
  set_tests_properties(${name} PROPERTIES COST ${cost})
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
    add_test(NAME browser/${name} COMMAND ${run}
      $<TARGET_FILE:corvatel> ${CMAKE_BINARY_DIR}/browser/${name} ${file})
    set_tests_properties(browser/${name} PROPERTIES COST ${CORVATEL_BROWSER_FILE_COST})
    return()
  endif()
  math(EXPR parts "(${count} + ${CORVATEL_BROWSER_TESTS_PER_ENTRY} - 1) / ${CORVATEL_BROWSER_TESTS_PER_ENTRY}")
  math(EXPR cost "${CORVATEL_BROWSER_FILE_COST} / ${parts}")
  foreach(part RANGE 1 ${parts})
    add_test(NAME browser/${name}/${part} COMMAND ${run} --part ${part}/${parts}
      $<TARGET_FILE:corvatel> ${CMAKE_BINARY_DIR}/browser/${name}/${part} ${file})
    set_tests_properties(browser/${name}/${part} PROPERTIES COST ${cost})
  endforeach()
endfunction()
