# shellcheck shell=bash
# Shell helpers for scripts that run speedtest against server nodes they
# start themselves (scripts/demo.sh, bench/run.sh). Source this file; call
# stop_started when the script ends.

started_pids=()

# start_node OUT COMMAND...: starts a speedtest-node (or a
# speedtest-collector) command in the background and returns once it
# listens. Its "listening <proto> <address>" lines land in OUT, its log in
# OUT.log.
start_node() {
  local out=$1; shift
  "$@" >"$out" 2>"$out.log" &
  started_pids+=($!)
  for _ in $(seq 100); do
    grep -q '^listening' "$out" && return 0
    sleep 0.05
  done
  echo "$(basename "$0"): $* did not start: $(cat "$out.log")" >&2
  return 1
}

# listen_port OUT PROTO: the port a program started by start_node listens
# on for PROTO (tcp, tcpsafe or udp; http for the collector).
listen_port() {
  awk -v proto="$2" '$1 == "listening" && $2 == proto { n = split($3, parts, ":"); print parts[n] }' "$1"
}

# node_list IP:PORT...: a node list file's content (the --direct_v2 format).
node_list() {
  local entries=() address
  for address in "$@"; do entries+=("{\"ip\": \"${address%:*}\", \"port\": ${address##*:}}"); done
  local IFS=,
  echo "[${entries[*]}]"
}

# write_settings FILE PING_HOST [REPORT_URL]: a settings file that pings
# PING_HOST and posts the report to REPORT_URL, by default a closed port on
# loopback, so nothing leaves the host.
write_settings() {
  echo "{\"ping_host\": \"$2\", \"report_url\": \"${3:-http://127.0.0.1:1/report}\"}" >"$1"
}

# forget_pid PID: PID has ended and been waited for; stop_started leaves it.
forget_pid() {
  local kept=() pid
  for pid in "${started_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  started_pids=("${kept[@]}")
}

# stop_pid PID: stops one started process and waits for it.
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}

# Stops every process in started_pids (those of start_node and any the
# caller added) and waits for them.
stop_started() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  started_pids=()
}
