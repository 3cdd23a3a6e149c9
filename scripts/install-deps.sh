#!/bin/sh
# Installs every Debian and npm package that building, running and testing
# CORVATEL needs. `make run` and `make test` call it first; it is quick when
# nothing is missing. A dependency is added here and nowhere else.
set -eu

REPO_DIR=$(cd "$(dirname "$0")/.." && pwd)

# Build tools and libraries.
BUILD_PACKAGES="
  g++ cmake ninja-build pkg-config make lld
  libre2-dev nlohmann-json3-dev libssl-dev libcrypt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libctemplate-dev zlib1g-dev
  libqrencode-dev libpng-dev
  libzip-dev libcurl4-openssl-dev
  libnghttp2-dev
"

# Host programs the panel drives and the sandboxed tests run for real.
# The environment page checks packages by these names too: "strongswan" (it
# only pulls in the daemon's parts, listed beside it) and gawk are here so
# that a host set up by this script shows them present. Two rows of that
# page stay missing on such a host: "wireguard", whose kernel module comes
# with a Debian kernel package (a container has none, and apt would build
# it with dkms instead), and "telegraf", which Debian does not carry.
HOST_PACKAGES="
  iptables ipset iproute2 procps util-linux gawk
  wireguard-tools wireguard-go
  openvpn easy-rsa
  strongswan strongswan-starter strongswan-charon strongswan-pki libstrongswan-standard-plugins
  libcharon-extauth-plugins
  bind9 bind9-utils bind9-dnsutils
  rsyslog conntrack ifupdown
  zbar-tools uuid-runtime
  chromium
"

# Servers the sandboxed tests stand up as the far side: an FTP server for
# backup uploads, a local ACME server for certificate mode; python3 serves
# the DNS tests' ad-block lists and stand-in upstream resolver, and sends the
# upstream tunnel test's datagrams (the sandbox has no ping).
# libcharon-extra-plugins holds kernel-libipsec, the userspace ESP that the
# real-device IKEv2 tests switch on inside the sandbox only (this kernel
# holds no ESP states); the panel's own files never load it.
TEST_SERVER_PACKAGES="
  vsftpd pebble
  python3
  libcharon-extra-plugins
"

# Load generators of the HTTP benchmarks (h2load, from nghttp2-client, for
# HTTP/2 too; the sandboxed HTTP/2 tests drive it as well), and openssl to
# make the HTTP/2 benchmark's certificate.
BENCH_PACKAGES="
  wrk nghttp2-client openssl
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

PACKAGES="$BUILD_PACKAGES $HOST_PACKAGES $TEST_SERVER_PACKAGES $BENCH_PACKAGES $TLS_CHECK_PACKAGES $FUZZ_PACKAGES"
# Node.js and npm fetch the console's browser libraries; a machine that
# already has them (from another repository) keeps its own.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES="$PACKAGES nodejs npm"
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

# The browser libraries, at the exact versions of package-lock.json. The
# stamp remembers which lock file node_modules was made from.
install_npm_packages() {
  [ -f "$REPO_DIR/package-lock.json" ] || return 0
  stamp="$REPO_DIR/node_modules/.corvatel-lock"
  if [ -f "$stamp" ] && cmp -s "$stamp" "$REPO_DIR/package-lock.json"; then
    return 0
  fi
  echo "install-deps: installing npm packages"
  (cd "$REPO_DIR" && npm ci --no-audit --no-fund --ignore-scripts)
  cp "$REPO_DIR/package-lock.json" "$stamp"
}

missing=$(missing_packages)
if [ -n "$missing" ]; then
  install_debian_packages "$missing"
fi
install_npm_packages
