#!/bin/bash
# run.sh [--part PART/PARTS] CORVATEL_BINARY [ARTIFACT_DIR] [TEST_FILE...]
#
# The console in headless Chromium: each test file starts the real binary on
# a fresh throwaway host (tests/sandbox) on loopback and drives it with
# playwright-core and Debian's Chromium headless shell. Screenshots (the login page
# and the dashboard in both themes, and one per page of a failing test) and
# the panel's logs land in ARTIFACT_DIR (default: build/browser).
#
# Outside the sandbox it re-runs itself inside it. Test files run one at a
# time: they share the panel's port and folders.
#
# --part 2/4 runs the second of four even parts of the one TEST_FILE's tests
# (support/part_patterns.mjs), so that a long file can be several CTest
# entries, each on a throwaway host of its own.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(cd "$here/../.." && pwd -P)

usage="usage: run.sh [--part PART/PARTS] CORVATEL_BINARY [ARTIFACT_DIR] [TEST_FILE...]"
part=()
if [[ ${1:-} == --part ]]; then
  [[ ${2:-} =~ ^[0-9]+/[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
  part=(--part "$2")
  shift 2
fi
(($# >= 1)) || { echo "$usage" >&2; exit 2; }
binary=$(realpath "$1")
artifacts=$(realpath -m "${2:-$repo/build/browser}")
shift $(($# >= 2 ? 2 : 1))

if [[ ${CORVATEL_SANDBOX:-} != 1 ]]; then
  exec "$repo/tests/sandbox/run-in-sandbox.sh" "$here/run.sh" "${part[@]}" "$binary" "$artifacts" "$@"
fi

chromium=${CORVATEL_CHROMIUM:-/usr/bin/chromium-headless-shell}
[[ -x $chromium ]] || { echo "run.sh: $chromium is missing (scripts/install-deps.sh)" >&2; exit 1; }
[[ -d $repo/node_modules/playwright-core ]] ||
  { echo "run.sh: node_modules/playwright-core is missing (scripts/install-deps.sh)" >&2; exit 1; }

mkdir -p "$artifacts"
rm -f "$artifacts"/*.png "$artifacts"/*.log

if (($# == 0)); then
  set -- "$here"/*.test.mjs
fi

patterns=()
if ((${#part[@]})); then
  (($# == 1)) || { echo "run.sh: --part takes one TEST_FILE" >&2; exit 2; }
  mapfile -t patterns < <(node "$here/support/part_patterns.mjs" "$1" "${part[1]%/*}" "${part[1]#*/}")
  ((${#patterns[@]})) || { echo "run.sh: part ${part[1]} of $1 has no tests" >&2; exit 1; }
fi

cd "$repo"
CORVATEL_BINARY=$binary CORVATEL_BROWSER_ARTIFACTS=$artifacts \
  exec node --test --test-concurrency=1 --test-reporter=spec "${patterns[@]}" "$@"
