#!/usr/bin/env bash
# Installs what is missing, builds, and runs a real upload test and a real
# download test.
#
# As root it builds the line lab (lab/lab.sh): an edge host with two lines
# shaped at 50 and 20 Mbit/s whose description file claims 60 and 25, each
# line leading to its own speedtest-node; then `speedtest tx` and `speedtest
# rx` test both lines in parallel. Without root it tests one unshaped line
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

host=()
if [ "$(id -u)" -eq 0 ]; then
  lab/lab.sh up "$lab_id" 50mbit 20mbit
  host=(ip netns exec "sthost-$lab_id")
  start_collector
  for k in 1 2; do
    lab/lab.sh count "$lab_id" "$k" both
    start_node "$work/node$k" ip netns exec "stnode$k-$lab_id" build/bin/speedtest-node \
      --tcp "198.18.$k.2:9000" --tcpsafe "198.18.$k.2:9001"
  done
  cat >"$work/network.json" <<'JSON'
{"type": "multi", "multi_line": [{"nic": "line1", "networkbw": 60}, {"nic": "line2", "networkbw": 25}]}
JSON
  node_list 198.18.1.2:9000 198.18.2.2:9000 >"$work/nodes.json"
  # The download test takes its lines from a dial-up host's description.
  cat >"$work/network-rx.json" <<'JSON'
{"type": "pppoe", "pppoe_config": {"run_mode": "host", "pppoe_nics": [
  {"pppoe_device": "line1", "pppoe_ip": "198.18.1.1", "networkbw": "60"},
  {"pppoe_device": "line2", "pppoe_ip": "198.18.2.1", "networkbw": "25"}]}}
JSON
  node_list 198.18.1.2:9001 198.18.2.2:9001 >"$work/nodes-rx.json"
  write_settings "$work/settings.json" 198.19.255.1 "$report_url"
  echo "== upload test of two lab lines, shaped at 50 and 20 Mbit/s, for $duration"
  set -x
  SPEEDTEST_SETTINGS="$work/settings.json" "${host[@]}" build/bin/speedtest tx \
    --networkV2Json "$work/network.json" --direct_v2 "$work/nodes.json" 100Mb "$duration" 2>build/demo-speedtest.log
  { set +x; } 2>/dev/null
  echo "== download test of the same lines from their nodes for $duration"
  set -x
  SPEEDTEST_SETTINGS="$work/settings.json" "${host[@]}" build/bin/speedtest rx --mode rx_server \
    --networkV2Json "$work/network-rx.json" --direct_v2 "$work/nodes-rx.json" --line_bw 100Mb \
    --duration "$duration" 2>>build/demo-speedtest.log
else
  start_collector
  start_node "$work/node" build/bin/speedtest-node --tcp 127.0.0.1:9000 --tcpsafe 127.0.0.1:9001
  node_list 127.0.0.1:9000 >"$work/nodes.json"
  node_list 127.0.0.1:9001 >"$work/nodes-rx.json"
  write_settings "$work/settings.json" 127.0.0.1 "$report_url"
  echo "== upload test of one loopback line at 50 Mbit/s for $duration (run as root for the two-line lab)"
  set -x
  SPEEDTEST_SETTINGS="$work/settings.json" build/bin/speedtest tx \
    --direct_v2 "$work/nodes.json" 50Mb "$duration" 2>build/demo-speedtest.log
  { set +x; } 2>/dev/null
  echo "== download test of the same line at 50 Mbit/s for $duration"
  set -x
  SPEEDTEST_SETTINGS="$work/settings.json" build/bin/speedtest rx --mode rx_server --bind_ip 127.0.0.1 \
    --direct_v2 "$work/nodes-rx.json" --line_bw 50Mb --duration "$duration" 2>>build/demo-speedtest.log
fi
{ set +x; } 2>/dev/null
echo "== the tool's log lines are in build/demo-speedtest.log"
echo "== the collector's dashboard: $collector/ ${host[*]:+(in the namespace: ${host[*]})}, until the demo ends"
echo "== the fleet table from $collector/api/lines (host, line, direction, last test, NIC p95, contracted, loss, verdict):"
"${host[@]}" curl -sf "$collector/api/lines?format=csv" | awk -F, '
  # The verdict is the last column; the JSON text of "e" before it holds commas.
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  NR > 1 { printf "%s %s %s %s %.1fMb/s of %.1fMb/s loss %.2f%% %s\n", $col["sn"], $col["bnic"], $col["mode"],
                    strftime("%Y-%m-%d %H:%M:%S", $col["et"], 1), $col["nbw_95"] / 1e6, $col["ebw"] / 1e6,
                    $col["alr"] * 100, $NF }'

