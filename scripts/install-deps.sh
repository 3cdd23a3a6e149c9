#!/bin/sh
# Installs the Debian and npm packages that one of the two commands needs:
#
#   install-deps.sh run     what building and running the panel needs: the
#                           build tools and libraries, the host programs the
#                           panel drives and the browser libraries it
#                           compiles in (`make run`). The host it runs on is
#                           the one the panel manages: no test server,
#                           browser, reader or load generator goes there.
#   install-deps.sh test    the same and the test bench (`make test`, and the
#                           sanitizer and fuzz builds); the default.
#   install-deps.sh --list run|test
#                           prints what the mode installs and changes, one
#                           step a line ("deb NAME", "npm COMMAND",
#                           "boot-disable SERVICE"), and installs nothing.
#
# Quick when nothing is missing. A dependency is added here and nowhere else.
set -eu

REPO_DIR=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: install-deps.sh [--list] [run|test]" >&2
  exit 2
}

LIST_ONLY=""
if [ "${1:-}" = "--list" ]; then
  LIST_ONLY=yes
  shift
fi
MODE=${1:-test}
case "$MODE" in
  run | test) ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage

# Build tools and libraries of the panel.
BUILD_PACKAGES="
  g++ cmake ninja-build pkg-config make lld
  libre2-dev nlohmann-json3-dev libssl-dev libcrypt-dev
  libcpp-httplib-dev libctemplate-dev zlib1g-dev
  libqrencode-dev libpng-dev
  libzip-dev libcurl4-openssl-dev
  libnghttp2-dev
"

# Host programs the panel drives. The environment page checks packages by
# these names too: "strongswan" (it only pulls in the daemon's parts, listed
# beside it), gawk and uuid-runtime are here so that a host set up by this
# script shows them present. Four rows of that page are not here: bash and
# grep are on every Debian host already; "wireguard", whose kernel module
# comes with a Debian kernel package (a container has none, and apt would
# build it with dkms instead), and "telegraf", which Debian does not carry,
# stay missing on such a host.
HOST_PACKAGES="
  iptables ipset iproute2 procps gawk uuid-runtime
  wireguard-tools
  openvpn easy-rsa openssl
  strongswan strongswan-starter strongswan-charon strongswan-pki libstrongswan-standard-plugins
  libcharon-extauth-plugins
  bind9 bind9-utils
  rsyslog conntrack ifupdown
"

# Test libraries of the unit, host and HTTP suites and of the benchmarks.
TEST_BUILD_PACKAGES="
  googletest libgtest-dev libgmock-dev libbenchmark-dev
"

# What the sandbox and the tests run beside the panel: unshare and setpriv
# (util-linux) make the throwaway host; wireguard-go stands in for the
# WireGuard kernel module the sandbox's kernel lacks; dig (bind9-dnsutils)
# asks the panel's resolver; Chromium's headless shell (the browser engine
# without the windowed browser around it, half the processor time per test
# file of chromium --headless) drives the console; zbarimg
# (zbar-tools) reads the QR codes the panel draws.
# libcharon-extra-plugins holds kernel-libipsec, the userspace ESP that the
# real-device IKEv2 tests switch on inside the sandbox only (this kernel
# holds no ESP states); the panel's own files never load it.
TEST_TOOL_PACKAGES="
  util-linux wireguard-go bind9-dnsutils
  chromium-headless-shell zbar-tools
  libcharon-extra-plugins
"

# Servers the sandboxed tests stand up as the far side: an FTP server for
# backup uploads, a local ACME server for certificate mode; python3 serves
# the DNS tests' ad-block lists and stand-in upstream resolver, and sends the
# upstream tunnel test's datagrams (the sandbox has no ping). The tests start
# each with their own settings; none is left to start at boot
# (BOOT_DISABLED_SERVICES).
TEST_SERVER_PACKAGES="
  vsftpd pebble
  python3
"

# Load generators of the HTTP benchmarks (h2load, from nghttp2-client, for
# HTTP/2 too; the sandboxed HTTP/2 tests drive it as well).
BENCH_PACKAGES="
  wrk nghttp2-client
"

# A TLS check run by hand against the certificate-mode listener (versions,
# suites, their order, renegotiation, compression); `make test` does not
# run it.
TLS_CHECK_PACKAGES="
  testssl.sh
"

# The fuzz build (`make fuzz`): clang with libFuzzer and the sanitizer
# runtimes.
FUZZ_PACKAGES="
  clang libclang-rt-14-dev
"

# Debian enables vsftpd at boot when it installs it, listening on every
# address and taking local accounts' passwords in the clear: on the host the
# panel manages, that would be an open FTP server after the next reboot.
BOOT_DISABLED_SERVICES="vsftpd"

PACKAGES="$BUILD_PACKAGES $HOST_PACKAGES"
if [ "$MODE" = test ]; then
  PACKAGES="$PACKAGES $TEST_BUILD_PACKAGES $TEST_TOOL_PACKAGES $TEST_SERVER_PACKAGES"
  PACKAGES="$PACKAGES $BENCH_PACKAGES $TLS_CHECK_PACKAGES $FUZZ_PACKAGES"
fi
# Node.js and npm fetch the console's browser libraries; a machine that
# already has them (from another repository) keeps its own.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES="$PACKAGES nodejs npm"
fi

# The browser libraries the build compiles in are the "dependencies" of
# package.json; its "devDependencies" (the browser driver, the accessibility
# checker, the API document's validator) only serve the tests.
if [ "$MODE" = test ]; then
  NPM_COMMAND="npm ci --include=dev --no-audit --no-fund --ignore-scripts"
else
  NPM_COMMAND="npm ci --omit=dev --no-audit --no-fund --ignore-scripts"
fi

missing_packages() {
  for p in $PACKAGES; do
    case "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" in
      *" installed") ;;
      *) printf ' %s' "$p" ;;
    esac
  done
}

install_debian_packages() {
  missing=$1
  if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  # Installing a daemon's package must not start the daemon on this host: the
  # panel starts what it manages itself, and tests run their own copies
  # inside the sandbox. policy-rc.d answering 101 tells invoke-rc.d to do
  # nothing.
  created_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
    created_policy=yes
  fi
  echo "install-deps: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  status=0
  { apt-get update -q && apt-get install -y -q --no-install-recommends $missing; } || status=$?
  [ -n "$created_policy" ] && rm -f /usr/sbin/policy-rc.d
  return $status
}

# policy-rc.d only keeps a daemon from starting now; its package still links
# it to start at boot. update-rc.d turns the start links of /etc/rc?.d into
# stop links, which a later upgrade of the package keeps (with no link at
# all, the upgrade would add the start links back); systemctl removes the
# unit's wants links, and works on the files alone when systemd is not
# running (a container). Any start link left after both goes too.
disable_at_boot() {
  service=$1
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable "$service.service" >/dev/null 2>&1 || true
  fi
  if [ -e "/etc/init.d/$service" ] && command -v update-rc.d >/dev/null 2>&1; then
    update-rc.d "$service" disable >/dev/null 2>&1 || true
  fi
  rm -f /etc/rc[0-6S].d/S[0-9][0-9]"$service" /etc/systemd/system/*.wants/"$service.service"
}

# Whether a service installed by this script would start at boot.
enabled_at_boot() {
  for link in /etc/rc[0-6S].d/S[0-9][0-9]"$1" /etc/systemd/system/*.wants/"$1.service"; do
    [ -e "$link" ] || [ -L "$link" ] && return 0
  done
  return 1
}

# The browser libraries, at the exact versions of package-lock.json. The
# stamp remembers which lock file node_modules was made from, and whether
# with the test's packages: a test install serves a run too, not the other
# way round.
install_npm_packages() {
  [ -f "$REPO_DIR/package-lock.json" ] || return 0
  stamp="$REPO_DIR/node_modules/.corvatel-lock"
  stamp_mode="$REPO_DIR/node_modules/.corvatel-mode"
  if [ -f "$stamp" ] && cmp -s "$stamp" "$REPO_DIR/package-lock.json"; then
    case "$MODE:$(cat "$stamp_mode" 2>/dev/null || true)" in
      run:* | test:test) return 0 ;;
    esac
  fi
  echo "install-deps: installing npm packages"
  (cd "$REPO_DIR" && $NPM_COMMAND)
  cp "$REPO_DIR/package-lock.json" "$stamp"
  echo "$MODE" > "$stamp_mode"
}

if [ -n "$LIST_ONLY" ]; then
  for p in $PACKAGES; do echo "deb $p"; done
  echo "npm $NPM_COMMAND"
  if [ "$MODE" = test ]; then
    for s in $BOOT_DISABLED_SERVICES; do echo "boot-disable $s"; done
  fi
  exit 0
fi

missing=$(missing_packages)
if [ -n "$missing" ]; then
  install_debian_packages "$missing"
fi
if [ "$MODE" = test ]; then
  for s in $BOOT_DISABLED_SERVICES; do
    if enabled_at_boot "$s"; then disable_at_boot "$s"; fi
  done
fi
install_npm_packages
