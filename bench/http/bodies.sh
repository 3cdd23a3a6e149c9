#!/bin/bash
# bodies.sh CORVATEL BODY_FLOOD [CLIENTS] [MEGABYTES]
#
# Inside the test sandbox (the bench_bodies target starts it there): the
# panel's resident memory while unauthenticated clients post large bodies
# at once.
set -euo pipefail

corvatel=$1 flood=$2 clients=${3:-50} megabytes=${4:-60}
[[ ${CORVATEL_SANDBOX:-} == 1 ]] || { echo "bodies.sh: run it through tests/sandbox/run-in-sandbox.sh" >&2; exit 2; }

readonly port=18098
source "$(dirname "$0")/panel.sh"
start_panel "$corvatel" "$port"
trap 'kill $panel 2>/dev/null; wait 2>/dev/null' EXIT
wait_for_panel
"$flood" "$port" "$panel" "$clients" "$megabytes"
