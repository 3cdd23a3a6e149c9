# When each CTest entry starts and how much of the machine it takes.
# Included by cmake/test_build.cmake.
#
# bench/test_times/two_cores.tsv holds every entry's wall and processor time
# from a `make test` on two cores (bench/test_times/measure.sh writes it).
# A core counts CORVATEL_TEST_SLOTS_PER_CORE slots and an entry takes as many
# as the share of a core it kept busy, so entries that mostly wait for
# daemons and a panel's start run more at once than those that keep a core
# busy (the Makefile sets CTest's number of slots). No entry takes more
# than all slots of a core but one: CTest starts whatever fits the free
# slots, and an entry that needs a whole core's would wait behind every
# smaller one until they ran out.
# Entries start longest first (COST): a fresh clone has no timings of earlier
# runs, and CTest would otherwise start the entries in the order they are
# declared, the browser files last, leaving one core busy at the end. An entry
# the table does not hold yet (a new test file) gets the time its kind is
# expected to take and the most slots an entry takes.

set(CORVATEL_TEST_SLOTS_PER_CORE 3)
set(CORVATEL_TEST_TIMES_TABLE ${PROJECT_SOURCE_DIR}/bench/test_times/two_cores.tsv)

# A file to which every entry appends its wall and processor time
# (cmake/timed-entry.sh), for bench/test_times/measure.sh; empty in an
# ordinary build. Its first value comes from the environment of the first
# configure, so that a whole `make test` can be timed as it is.
set(CORVATEL_TEST_TIMES "$ENV{CORVATEL_TEST_TIMES}" CACHE FILEPATH "File that collects each test entry's wall and processor time")

# Reads the table into CORVATEL_TIMES_<entry>: "wall;cpu", whole seconds.
if(EXISTS ${CORVATEL_TEST_TIMES_TABLE})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVATEL_TEST_TIMES_TABLE})
  file(STRINGS ${CORVATEL_TEST_TIMES_TABLE} corvatel_time_rows REGEX "^[^#]")
  foreach(row IN LISTS corvatel_time_rows)
    if(row MATCHES "^([^\t]+)\t([0-9]+)[.0-9]*\t([0-9]+)[.0-9]*\t")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
      set(CORVATEL_TIMES_${key} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
    endif()
  endforeach()
endif()

# Sets COST and PROCESSORS of entry `name`: from the table, or, when it has
# no row, `cost` (the expected seconds) and the most slots an entry takes.
function(corvatel_schedule_entry name cost)
  math(EXPR most "${CORVATEL_TEST_SLOTS_PER_CORE} - 1")
  set(slots ${most})
  string(MAKE_C_IDENTIFIER "${name}" key)
  if(DEFINED CORVATEL_TIMES_${key})
    list(GET CORVATEL_TIMES_${key} 0 wall)
    list(GET CORVATEL_TIMES_${key} 1 cpu)
    if(wall LESS 1)
      set(wall 1)
    endif()
    set(cost ${wall})
    # The share of a core, in slots, rounded.
    math(EXPR slots "(${cpu} * ${CORVATEL_TEST_SLOTS_PER_CORE} * 2 + ${wall}) / (${wall} * 2)")
  endif()
  if(slots GREATER most)
    set(slots ${most})
  elseif(slots LESS 1)
    set(slots 1)
  endif()
  set_tests_properties(${name} PROPERTIES COST ${cost} PROCESSORS ${slots})
endfunction()

# The words that go before an entry's command: the timing wrapper when
# CORVATEL_TEST_TIMES is set, none otherwise.
function(corvatel_timed_entry out name)
  if(CORVATEL_TEST_TIMES)
    set(${out} ${PROJECT_SOURCE_DIR}/cmake/timed-entry.sh ${CORVATEL_TEST_TIMES} ${name} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
