# Sourced by the bench scripts that run inside the test sandbox.

# start_panel CORVATEL PORT: starts the panel with its console on PORT and
# its output dropped; its pid is in $panel.
start_panel() {
  mkdir -p /etc/corvatel
  printf 'WebPort=%s\n' "$2" >/etc/corvatel/corvatel.conf
  "$1" >/dev/null 2>&1 &
  panel=$!
}

# Returns once the panel's console listens and has settled.
wait_for_panel() {
  for _ in $(seq 100); do
    grep -q "Start WEB console" /var/log/corvatel/corvatel.log 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
}
