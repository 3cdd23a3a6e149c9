#!/bin/bash
# Runs the fuzz targets of a fuzz build (make fuzz): each for FUZZ_SECONDS
# (default 60), FUZZ_JOBS (default 2) at a time, all of them or those whose
# stems are named after the build folder.
#
#   tests/fuzz/run-fuzz.sh BUILD_DIR [STEM...]
#
# A target starts from its seed corpus (tests/fuzz/corpus/<stem>/) and its
# kept findings (tests/fuzz/regressions/<stem>/), and adds what it learns to
# a working corpus in BUILD_DIR/fuzz/corpus/<stem>/, which later runs go on
# from; the repository's corpus stays small. A crash, a broken property, a
# sanitizer report, a leak or an input that runs past 30 seconds stops the
# target and leaves the input in BUILD_DIR/fuzz/findings/<stem>/; copy it to
# tests/fuzz/regressions/<stem>/ once it is fixed. Each target's output is in
# BUILD_DIR/fuzz/logs/<stem>.log; the summary gives executions and seconds
# per target. The exit status is 1 when any target had a finding.
set -eu

build=${1:?usage: run-fuzz.sh BUILD_DIR [STEM...]}
shift
source_dir=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
out=$build/fuzz
mkdir -p "$out/logs"

if [ $# -gt 0 ]; then
  stems="$*"
else
  stems=$(for f in "$source_dir"/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done)
fi

run_one() {
  stem=$1
  program=$build/tests/fuzz/fuzz_$stem
  log=$out/logs/$stem.log
  if [ ! -x "$program" ]; then
    echo "$stem: no program $program (build the target fuzz_targets first)" > "$log"
    return 1
  fi
  mkdir -p "$out/corpus/$stem" "$out/findings/$stem"
  set -- "$out/corpus/$stem" "$source_dir/corpus/$stem"
  [ -d "$source_dir/regressions/$stem" ] && set -- "$@" "$source_dir/regressions/$stem"
  "$program" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$stem/" "$@" > "$log" 2>&1
}

status=0
for stem in $stems; do echo "$stem"; done | {
  # FUZZ_JOBS targets at a time; each prints its stem and status when done.
  running=0
  while read -r stem; do
    ( if run_one "$stem"; then echo "ok $stem"; else echo "FAIL $stem"; fi ) > "$out/logs/$stem.status" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
    fi
  done
  wait
}

printf '%-20s %-6s %12s %8s\n' target result executions seconds
for stem in $stems; do
  log=$out/logs/$stem.log
  result=$(cut -d' ' -f1 "$out/logs/$stem.status" 2>/dev/null || echo FAIL)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  printf '%-20s %-6s %12s %8s\n' "$stem" "$result" "${runs:--}" "${time:-$seconds}"
  if [ "$result" != ok ]; then
    status=1
    echo "  see $log and $out/findings/$stem/"
  fi
done
exit $status
