#!/bin/bash
# baseline.sh SOURCE COMMIT DIR
#
# The panel of COMMIT, the baseline of bench/keepalive: checked out of the
# repository at SOURCE into DIR/src (a worktree of its own) and built alone
# into DIR/build, once; a later call finds it built. BASELINE_JOBS (default
# 3) bounds the build's compiles. Prints the binary's path.
set -euo pipefail

source=$1 commit=$2 dir=$3
binary=$dir/build/corvatel
if [[ -x $binary && $(cat "$dir/commit" 2>/dev/null) == "$commit" ]]; then
  echo "$binary"
  exit 0
fi
mkdir -p "$dir"
if [[ ! -d $dir/src ]]; then
  git -C "$source" worktree add --detach "$dir/src" "$commit" >&2
else
  git -C "$dir/src" checkout --detach "$commit" >&2
fi
(cd "$dir/src" && ./scripts/install-deps.sh run >&2)
cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCORVATEL_TESTS=OFF >&2
cmake --build "$dir/build" --target corvatel -j "${BASELINE_JOBS:-3}" >&2
echo "$commit" >"$dir/commit"
echo "$binary"
