#!/bin/bash
# First process (pid 1) of a sandbox made by run-in-sandbox.sh, which starts
# it as: sandbox-init.sh HOST_NETNS CMD [ARGS...]. Not for use by hand.
#
# Builds the throwaway host, checks that every isolation step took effect,
# then runs CMD as its child and exits with CMD's status. It stays pid 1 while
# CMD runs because bash reaps every child it is handed: daemons that tests
# start (openvpn, named, rsyslogd) are re-parented here when they detach, and
# with CMD as pid 1 nothing would reap them, so a stopped daemon would linger
# as a zombie that pgrep and kill -0 still report as alive.
set -uo pipefail  # no -e: every step checks itself and names what failed

fail() {
  echo "run-in-sandbox: $*; CMD not run" >&2
  exit 125
}

must() {
  "$@" || fail "isolation step failed: $*"
}

(($# >= 2)) || fail "sandbox-init.sh is started by run-in-sandbox.sh"
[[ $$ == 1 ]] || fail "not the first process of a new pid namespace"
host_netns=$1
shift
[[ $(readlink /proc/self/ns/net) != "$host_netns" ]] ||
  fail "still in the launcher's network namespace"

sandbox_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
repo_dir=$(cd "$sandbox_dir/../.." && pwd -P)
work_dir=$(pwd -P)

# /run first holds the staging area (overlay upper and work dirs, the kept
# folders in transit); the sandbox's own /run is mounted over it last, so
# tests see an empty /run and cannot reach the staging area.
readonly stage=/run
readonly overlay_dirs=(/etc /usr/local /var /root /dev)
readonly tmpfs_dirs=(/var/log /tmp /dev/shm)
readonly replaced_dirs=("${overlay_dirs[@]}" "${tmpfs_dirs[@]}" /run /sys /proc)
readonly sandbox_state=/run/corvatel-sandbox

# True when path $1 is $2 or lies below it.
within() {
  [[ $1 == "$2" || $1 == "$2"/* || $2 == / ]]
}

# The folders that stay this machine's own and writable. One that holds a
# replaced folder (/, /var, ...) would undo its isolation and is not kept; one
# inside another kept folder comes along with it.
kept_dirs() {
  local candidate replaced other
  for candidate in "$repo_dir" "$work_dir"; do
    for replaced in "${replaced_dirs[@]}"; do
      within "$replaced" "$candidate" && continue 2
    done
    for other in "$repo_dir" "$work_dir"; do
      [[ $other != "$candidate" ]] && within "$candidate" "$other" && continue 2
    done
    within "$candidate" /run && fail "$candidate lies under /run, which the sandbox replaces"
    echo "$candidate"
  done | sort -u
}

mount_overlay() {
  local dir=$1 layer=$stage/overlay$1
  must mkdir -p "$layer/upper" "$layer/work"
  # The overlay's root takes owner and mode from the upper dir (/root is 0700).
  must chown --reference="$dir" "$layer/upper"
  must chmod --reference="$dir" "$layer/upper"
  must mount -t overlay corvatel-overlay \
    -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
}

must mount -t tmpfs -o mode=0700 corvatel-stage "$stage"

keep=()
kept=$(kept_dirs) || exit 125
[[ -z $kept ]] || mapfile -t keep <<<"$kept"
for i in "${!keep[@]}"; do
  must mkdir -p "$stage/keep/$i"
  must mount --rbind "${keep[i]}" "$stage/keep/$i"
done

must mount -o remount,bind,ro /

for dir in "${overlay_dirs[@]}"; do
  mount_overlay "$dir"
done
# The overlay hides the mounts below /dev: give the sandbox its own ptys.
must mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 corvatel-devpts /dev/pts
must mount --bind /dev/pts/ptmx /dev/ptmx
must mount -t tmpfs -o mode=0755 corvatel-log /var/log
must mount -t tmpfs -o mode=1777 corvatel-tmp /tmp
must mount -t tmpfs -o mode=1777 corvatel-shm /dev/shm

# A sysfs mounted in this network namespace lists this namespace's links.
must mount -t sysfs corvatel-sysfs /sys
# Kernel-wide settings stay out of reach; net.* is per namespace and free.
must mount --bind /proc/sys /proc/sys
must mount -o remount,bind,ro /proc/sys
must mount --bind /proc/sys/net /proc/sys/net
must mount -o remount,bind,rw /proc/sys/net

for i in "${!keep[@]}"; do
  must mkdir -p "${keep[i]}"
  must mount --move "$stage/keep/$i" "${keep[i]}"
done

must mount -t tmpfs -o mode=0755 corvatel-run /run
must mkdir -m 1777 /run/lock
must mkdir -p "$sandbox_state/fake-answers"
must touch "$sandbox_state/fake-tools.log"
echo "$host_netns" >"$sandbox_state/host-netns" || fail "cannot write the sandbox mark"

must ip link set lo up

# Trust no mount call: check what a process in here actually sees.
for dir in "${overlay_dirs[@]}"; do
  [[ $(stat -f -c %T "$dir") == overlayfs ]] || fail "$dir is not an overlay"
done
for dir in "${tmpfs_dirs[@]}" /run; do
  [[ $(stat -f -c %T "$dir") == tmpfs ]] || fail "$dir is not a tmpfs"
done
[[ ! -w / ]] || fail "/ is still writable"
[[ ! -w /proc/sys/kernel/domainname ]] || fail "/proc/sys is still writable"
[[ $(ls /sys/class/net) == lo ]] || fail "links other than lo are visible"
[[ $(ip -o link show lo) == *[\<,]UP[,\>]* ]] || fail "lo is not up"

export PATH="$sandbox_dir/fakebin:$PATH"
# The test build's compiled fast path for ip (tests/sandbox/fast_ip.cpp),
# when CTest names its folder; without it fakebin/ip does the same work.
if [[ -n ${CORVATEL_SANDBOX_FAST_PATHS:-} ]]; then
  [[ -x $CORVATEL_SANDBOX_FAST_PATHS/ip ]] || fail "CORVATEL_SANDBOX_FAST_PATHS holds no ip"
  PATH="$CORVATEL_SANDBOX_FAST_PATHS:$PATH"
fi
export CORVATEL_SANDBOX=1
export CORVATEL_FAKE_LOG=$sandbox_state/fake-tools.log
export CORVATEL_FAKE_ANSWERS=$sandbox_state/fake-answers
cd "$work_dir" || fail "the working directory $work_dir is hidden by the sandbox"

"$@"
status=$?

# The daemons the command left running die with this process anyway; ending
# and reaping them here counts their processor time to the entry that made
# them (cmake/timed-entry.sh), where the kernel's own clean-up would drop it.
# This shell reaps every child that ends, its own or adopted.
kill -KILL -1 2>/dev/null
for _ in {1..100}; do
  left=(/proc/[0-9]*)
  ((${#left[@]} > 1)) || break
  sleep 0.05
done
exit $status
