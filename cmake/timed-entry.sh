#!/bin/bash
# timed-entry.sh TIMES_FILE NAME CMD [ARGS...]
#
# Runs one CTest entry's command and appends a line to TIMES_FILE:
#
#   NAME <tab> wall seconds <tab> processor seconds <tab> exit status
#
# The processor time is user plus system time of every process the entry
# ran and that was reaped below it: a sandboxed entry's throwaway host reaps
# its daemons in its first process (tests/sandbox/sandbox-init.sh), so the
# panel, the daemons it started and the browser all count towards their own
# entry, and nothing of another entry does.
# A NAME that ends in "/" is completed by the command's --gtest_filter, so
# that the unit suite, whose entries CTest finds itself, can run every entry
# through this script under one prefix.
# Only shell builtins besides the command itself: the unit suite's entries
# take a tenth of a second, and a helper process per entry would be counted
# in the run it measures. Each line is shorter than PIPE_BUF and appended in
# one write, so entries that end together do not mix their lines.
set -uo pipefail

(($# >= 3)) || { echo "usage: timed-entry.sh TIMES_FILE NAME CMD [ARGS...]" >&2; exit 2; }
times_file=$1
name=$2
shift 2
if [[ $name == */ ]]; then
  for word in "$@"; do
    [[ $word == --gtest_filter=* ]] && name+=${word#--gtest_filter=}
  done
fi

start=${EPOCHREALTIME/./}
# A ctest time-out kills this script only: the parent-death signal takes the
# command with it, as it would have gone without the wrapper.
setpriv --pdeathsig KILL -- "$@"
status=$?
end=${EPOCHREALTIME/./}

# `times` prints this shell's times, then its children's: "0m1.250s 0m0.310s".
# It runs here, not in a pipe or a substitution, whose subshell has no
# children of its own.
report=/dev/shm/timed-entry.$$
times >"$report"
{ read -r _; read -r user system; } <"$report"
rm -f "$report"
# "XmY.ZZZs" in milliseconds.
milliseconds() {
  [[ $1 =~ ^([0-9]+)m([0-9]+)\.([0-9]{3})s$ ]] || { echo 0; return; }
  echo $(((10#${BASH_REMATCH[1]} * 60 + 10#${BASH_REMATCH[2]}) * 1000 + 10#${BASH_REMATCH[3]}))
}
cpu=$(($(milliseconds "$user") + $(milliseconds "$system")))
wall=$(((end - start) / 1000))
printf '%s\t%d.%03d\t%d.%03d\t%s\n' "$name" $((wall / 1000)) $((wall % 1000)) $((cpu / 1000)) $((cpu % 1000)) \
  "$status" >>"$times_file"
exit $status
