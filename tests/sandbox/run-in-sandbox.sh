#!/bin/bash
# run-in-sandbox.sh CMD [ARGS...]
#
# Runs CMD as a throwaway host: new mount, network, pid, UTS and IPC
# namespaces, so that the firewall rules, links, routes, files and daemons a
# test creates die with the command and never touch this machine. Needs root.
#
# Inside (set up by sandbox-init.sh, which is the namespace's first process):
#   - only `lo`, and it is up; netfilter, ipset and tc state start empty;
#   - /etc, /usr/local, /var, /root and /dev are overlays whose writes land in
#     a tmpfs; /var/log, /run, /tmp and /dev/shm are fresh tmpfs; /sys shows
#     the sandbox's own links; /proc/sys is read-only except /proc/sys/net,
#     which belongs to the sandbox's network namespace;
#   - everything else under / is read-only, so a write to a path nobody
#     thought of fails loudly instead of reaching the machine;
#   - the repository holding this script and the working directory (unless
#     it contains one of the paths above) stay this machine's own and
#     writable: builds and test output live there;
#   - PATH starts with tests/sandbox/fakebin (stand-ins for what this kernel
#     cannot do, see fake-tool), or with $CORVATEL_SANDBOX_FAST_PATHS and
#     then fakebin when that is set (the test build's compiled fast path of
#     fakebin/ip, tests/sandbox/fast_ip.cpp), CORVATEL_SANDBOX=1,
#     CORVATEL_FAKE_LOG=/run/corvatel-sandbox/fake-tools.log and
#     CORVATEL_FAKE_ANSWERS=/run/corvatel-sandbox/fake-answers;
#   - /run/corvatel-sandbox/host-netns names the network namespace the
#     launcher came from; the host tests refuse to run unless theirs differs.
# The working directory and the rest of the environment are kept.
#
# Exit status: CMD's (128+N when CMD dies of signal N). When any isolation
# step fails the launcher says which on stderr and exits 125 without running
# CMD: there is no unisolated fallback.
set -euo pipefail

fail() {
  echo "run-in-sandbox: $*; CMD not run" >&2
  exit 125
}

(($# > 0)) || fail "usage: run-in-sandbox.sh CMD [ARGS...]"
[[ $(id -u) == 0 ]] || fail "must run as root (namespaces, mounts, netfilter)"
{ command -v unshare && command -v setpriv; } >/dev/null ||
  fail "unshare and setpriv (util-linux) not found"

sandbox_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
host_netns=$(readlink /proc/self/ns/net) || fail "cannot read own network namespace"

# unshare ignores SIGTERM and SIGINT while it waits and passes neither on,
# so it runs as a child of this script, tied to it by a parent-death signal:
# however the launcher ends (a ctest time-out, ^C, SIGKILL), unshare gets
# SIGKILL, --kill-child hands that on to the sandbox's first process, and the
# kernel ends every process of the pid namespace with it, daemons included.
# `<&0`: a background job would otherwise read /dev/null instead of our stdin.
setpriv --pdeathsig KILL \
  unshare --mount --net --pid --uts --ipc --fork --mount-proc \
  --propagation private --kill-child -- \
  /bin/bash "$sandbox_dir/sandbox-init.sh" "$host_netns" "$@" <&0 &
wait "$!"
