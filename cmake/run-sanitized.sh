#!/bin/bash
# run-sanitized.sh REPORT_DIR CMD [ARGS...]
#
# Runs CMD in a sanitizer build with every sanitizer report written under
# REPORT_DIR (one file per reporting process), then fails when there is any.
# The sandboxed suites need it: the panel they start keeps its standard
# error in a file of the throwaway host, which dies with the entry, and a
# panel that halts on a report may only show as a refused connection. The
# folder must stay reachable from inside the sandbox (the build directory in
# the repository is).
set -uo pipefail

(($# >= 2)) || { echo "usage: run-sanitized.sh REPORT_DIR CMD [ARGS...]" >&2; exit 2; }
report_dir=$1
shift
rm -rf "$report_dir"
mkdir -p "$report_dir" || exit 2

# log_path is read by each runtime from its own variable; the options CTest
# set for the build are kept before it.
for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  export "$name=${!name:+${!name}:}log_path=$report_dir/report"
done

"$@"
status=$?

reports=$(find "$report_dir" -type f -size +0 | sort)
if [[ -n $reports ]]; then
  for report in $reports; do
    echo "==== sanitizer report $report" >&2
    cat "$report" >&2
  done
  ((status != 0)) || status=1
fi
exit $status
