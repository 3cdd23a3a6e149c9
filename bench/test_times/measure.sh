#!/bin/bash
# measure.sh BUILD_DIR TABLE [CTEST_ARGS...]
# measure.sh --lines LINES TABLE
#
# Runs the configured test suite of BUILD_DIR once with every entry timed
# (cmake/timed-entry.sh) and writes TABLE: one line per entry, longest first,
#
#   entry <tab> wall s <tab> processor s <tab> exit status
#
# after a header that gives the machine, the ctest command and the run's own
# wall time. CTEST_ARGS go to ctest as they are (default: the `make test`
# line). Run it under the affinity to
# measure, e.g. the table the test schedule reads (cmake/test_schedule.cmake):
#
#   taskset -c 0,1 bench/test_times/measure.sh build bench/test_times/two_cores.tsv
#
# With --lines it only writes TABLE from the lines a timed run appended to
# LINES: a `make test` whose environment held CORVATEL_TEST_TIMES=LINES at
# its first configure times every entry the same way.
#
# An entry run more than once keeps its last line. The timing wrapper adds
# a few hundredths of a second to each entry (most to the unit suite's
# short ones). The build folder is configured back without timing at the end.
set -uo pipefail

usage="usage: measure.sh BUILD_DIR TABLE [CTEST_ARGS...] | measure.sh --lines LINES TABLE"

# Writes table $2 from the lines file $1; $3 is the header's line about the run.
write_table() {
  local lines=$1 table=$2 run=$3
  {
    echo "# $(date -u +%F) $(nproc) of $(getconf _NPROCESSORS_ONLN) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
    echo "# $run"
    tac "$lines" | sort -t$'\t' -k1,1 -u -s |
      awk -F'\t' '{ n++; wall += $2; cpu += $3 } END { printf "# %d entries: %.0f s of entry wall time, %.0f s of processor time\n", n, wall, cpu }'
    echo "# entry	wall_s	cpu_s	status"
    tac "$lines" | sort -t$'\t' -k1,1 -u -s | sort -t$'\t' -k2,2 -g -r
  } >"$table"
}

if [[ ${1:-} == --lines ]]; then
  (($# == 3)) || { echo "$usage" >&2; exit 2; }
  write_table "$2" "$3" "lines of $2"
  exit
fi

(($# >= 2)) || { echo "$usage" >&2; exit 2; }
build=$(realpath "$1")
table=$(realpath -m "$2")
shift 2
if (($# == 0)); then
  set -- --output-on-failure --timeout 600 -j "$(($(nproc) + 4))"
fi

lines=$(mktemp)
trap 'rm -f "$lines"; cmake -B "$build" -DCORVATEL_TEST_TIMES= >/dev/null' EXIT
cmake -B "$build" -DCORVATEL_TEST_TIMES="$lines" >/dev/null || exit 1

start=$EPOCHREALTIME
ctest --test-dir "$build" "$@"
status=$?
end=$EPOCHREALTIME

write_table "$lines" "$table" \
  "ctest $*: exit $status, $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }') s"
exit $status
