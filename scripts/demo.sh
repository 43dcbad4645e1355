#!/usr/bin/env bash
# Installs what is missing, builds, and runs a real upload test and a real
# download test.
#
# As root it builds the line lab (lab/lab.sh): an edge host with two lines
# shaped at 50 and 20 Mbit/s whose description file claims 60 and 25, each
# line leading to its own speedtest-node; then `speedtest tx` and `speedtest
# rx` (one run per line, at its contracted rate) test both lines in
# parallel. Without root it tests one unshaped line
# to a node on loopback. The runs report to a speedtest-collector on the
# tested host's loopback, whose fleet table ends the demo. Everything it
# starts is torn down at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
scripts/build.sh speedtest speedtest-node speedtest-collector

source scripts/node-helpers.sh

duration=${DEMO_DURATION:-20s}
work=$(mktemp -d)
lab_id="$$-demo"
cleanup() {
  stop_started
  if [ "$(id -u)" -eq 0 ]; then lab/lab.sh down "$lab_id"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# start_collector: a collector on the tested host's loopback, with its
# records in the work directory; sets report_url to its endpoint.
start_collector() {
  start_node "$work/collector" "${host[@]}" build/bin/speedtest-collector --listen 127.0.0.1:0 \
    --db "$work/collector.db" --path /report
  collector="http://127.0.0.1:$(listen_port "$work/collector" http)"
  report_url="$collector/report"
}

# The demo host's serial number (both readers' files), read below a host root whose /proc is the
# real one (so the lines' counters are still the host's own).
host_root="$work/root"
mkdir -p "$host_root/etc/mestra" "$host_root/tmp"
echo DEMO-SN-0001 >"$host_root/etc/mestra/miner_sn"
printf DEMO-SN-0001 >"$host_root/tmp/.efuse_sn"
ln -s /proc "$host_root/proc"
run_speedtest() { SPEEDTEST_SETTINGS="$work/settings.json" SPEEDTEST_HOST_ROOT="$host_root" "$@"; }

host=()
if [ "$(id -u)" -eq 0 ]; then
  lab/lab.sh up "$lab_id" 50mbit 20mbit
  host=(ip netns exec "sthost-$lab_id")
  start_collector
  # Every node listens on the address each line reaches through its own
  # device only, as a node out on the network is reached through any line:
  # one node list serves both lines, and no line waits on a node it cannot
  # reach.
  for k in 1 2; do
    lab/lab.sh count "$lab_id" "$k" both
    start_node "$work/node$k" ip netns exec "stnode$k-$lab_id" build/bin/speedtest-node \
      --tcp 198.19.255.1:9000 --tcpsafe 198.19.255.1:9001
  done
  cat >"$work/network.json" <<'JSON'
{"type": "multi", "multi_line": [{"nic": "line1", "networkbw": 60}, {"nic": "line2", "networkbw": 25}]}
JSON
  node_list 198.19.255.1:9000 >"$work/nodes.json"
  node_list 198.19.255.1:9001 >"$work/nodes-rx.json"
  write_settings "$work/settings.json" 198.19.255.1 "$report_url"
  echo "== upload test of two lab lines, shaped at 50 and 20 Mbit/s, for $duration"
  set -x
  run_speedtest "${host[@]}" build/bin/speedtest tx \
    --networkV2Json "$work/network.json" --direct_v2 "$work/nodes.json" 100Mb "$duration" 2>build/demo-speedtest.log
  { set +x; } 2>/dev/null
  # A download takes one contracted rate for all its lines: each line's
  # own, as the description file gives it, takes a run of its own.
  echo "== download test of the same lines from their nodes for $duration, both at once (line 2's output follows line 1's)"
  set -x
  run_speedtest "${host[@]}" build/bin/speedtest rx --mode rx_server --bind_ip 198.18.2.1 --bind_nic line2 \
    --direct_v2 "$work/nodes-rx.json" --line_bw 25Mb --duration "$duration" >"$work/rx-line2.out" \
    2>>build/demo-speedtest.log &
  line2=$!
  run_speedtest "${host[@]}" build/bin/speedtest rx --mode rx_server --bind_ip 198.18.1.1 --bind_nic line1 \
    --direct_v2 "$work/nodes-rx.json" --line_bw 60Mb --duration "$duration" 2>>build/demo-speedtest.log
  wait "$line2"
  { set +x; } 2>/dev/null
  cat "$work/rx-line2.out"
else
  start_collector
  start_node "$work/node" build/bin/speedtest-node --tcp 127.0.0.1:9000 --tcpsafe 127.0.0.1:9001
  node_list 127.0.0.1:9000 >"$work/nodes.json"
  node_list 127.0.0.1:9001 >"$work/nodes-rx.json"
  write_settings "$work/settings.json" 127.0.0.1 "$report_url"
  echo "== upload test of one loopback line at 50 Mbit/s for $duration (run as root for the two-line lab)"
  set -x
  run_speedtest build/bin/speedtest tx --direct_v2 "$work/nodes.json" 50Mb "$duration" 2>build/demo-speedtest.log
  { set +x; } 2>/dev/null
  echo "== download test of the same line at 50 Mbit/s for $duration"
  set -x
  run_speedtest build/bin/speedtest rx --mode rx_server --bind_ip 127.0.0.1 \
    --direct_v2 "$work/nodes-rx.json" --line_bw 50Mb --duration "$duration" 2>>build/demo-speedtest.log
fi
{ set +x; } 2>/dev/null
echo "== the tool's log lines are in build/demo-speedtest.log"
echo "== the collector's dashboard: $collector/ ${host[*]:+(in the namespace: ${host[*]})}, until the demo ends"
echo "== the fleet table from $collector/api/lines (host, line, direction, last test, NIC p95, contracted, loss, verdict, tests in the window that met it):"
"${host[@]}" curl -sf "$collector/api/lines?format=csv" | awk -F, '
  # The JSON text of "e" holds commas: the columns after it (host, line,
  # judged_on, window_tests, window_met, verdict) are counted from the end.
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  NR > 1 { printf "%s %s %s %s %.1fMb/s of %.1fMb/s loss %.2f%% %s (%s of %s)\n", $(NF - 5), $(NF - 4), $col["mode"],
                    strftime("%Y-%m-%d %H:%M:%S", $col["et"], 1), $col["nbw_95"] / 1e6, $col["ebw"] / 1e6,
                    $col["alr"] * 100, $NF, $(NF - 1), $(NF - 2) }'

