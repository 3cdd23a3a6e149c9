#!/bin/bash
# run.sh CORVATEL [SECONDS] [ROUNDS]
#
# Inside the test sandbox (the bench_h2 target starts it there): the panel
# in certificate mode with a cached certificate, one small API read (the
# caller's profile, with a session) through its TLS listener, measured by
# h2load over HTTP/2 (CONNECTIONS connections, STREAMS streams each) and
# over HTTP/1.1 (as many connections as HTTP/2 has streams in flight), the
# sides alternating ROUNDS times. Prints both rates and their ratio, then
# the panel's resident memory per idle HTTP/2 connection.
set -euo pipefail

corvatel=$1 seconds=${2:-5} rounds=${3:-3}
[[ ${CORVATEL_SANDBOX:-} == 1 ]] || { echo "run.sh: run it through tests/sandbox/run-in-sandbox.sh" >&2; exit 2; }
command -v h2load >/dev/null || { echo "run.sh: h2load is not installed (scripts/install-deps.sh)" >&2; exit 2; }

readonly domain=panel.corvatel.test connections=4 streams=8 idle=200
readonly origin="https://$domain" path=/api/v1/profile
work=$(mktemp -d)

mkdir -p /etc/corvatel /usr/local/corvatel/ssl
printf 'LetsEncrypSSL=yes\nDomain=%s\nACMEDirectory=https://localhost:1/dir\nWebPort=18098\n' "$domain" \
  >/etc/corvatel/corvatel.conf
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 90 -subj "/CN=$domain" \
  -addext "subjectAltName=DNS:$domain" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" >"/usr/local/corvatel/ssl/$domain.pem"
chmod 600 "/usr/local/corvatel/ssl/$domain.pem"

"$corvatel" >/dev/null 2>&1 &
panel=$!
trap 'kill $panel 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q "All configuration loaded successfully" /var/log/corvatel/corvatel.log 2>/dev/null && break
  sleep 0.1
done

# A session of the initial administrator, its password changed as the
# first login demands.
fetch() { curl -sk --resolve "$domain:443:127.0.0.1" "$@"; }
password=${CORVATEL_ADMIN_PASSWORD:-tulip}
cookie=$(fetch -o /dev/null -D - --data "username=admin&password=$password&submit=submit" "$origin/login" |
  sed -n 's/^[Ss]et-[Cc]ookie: \(token=[^;]*\);.*/\1/p')
fetch -o /dev/null -X PUT -H "Cookie: $cookie" -H "Origin: $origin" -H 'Content-Type: application/json' \
  --data '{"password":"Bench-Pass-2024"}' "$origin/api/v1/change_password"
[[ $(fetch -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "$origin$path") == 200 ]] ||
  { echo "run.sh: the profile read is not answered 200" >&2; exit 1; }

# Requests per second of one h2load run; extra arguments pick the protocol.
rate() {
  h2load --connect-to=127.0.0.1:443 -D "$seconds" -H "Cookie: $cookie" "$@" "$origin$path" |
    awk '/^finished in/ {gsub(",", "", $4); print $4}'
}
h2load --connect-to=127.0.0.1:443 -n 2000 -c 4 -m 8 -H "Cookie: $cookie" "$origin$path" >/dev/null  # warm-up

h2_total=0 h1_total=0
for round in $(seq "$rounds"); do
  h2=$(rate -c "$connections" -m "$streams")
  h1=$(rate --h1 -c $((connections * streams)) -m 1)
  printf '  round %d: HTTP/2 %10s req/s   HTTP/1.1 %10s req/s\n' "$round" "$h2" "$h1"
  h2_total=$(awk -v a="$h2_total" -v b="$h2" 'BEGIN {print a + b}')
  h1_total=$(awk -v a="$h1_total" -v b="$h1" 'BEGIN {print a + b}')
done
echo "GET $path with a session, ${seconds}s per side per round, $rounds rounds, on $(nproc) CPUs:"
awk -v h2="$h2_total" -v h1="$h1_total" -v r="$rounds" -v c="$connections" -v m="$streams" 'BEGIN {
  printf "  HTTP/2   (%d connections x %d streams): %10.0f req/s\n", c, m, h2 / r
  printf "  HTTP/1.1 (%d connections):               %10.0f req/s\n", c * m, h1 / r
  printf "  ratio HTTP/2 / HTTP/1.1:                %10.2f\n", h2 / h1
}'

# Memory per idle HTTP/2 connection: connections that have sent the
# preface and their SETTINGS and then wait, as a browser's open tab does.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$panel/status"; }
sleep 11  # the benchmark's connections have ended
before=$(rss_kb)
python3 - "$idle" "$domain" <<'PY' &
import socket, ssl, sys, time
count, domain = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
context.set_alpn_protocols(["h2"])
held = []
for _ in range(count):
    connection = context.wrap_socket(socket.create_connection(("127.0.0.1", 443)), server_hostname=domain)
    connection.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
    held.append(connection)
time.sleep(6)
PY
holder=$!
sleep 4
after=$(rss_kb)
wait $holder
awk -v b="$before" -v a="$after" -v n="$idle" 'BEGIN {
  printf "Panel memory with %d idle HTTP/2 connections: %+.0f KiB in all, %.1f KiB per connection\n", n, a - b, (a - b) / n
}'
