#!/bin/bash
# run.sh CORVATEL_BINARY [ARTIFACT_DIR] [TEST_FILE...]
#
# The console in headless Chromium: each test file starts the real binary on
# a fresh throwaway host (tests/sandbox) on loopback and drives it with
# playwright-core and Debian's /usr/bin/chromium. Screenshots (the login page
# and the dashboard in both themes, and one per page of a failing test) and
# the panel's logs land in ARTIFACT_DIR (default: build/browser).
#
# Outside the sandbox it re-runs itself inside it. Test files run one at a
# time: they share the panel's port and folders.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(cd "$here/../.." && pwd -P)

(($# >= 1)) || { echo "usage: run.sh CORVATEL_BINARY [ARTIFACT_DIR] [TEST_FILE...]" >&2; exit 2; }
binary=$(realpath "$1")
artifacts=$(realpath -m "${2:-$repo/build/browser}")
shift $(($# >= 2 ? 2 : 1))

if [[ ${CORVATEL_SANDBOX:-} != 1 ]]; then
  exec "$repo/tests/sandbox/run-in-sandbox.sh" "$here/run.sh" "$binary" "$artifacts" "$@"
fi

[[ -x /usr/bin/chromium ]] || { echo "run.sh: /usr/bin/chromium is missing (scripts/install-deps.sh)" >&2; exit 1; }
[[ -d $repo/node_modules/playwright-core ]] ||
  { echo "run.sh: node_modules/playwright-core is missing (scripts/install-deps.sh)" >&2; exit 1; }

mkdir -p "$artifacts"
rm -f "$artifacts"/*.png "$artifacts"/*.log

if (($# == 0)); then
  set -- "$here"/*.test.mjs
fi

cd "$repo"
CORVATEL_BINARY=$binary CORVATEL_BROWSER_ARTIFACTS=$artifacts \
  exec node --test --test-concurrency=1 --test-reporter=spec "$@"
