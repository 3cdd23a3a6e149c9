#!/bin/sh
# Installs every Debian package that building, running and testing CORVATEL
# needs. `make run` and `make test` call it first; it is quick when nothing is
# missing. A dependency is added here and nowhere else.
set -eu

# Build tools and libraries.
BUILD_PACKAGES="
  g++ cmake ninja-build pkg-config make
  libre2-dev nlohmann-json3-dev libssl-dev libcrypt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
"

# Host programs the panel drives and the sandboxed tests run for real.
HOST_PACKAGES="
  iptables ipset iproute2 procps util-linux
"

PACKAGES="$BUILD_PACKAGES $HOST_PACKAGES"

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) missing="$missing $p" ;;
  esac
done

if [ -z "$missing" ]; then
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi

# Installing a daemon's package must not start the daemon on this host: the
# panel starts what it manages itself, and tests run their own copies inside
# the sandbox. policy-rc.d answering 101 tells invoke-rc.d to do nothing.
created_policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
  created_policy=yes
fi
cleanup() { [ -n "$created_policy" ] && rm -f /usr/sbin/policy-rc.d; return 0; }
trap cleanup EXIT

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
