# The listener under the sanitizers in every test build, not only in
# `make asan` and `make tsan`: the listener's tests run against a panel whose
# listener (src/web/http) is built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and against one whose listener is built with
# ThreadSanitizer. Included by tests/CMakeLists.txt when the build itself is
# not sanitized.
#
# Only the listener is instrumented, so that the two panels cost a few
# compiles instead of two builds of the whole library: the rest of the panel
# is the library of this build, linked in after the instrumented listener,
# which therefore takes the listener's place. A memory error of the listener
# is found whoever frees the memory (the runtime's allocator serves the whole
# process), and a race between two of its threads on a connection it holds;
# what the rest of the panel does is checked by `make asan` and `make tsan`.
#
# Entries, each failing on any sanitizer report of the test or the panel
# (CORVATEL_SANITIZER_RUNNER):
#   asan/http/<file>, tsan/http/<file>  the listener's HTTP files against
#                                       that panel;
#   asan/unit, tsan/unit                the watch's, the task queue's and the
#                                       HTTP/2 handlers' places' unit tests,
#                                       built with the sanitizer.

# The listener's HTTP files: keep-alive, pipelining, slow and stopped
# clients, HTTP/2, the floods of logins, and a login with fifty requests.
set(CORVATEL_SANITIZED_HTTP_FILES listener http2 login connection_ends)
# Under ThreadSanitizer the logins' floods add little: the password checks
# are not the listener's.
set(CORVATEL_SANITIZED_HTTP_FILES_thread listener http2 connection_ends)
set(CORVATEL_SANITIZED_UNIT_FILES connection_watch task_queue stream_handlers)
# Tests that weigh the panel's memory, which a sanitizer's allocator adds to.
set(CORVATEL_SANITIZED_SKIPPED_TESTS Http2Test.ClosedWindowsHoldBoundedThreadsAndMemory
  Http2Test.LargeHeaderListsOfWaitingStreamsHoldBoundedMemory Http2Test.BodiesSentAheadOfTheirHandlersHoldBoundedMemory
  Http2Test.ClosedWindowsOfManyAddressesOfOneSlash64HoldBoundedMemory)

file(GLOB CORVATEL_LISTENER_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/web/http/*.cpp)

# One test executable drives both panels: it starts the one that
# CORVATEL_SANITIZED_PANEL names (set by each entry).
set(sanitized_http_sources ${PROJECT_SOURCE_DIR}/tests/host/main.cpp)
foreach(name IN LISTS CORVATEL_SANITIZED_HTTP_FILES)
  list(APPEND sanitized_http_sources ${PROJECT_SOURCE_DIR}/tests/http/${name}_test.cpp)
endforeach()
add_executable(sanitized_listener_http_tests ${sanitized_http_sources})
target_link_libraries(sanitized_listener_http_tests PRIVATE corvatel_core PkgConfig::NGHTTP2 GTest::gtest GTest::gmock)
target_include_directories(sanitized_listener_http_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(sanitized_listener_http_tests PRIVATE
  [[CORVATEL_BINARY=::getenv("CORVATEL_SANITIZED_PANEL")]]
  CORVATEL_SANDBOX_DIR="${PROJECT_SOURCE_DIR}/tests/sandbox")
corvatel_test_target(sanitized_listener_http_tests)
if(TARGET sandbox_fast_ip)
  add_dependencies(sanitized_listener_http_tests sandbox_fast_ip)
endif()

foreach(sanitizer IN ITEMS address thread)
  if(sanitizer STREQUAL "address")
    set(short asan)
    set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  else()
    set(short tsan)
    set(flags -fsanitize=thread)
  endif()
  # Warnings stay warnings: the instrumentation warns about other things
  # than the build the rest of make test runs.
  set(compile_flags ${flags} -fno-omit-frame-pointer -g1 -Wno-error)

  add_library(listener_${short} OBJECT ${CORVATEL_LISTENER_SOURCES})
  target_link_libraries(listener_${short} PRIVATE corvatel_core PkgConfig::HTTPLIB PkgConfig::NGHTTP2 OpenSSL::SSL)
  target_compile_options(listener_${short} PRIVATE ${compile_flags})
  corvatel_unity_build(listener_${short})

  # The panel: main() and the instrumented listener before the library.
  add_executable(corvatel_${short} ${PROJECT_SOURCE_DIR}/main.cpp ${PROJECT_SOURCE_DIR}/command_line.cpp
    ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp $<TARGET_OBJECTS:listener_${short}>)
  target_link_libraries(corvatel_${short} PRIVATE corvatel_core PkgConfig::HTTPLIB PkgConfig::NGHTTP2 OpenSSL::SSL)
  target_include_directories(corvatel_${short} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(corvatel_${short} PRIVATE ${compile_flags})
  target_link_options(corvatel_${short} PRIVATE ${flags})
  add_dependencies(sanitized_listener_http_tests corvatel_${short})

  set(CORVATEL_ENTRY_SANITIZED TRUE)
  set(CORVATEL_ENTRY_SKIPPED ${CORVATEL_SANITIZED_SKIPPED_TESTS})
  set(CORVATEL_ENTRY_ENVIRONMENT CORVATEL_SANITIZED_PANEL=$<TARGET_FILE:corvatel_${short}>)
  if(sanitizer STREQUAL "thread")
    # The rest of the panel is not instrumented: what it writes and reads
    # through the C library's copies and comparisons would be checked
    # without the order its own atomics give, and taken for races.
    list(APPEND CORVATEL_ENTRY_ENVIRONMENT
      TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan_listener.supp:intercept_intrin=0:intercept_memcmp=0:intercept_strcmp=0)
  endif()
  set(files "")
  set(names ${CORVATEL_SANITIZED_HTTP_FILES})
  if(DEFINED CORVATEL_SANITIZED_HTTP_FILES_${sanitizer})
    set(names ${CORVATEL_SANITIZED_HTTP_FILES_${sanitizer}})
  endif()
  foreach(name IN LISTS names)
    list(APPEND files ${PROJECT_SOURCE_DIR}/tests/http/${name}_test.cpp)
  endforeach()
  add_sandboxed_files(${short}/http sanitized_listener_http_tests ${PROJECT_SOURCE_DIR}/tests/http covered ${files})
  unset(CORVATEL_ENTRY_SANITIZED)
  unset(CORVATEL_ENTRY_SKIPPED)
  unset(CORVATEL_ENTRY_ENVIRONMENT)

  # The unit tests of the listener's own threads, instrumented with it.
  set(unit_sources ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp $<TARGET_OBJECTS:listener_${short}>)
  foreach(name IN LISTS CORVATEL_SANITIZED_UNIT_FILES)
    list(APPEND unit_sources ${PROJECT_SOURCE_DIR}/tests/unit/web/${name}_test.cpp)
  endforeach()
  add_executable(listener_unit_tests_${short} ${unit_sources})
  target_link_libraries(listener_unit_tests_${short} PRIVATE corvatel_core PkgConfig::HTTPLIB PkgConfig::NGHTTP2
    OpenSSL::SSL GTest::gtest_main GTest::gmock)
  target_compile_options(listener_unit_tests_${short} PRIVATE ${CORVATEL_TEST_OPTIONS} ${compile_flags})
  target_link_options(listener_unit_tests_${short} PRIVATE ${flags})
  add_test(NAME ${short}/unit COMMAND ${CORVATEL_SANITIZER_RUNNER} ${CMAKE_BINARY_DIR}/sanitizer-reports/${short}/unit
    $<TARGET_FILE:listener_unit_tests_${short}>)
  corvatel_schedule_entry(${short}/unit 10)
endforeach()
