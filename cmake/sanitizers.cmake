# Sanitizer builds, chosen with -DCORVATEL_SANITIZE=address or =thread (one
# build directory each: `make asan` uses build-asan, `make tsan` build-tsan).
# The flags go to every target, so the program, the library and the tests
# are all instrumented and a test that starts the panel starts a sanitized
# one.
#
#   address  AddressSanitizer (with its leak checker) and UndefinedBehavior-
#            Sanitizer. Undefined behaviour halts the process like a memory
#            fault does, so it fails the test instead of scrolling past.
#   thread   ThreadSanitizer: data races and lock-order inversions around
#            the stores that request threads and background tasks share.
#
# GCC's own runtimes (libasan, libubsan, libtsan) come with g++. -g1 keeps
# line numbers in the reports at a fraction of -g's compile time; the frame
# pointer gives the reports whole stacks.
set(CORVATEL_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan), thread (TSan) or empty")
set_property(CACHE CORVATEL_SANITIZE PROPERTY STRINGS "" address thread)

if(CORVATEL_SANITIZE STREQUAL "address")
  set(CORVATEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(CORVATEL_SANITIZE STREQUAL "thread")
  set(CORVATEL_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT CORVATEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVATEL_SANITIZE is address, thread or empty, not '${CORVATEL_SANITIZE}'")
endif()

if(CORVATEL_SANITIZER_FLAGS)
  add_compile_options(${CORVATEL_SANITIZER_FLAGS} -fno-omit-frame-pointer -g1)
  add_link_options(${CORVATEL_SANITIZER_FLAGS})
endif()

# Every program that links the library gets the runtimes' default options
# (cmake/sanitizer_options.cpp). Call it once the library is defined.
function(corvatel_sanitizer_options library)
  if(CORVATEL_SANITIZE)
    target_sources(${library} INTERFACE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  endif()
endfunction()

# Runs a sandboxed entry's command so that a sanitizer report of any process
# in it (the test executable or the panel it started, whose standard error
# goes to a file in the throwaway host) fails the entry and shows in its
# output: the sandboxed entries of a sanitizer build, and those of the
# sanitized listener in any test build.
set(CORVATEL_SANITIZER_RUNNER ${PROJECT_SOURCE_DIR}/cmake/run-sanitized.sh)
