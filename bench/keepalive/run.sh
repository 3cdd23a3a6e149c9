#!/bin/bash
# run.sh CORVATEL BASELINE [SECONDS] [ROUNDS]
#
# Inside the test sandbox (the bench_keepalive target starts it there): the
# kept-alive path of the console listener. wrk asks GET /api/v1/system/status
# with an API token over 1 and over 8 kept-alive connections, on the plain
# listener and on the certificate mode's TLS listener, of the panel CORVATEL
# and of BASELINE (another build of the panel, the one to compare with),
# their runs alternating ROUNDS times (baseline first in odd rounds, last in
# even ones). The panel runs on PANEL_CPUS (default 0,1) and wrk on WRK_CPUS
# (default 2,3) when the machine has four CPUs or more. Prints each side's
# mean requests per second and its worst 99th percentile of latency over the
# rounds, and the ratio of the rates.
set -euo pipefail

corvatel=$1 baseline=$2 seconds=${3:-10} rounds=${4:-2}
[[ ${CORVATEL_SANDBOX:-} == 1 ]] || { echo "run.sh: run it through tests/sandbox/run-in-sandbox.sh" >&2; exit 2; }
command -v wrk >/dev/null || { echo "run.sh: wrk is not installed (scripts/install-deps.sh)" >&2; exit 2; }
[[ -x $baseline ]] || { echo "run.sh: no baseline panel at $baseline" >&2; exit 2; }

readonly port=18098 domain=panel.corvatel.test path=/api/v1/system/status
panel_cpus=${PANEL_CPUS:-} wrk_cpus=${WRK_CPUS:-}
if [[ -z $panel_cpus && $(nproc) -ge 4 ]]; then panel_cpus=0,1 wrk_cpus=2,3; fi
on() { if [[ -n $1 ]]; then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }  # on CPUS COMMAND...

initial_password=${CORVATEL_ADMIN_PASSWORD:-tulip}
readonly password=Bench-Pass-2024
work=$(mktemp -d)
panel=''
stop_panel() {
  [[ -n $panel ]] && { kill "$panel" 2>/dev/null || true; wait "$panel" 2>/dev/null || true; }
  panel=''
}
trap 'stop_panel; rm -rf "$work"' EXIT

mkdir -p /etc/corvatel /usr/local/corvatel/ssl
echo "127.0.0.1 $domain" >>/etc/hosts
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 90 -subj "/CN=$domain" \
  -addext "subjectAltName=DNS:$domain" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" >"/usr/local/corvatel/ssl/$domain.pem"
chmod 600 "/usr/local/corvatel/ssl/$domain.pem"

# start_panel BINARY MODE: the panel in plain or certificate mode; sets
# origin.
start_panel() {
  if [[ $2 == plain ]]; then
    printf 'WebPort=%s\n' "$port" >/etc/corvatel/corvatel.conf
    origin="http://127.0.0.1:$port"
  else
    printf 'LetsEncrypSSL=yes\nDomain=%s\nACMEDirectory=https://localhost:1/dir\nWebPort=%s\n' "$domain" "$port" \
      >/etc/corvatel/corvatel.conf
    origin="https://$domain"
  fi
  rm -f /var/log/corvatel/corvatel.log
  # Started directly (taskset execs it), so that $! is the panel itself.
  if [[ -n $panel_cpus ]]; then
    taskset -c "$panel_cpus" "$1" >/dev/null 2>&1 &
  else
    "$1" >/dev/null 2>&1 &
  fi
  panel=$!
  for _ in $(seq 300); do
    grep -q "All configuration loaded successfully" /var/log/corvatel/corvatel.log 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
}

fetch() { curl -sk "$@"; }
session() {
  fetch -o /dev/null -D - --data "username=admin&password=$1&submit=submit" "$origin/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: \(token=[^;]*\);.*/\1/p'
}

# A new API token of the administrator, its password changed at the first
# login as the panel demands.
new_token() {
  local cookie
  cookie=$(session "$password")
  if [[ -z $cookie ]]; then
    cookie=$(session "$initial_password")
    fetch -o /dev/null -X PUT -H "Cookie: $cookie" -H "Origin: $origin" -H 'Content-Type: application/json' \
      --data "{\"password\":\"$password\"}" "$origin/api/v1/change_password"
  fi
  fetch -X POST -H "Cookie: $cookie" -H "Origin: $origin" -H 'Content-Type: application/json' \
    --data "{\"name\":\"bench$RANDOM\"}" "$origin/api/v1/profile/tokens" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p'
}

# measure CONNECTIONS: "REQUESTS_PER_SECOND P99_MS" of one wrk run.
measure() {
  local threads=$(($1 < 2 ? 1 : 2))
  on "$wrk_cpus" wrk -t "$threads" -c "$1" -d "${seconds}s" --latency -H "Authorization: Bearer $token" \
    "$origin$path" | awk '
      function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
      /^ *99%/ { p99 = ms($2) }
      /^Requests\/sec:/ { rate = $2 }
      /Non-2xx/ { bad = $NF }
      END { if (bad > 0) rate = 0; printf "%s %.3f\n", rate, p99 }'
}

# run SIDE BINARY MODE: both connection counts, added to the totals.
declare -A rate_sum p99_worst
run() {
  start_panel "$2" "$3"
  token=$(new_token)
  [[ $(fetch -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$origin$path") == 200 ]] ||
    { echo "run.sh: $1 ($3) does not answer $path with the token" >&2; exit 1; }
  on "$wrk_cpus" wrk -t 2 -c 8 -d 2s -H "Authorization: Bearer $token" "$origin$path" >/dev/null  # warm-up
  local connections result key
  for connections in 1 8; do
    result=$(measure "$connections")
    key="$1 $3 $connections"
    rate_sum[$key]=$(awk -v a="${rate_sum[$key]:-0}" -v b="${result% *}" 'BEGIN {print a + b}')
    p99_worst[$key]=$(awk -v a="${p99_worst[$key]:-0}" -v b="${result#* }" 'BEGIN {print (b > a) ? b : a}')
    printf '  round %d  %-8s %-5s %d connection(s): %10.0f req/s  p99 %8.3f ms\n' \
      "$round" "$1" "$3" "$connections" "${result% *}" "${result#* }"
  done
  stop_panel
}

for round in $(seq "$rounds"); do
  for mode in plain tls; do
    if ((round % 2)); then
      run baseline "$baseline" "$mode"
      run panel "$corvatel" "$mode"
    else
      run panel "$corvatel" "$mode"
      run baseline "$baseline" "$mode"
    fi
  done
done

echo "GET $path with a token, kept alive, ${seconds}s per run, $rounds rounds, panel on CPUs ${panel_cpus:-all}:"
printf '  %-5s %-11s %12s %12s %6s %14s %14s\n' mode connections "panel req/s" "base req/s" ratio "panel p99 ms" "base p99 ms"
for mode in plain tls; do
  for connections in 1 8; do
    awk -v m="$mode" -v c="$connections" -v r="$rounds" \
      -v p="${rate_sum[panel $mode $connections]}" -v b="${rate_sum[baseline $mode $connections]}" \
      -v pl="${p99_worst[panel $mode $connections]}" -v bl="${p99_worst[baseline $mode $connections]}" 'BEGIN {
        printf "  %-5s %-11d %12.0f %12.0f %6.2f %14.3f %14.3f\n", m, c, p / r, b / r, (b > 0) ? p / b : 0, pl, bl
      }'
  done
done
