#!/bin/bash
# run.sh CORVATEL HELLO_SERVER IDLE_PROBE [SECONDS]
#
# Inside the test sandbox (the bench_http target starts it there): keep-alive
# GETs of a compiled-in file from the panel's console, measured with wrk,
# beside a bare cpp-httplib hello-world server measured the same way in the
# same run, then the time a new request takes while 200 idle connections
# are held open, for both. Prints the figures and the ratios.
set -euo pipefail

corvatel=$1 hello=$2 probe=$3 seconds=${4:-10}
[[ ${CORVATEL_SANDBOX:-} == 1 ]] || { echo "run.sh: run it through tests/sandbox/run-in-sandbox.sh" >&2; exit 2; }
command -v wrk >/dev/null || { echo "run.sh: wrk is not installed (scripts/install-deps.sh)" >&2; exit 2; }

readonly panel_port=18098 bare_port=18099 tuned_port=18100
# The bare server serves at most max(8, CPUs - 1) connections at once (a
# fixed pool, each connection holding a worker): more wrk connections than
# that would measure its queue, not its speed.
readonly file=/favicon.svg threads=4 connections=8

source "$(dirname "$0")/panel.sh"
start_panel "$corvatel" "$panel_port"
"$hello" "$bare_port" >/dev/null 2>&1 &
bare=$!
"$hello" "$tuned_port" tuned >/dev/null 2>&1 &
tuned=$!
trap 'kill $panel $bare $tuned 2>/dev/null; wait 2>/dev/null' EXIT
wait_for_panel

# Requests per second of one wrk run against URL.
rate() {
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
wrk -t2 -c8 -d2s "http://127.0.0.1:$panel_port$file" >/dev/null  # warm-up

panel_rate=$(rate "http://127.0.0.1:$panel_port$file")
bare_rate=$(rate "http://127.0.0.1:$bare_port/hello")
tuned_rate=$(rate "http://127.0.0.1:$tuned_port/hello")

echo "Keep-alive GETs, wrk -t$threads -c$connections -d${seconds}s on $(nproc) CPUs:"
printf '  %-44s %12s req/s\n' "corvatel GET $file (whole chain)" "$panel_rate" \
  "bare cpp-httplib hello world, library defaults" "$bare_rate" \
  "bare cpp-httplib hello world, same transport" "$tuned_rate"
awk -v p="$panel_rate" -v b="$bare_rate" -v t="$tuned_rate" 'BEGIN {
  printf "  ratio corvatel / bare defaults:        %.2f\n", p / b
  printf "  ratio corvatel / bare same transport:  %.2f\n", p / t
}'

echo "A new request while 200 idle connections are held open:"
printf '  corvatel:                    %s\n' "$("$probe" "$panel_port" "$file" 200 || true)"
printf '  bare cpp-httplib (defaults): %s\n' "$("$probe" "$bare_port" /hello 200 || true)"
