#!/bin/bash
# run.sh CORVATEL FLOOD_PY [SAMPLES]
#
# Inside the test sandbox (the bench_floods target starts it there): the
# console while a few addresses misbehave. The panel runs with at most 1,024
# open files, in plain mode for the HTTP/1.1 floods and in certificate mode
# for the HTTP/2 one; a legitimate user at 127.0.0.50 opens the login page
# and logs in SAMPLES times during each flood and once the panel is quiet.
# Each line gives the medians and maxima of both answers' times, the user's
# requests that failed (no answer within 10 s or a wrong status), and the
# panel's resident memory, threads and open descriptors at that moment.
#
# Floods: 300 keep-alive connections from 5 addresses repeating
# GET /robots.txt every 8 s; 300 connections from 5 addresses posting a
# 262,000-byte login body a byte a second; 700 idle connections from 12
# addresses; 320 connections from 5 addresses that pipeline a style sheet
# and hardly read the answers; 512 connections from 16 addresses that log
# in with a wrong password again and again (followed by the most wrong
# passwords the panel checked for one address); 64 HTTP/2 connections
# from one address with a stream window of 0, each with 100 streams of a
# public static file; 64 HTTP/2 connections from each of 8 addresses that
# say nothing after their preface; 24 HTTP/2 connections from one address
# whose streams send bodies ahead of their handlers; 64 from each of 2
# addresses whose streams carry 28 KB of headers for a few bytes each.
# And from one host's IPv6 /64 (2001:db8:64::/64, routed to lo): 256 of its
# addresses logging in with a wrong password, and 384 of them with an
# HTTP/2 connection each, a stream window of 0 and 100 streams asking for
# the API reference's script bundle and the login page.
set -euo pipefail

corvatel=$1 flood=$2 samples=${3:-3}
[[ ${CORVATEL_SANDBOX:-} == 1 ]] || { echo "run.sh: run it through tests/sandbox/run-in-sandbox.sh" >&2; exit 2; }
command -v h2load >/dev/null || { echo "run.sh: h2load is not installed (scripts/install-deps.sh)" >&2; exit 2; }

readonly port=18098 domain=panel.corvatel.test user=127.0.0.50 settle=12
# A public file of some size: the style sheet every console page loads.
readonly file=/vendor/bootstrap.min.css
password=${CORVATEL_ADMIN_PASSWORD:-tulip}
work=$(mktemp -d)
panel='' flooder=''
stop_panel() {
  [[ -n $flooder ]] && { kill "$flooder" 2>/dev/null || true; wait "$flooder" 2>/dev/null || true; }
  flooder=''
  [[ -n $panel ]] && { kill "$panel" 2>/dev/null || true; wait "$panel" 2>/dev/null || true; }
  panel=''
}
trap 'stop_panel; rm -rf "$work"' EXIT

start_panel() {
  rm -f /var/log/corvatel/corvatel.log
  prlimit --nofile=1024:1024 "$corvatel" >/dev/null 2>&1 &
  panel=$!
  for _ in $(seq 100); do
    grep -q "All configuration loaded successfully" /var/log/corvatel/corvatel.log 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
}

# One request of the user: "STATUS SECONDS", or "000 SECONDS" without an answer.
ask() {
  curl -sk --interface "$user" --max-time 10 -o /dev/null -w '%{http_code} %{time_total}\n' "${curl_extra[@]}" "$@" ||
    true
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
largest() { sort -n | tail -1; }

printf '%-30s %15s %15s %7s %8s %8s %6s\n' "" "GET /login s" "POST /login s" "failed" "RSS MB" "threads" "fds"
printf '%-30s %15s %15s\n' "" "median / max" "median / max"
measure() {
  local name=$1 gets='' posts='' failed=0 answer
  for _ in $(seq "$samples"); do
    answer=$(ask "$origin/login")
    [[ ${answer%% *} == 200 ]] || failed=$((failed + 1))
    gets+="${answer#* }"$'\n'
    answer=$(ask --data "username=admin&password=$password&submit=submit" "$origin/login")
    [[ ${answer%% *} == 303 ]] || failed=$((failed + 1))
    posts+="${answer#* }"$'\n'
  done
  local rss threads fds
  rss=$(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$panel/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$panel/status")
  fds=$(ls "/proc/$panel/fd" | wc -l)
  printf '%-30s %6.3f / %6.3f %6.3f / %6.3f %7d %8s %8s %6s\n' "$name" \
    "$(median <<<"${gets%$'\n'}")" "$(largest <<<"${gets%$'\n'}")" \
    "$(median <<<"${posts%$'\n'}")" "$(largest <<<"${posts%$'\n'}")" "$failed" "$rss" "$threads" "$fds"
}

# flood KIND CONNECTIONS ADDRESSES: measured once it has settled, then ended.
flood() {
  python3 "$flood" "$1" "$2" "$3" "${flood_port:-$port}" 2>/dev/null &
  flooder=$!
  sleep "$settle"
  measure "$1: $2 from $3 addresses"
  kill "$flooder" 2>/dev/null || true
  wait "$flooder" 2>/dev/null || true
  flooder=''
  sleep 14  # the panel lets go of what the flood held
}

ip -6 route replace local 2001:db8:64::/64 dev lo
mkdir -p /etc/corvatel
# "::" takes IPv4 too: the user and the IPv4 floods reach it at 127.0.0.1.
printf 'WebIP=::\nWebPort=%s\n' "$port" >/etc/corvatel/corvatel.conf
origin="http://127.0.0.1:$port" curl_extra=()
start_panel
measure "quiet (plain)"
flood keepalive 300 5
flood slowbody 300 5
flood idle 700 12
flood unread 320 5
flood logins 512 16
# Each check of a wrong password is logged; the lock-out stops them.
printf '%-30s %s\n' "  checked for one address" "$(grep -o '\[127\.0\.0\.[0-9]*\] ([^)]*) Failed Authorization' \
  /var/log/corvatel/corvatel.log | sort | uniq -c | sort -n | awk 'END {print $1 + 0}') wrong passwords at most"
flood logins 256 /64:256
printf '%-30s %s\n' "  checked for the /64" "$(grep -c '\[2001:db8:64::[0-9a-f]*\] ([^)]*) Failed Authorization' \
  /var/log/corvatel/corvatel.log) wrong passwords"
measure "quiet again (plain)"
stop_panel

# Certificate mode, with a cached certificate for the panel's domain.
mkdir -p /usr/local/corvatel/ssl
printf 'LetsEncrypSSL=yes\nDomain=%s\nACMEDirectory=https://localhost:1/dir\nWebPort=%s\n' "$domain" "$port" \
  >/etc/corvatel/corvatel.conf
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 90 -subj "/CN=$domain" \
  -addext "subjectAltName=DNS:$domain" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" >"/usr/local/corvatel/ssl/$domain.pem"
chmod 600 "/usr/local/corvatel/ssl/$domain.pem"
origin="https://$domain" curl_extra=(--resolve "$domain:443:127.0.0.1")
start_panel
measure "quiet (certificate mode)"
h2load --connect-to=127.0.0.1:443 -c 64 -m 100 -n 6400 -w 0 "$origin$file" >/dev/null 2>&1 &
flooder=$!
sleep "$settle"
measure "h2 window 0: 64 x 100 streams"
kill "$flooder" 2>/dev/null || true
wait "$flooder" 2>/dev/null || true
flooder=''
sleep 14
flood_port=443
flood h2idle 512 8
flood h2body 24 1
flood h2headers 128 2
flood h2window0 384 /64:384
measure "quiet again (certificate mode)"
