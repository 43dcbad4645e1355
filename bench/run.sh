#!/usr/bin/env bash
# Measures speedtest against iperf3, the field's reference measuring tool,
# and prints one markdown table; bench/RESULTS.md gets the same table with
# the date and the machine. Not part of CI.
#
#   bench/run.sh [MEASUREMENT...]     every measurement by default
#
#   1  unpaced upload throughput on loopback, 1 and 8 connections
#   2  pacing accuracy at 100 Mb/s and 1 Gb/s on an unshaped lab line
#   3  CPU seconds per GB moved at 1 Gb/s (the 1 Gb/s runs of 2, and a
#      download at 1 Gb/s against iperf3 -R)
#   4  accuracy of the NIC and application rates on shaped lab lines, and
#      the rates on long lossy lab lines (delay and random loss each way)
#      beside iperf3 with 8 streams
#   5  one line of 1000 connections; ten lines of 1000 to one node; 8
#      shaped lab lines at once
#   6  frame encode and decode against memcpy (bench/frame_codec_bench.cpp)
#   7  collector ingest from 50 senders into SQLite, the read API's
#      answer for a year of one line's hourly records, and the fleet's
#      views over 10,000 lines and 10 million records, on SQLite and
#      PostgreSQL (bench/collector_bench.cpp); the collector program under
#      slow clients and floods (bench/collector_hostile_bench.cpp)
#
# It installs what is missing and builds the programs it runs into build/,
# or into the build directory BUILD_DIR names. The lab measurements (2, 3,
# 4 and the 8 lines of 5) need root (lab/lab.sh); without it their rows say
# so. Traffic stays on loopback and inside the lab's namespaces, which are
# torn down on exit. Raw outputs are kept in <build dir>/bench-run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-helpers.sh

build_dir=${BUILD_DIR:-build}
bin=$build_dir/bin
work=$build_dir/bench-run
rows=()
lab_ids=()

cleanup() {
  stop_started
  local id
  for id in "${lab_ids[@]}"; do lab/lab.sh down "$id"; done
}
trap cleanup EXIT

say() { echo "== $*" >&2; }

is_root() { [ "$(id -u)" -eq 0 ]; }

install_tools() {
  scripts/install-deps.sh
  local missing=() tool sudo=""
  for tool in iperf3 jq; do command -v "$tool" >/dev/null || missing+=("$tool"); done
  [ ${#missing[@]} -eq 0 ] && return
  is_root || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_programs() {
  [ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" --target speedtest speedtest-node lab-relay frame_codec_bench collector_bench \
    collector_hostile_bench
}

# ---- arithmetic and the table -------------------------------------------

# calc FORMAT EXPRESSION: an awk expression printed with a printf format.
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# holds CONDITION: "yes" when the awk condition is true, else "no".
holds() { awk "BEGIN { print ($1) ? \"yes\" : \"no\" }"; }

# row NUMBER MEASURE OURS IPERF3 RESULT TARGET HOLDS; an empty cell reads "—".
row() {
  local line="|" cell
  for cell in "$@"; do line+=" ${cell:-—} |"; done
  rows+=("$line")
}

needs_root_row() { row "$1" "$2" "needs root" "" "" "$3" ""; }

table() {
  echo "| # | measure | ours | iperf3 | ratio/result | target | holds? |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
}

# ---- processes ----------------------------------------------------------

# launch NS OUT ERR COMMAND...: starts COMMAND in the background inside
# network namespace NS ("" for this one); $launched is its process id.
launch() {
  local ns=$1 out=$2 err=$3
  shift 3
  if [ -n "$ns" ]; then set -- ip netns exec "$ns" "$@"; fi
  "$@" >"$out" 2>"$err" &
  launched=$!
  started_pids+=("$launched")
}

# watch_process PID OUT: until PID ends, keeps in OUT its CPU time in clock
# ticks (user and system, its reaped children's included), its peak
# resident size in kB (VmHWM), its highest thread count and its own CPU
# time (its children's left out), sampled every 0.1 s without starting a
# process.
watch_process() {
  local pid=$1 out=$2 stat fields key value ticks=0 hwm=0 threads=0 own=0
  while read -r stat 2>/dev/null <"/proc/$pid/stat"; do
    read -ra fields <<<"${stat##*) }"
    [ "${fields[0]}" = Z ] && break
    own=$((fields[11] + fields[12]))
    ticks=$((own + fields[13] + fields[14]))
    while read -r key value _; do
      case "$key" in
        VmHWM:) ((value > hwm)) && hwm=$value ;;
        Threads:) ((value > threads)) && threads=$value ;;
      esac
    done 2>/dev/null <"/proc/$pid/status" || true
    echo "$ticks $hwm $threads $own" >"$out"
    sleep 0.1
  done
}

# proc_field NAME FIELD: cpu (seconds), own_cpu (seconds, without its
# children), hwm_kb or threads from NAME.proc.
proc_field() {
  local ticks hwm threads own
  read -r ticks hwm threads own <"$work/$1.proc"
  case "$2" in
    cpu) calc %.2f "$ticks / $(getconf CLK_TCK)" ;;
    own_cpu) calc %.2f "$own / $(getconf CLK_TCK)" ;;
    hwm_kb) echo "$hwm" ;;
    threads) echo "$threads" ;;
  esac
}

# run_watched NAME NS COMMAND...: runs COMMAND inside NS to its end, with
# NAME.out, NAME.log and NAME.proc (see watch_process) in the work folder.
run_watched() {
  local name=$1 ns=$2
  shift 2
  launch "$ns" "$work/$name.out" "$work/$name.log" "$@"
  local pid=$launched
  watch_process "$pid" "$work/$name.proc"
  wait "$pid" || { echo "run.sh: $name failed: $(tail -3 "$work/$name.log")" >&2; return 1; }
  forget_pid "$pid"
}

# run_speedtest NAME NS ARGS...: speedtest ARGS, with the settings for NS.
run_speedtest() {
  local name=$1 ns=$2 settings=$work/settings-loopback.json
  shift 2
  [ -n "$ns" ] && settings=$work/settings-lab.json
  run_watched "$name" "$ns" env SPEEDTEST_SETTINGS="$settings" "$bin/speedtest" "$@"
}

# result NAME JQ: a field of the JSON result in NAME.out (the first one).
result() { sed -n '/^{/,$p' "$work/$1.out" | jq -s "first | $2"; }

# progress NAME FIELD [TARGET]: from the per-second SUM rows of NAME.out
# that carry traffic, leaving out each line's first (a partial second), one
# row per line: its SUM label, the mean of FIELD (bps, nicSendBps, nicSend,
# nicRecv, ...) in bits per second and, with TARGET, the largest relative
# deviation from TARGET.
progress() {
  awk -v field="$2" -v target="${3:-0}" '
    /^SUM/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); value[kv[1]] = kv[2] + 0 }
      if (value["bps"] <= 0 || seen[$1]++ == 0) next
      rate = value[field] * 1e6; sum[$1] += rate; n[$1]++
      d = target > 0 ? rate / target - 1 : 0
      if (d < 0) d = -d
      if (d > worst[$1]) worst[$1] = d
    }
    END { for (line in n) printf "%s %.0f %.4f\n", line, sum[line] / n[line], worst[line] }' "$work/$1.out"
}

# conn_spread NAME: from the per-connection rows of NAME.out, the worst
# deviation of a connection's whole-test blocks from the connections' mean,
# and how many rows after each connection's first show no traffic.
conn_spread() {
  awk '
    /^ *[0-9]+: conned=/ {
      id = $1; n = $NF; gsub(/.*\(|\)/, "", n); blocks[id] = n
      rate = $3; gsub(/bps=|Mb\/s/, "", rate)
      if (seen[id]++ && rate + 0 == 0) zero++
    }
    END {
      for (id in blocks) { sum += blocks[id]; count++ }
      mean = sum / count
      for (id in blocks) { d = blocks[id] / mean - 1; if (d < 0) d = -d; if (d > worst) worst = d }
      printf "%f %d\n", worst, zero
    }' "$work/$1.out"
}

# iperf3_pair NAME SERVER_NS CLIENT_NS ADDRESS ARGS...: one iperf3 test from
# CLIENT_NS to a one-off server at ADDRESS in SERVER_NS; NAME-client.* and
# NAME-server.* as run_watched leaves them, the client's report in JSON.
iperf3_pair() {
  local name=$1 server_ns=$2 client_ns=$3 address=$4
  shift 4
  local port
  port=$(free_port "$server_ns")
  launch "$server_ns" "$work/$name-server.out" "$work/$name-server.log" iperf3 -s -1 -B "$address" -p "$port"
  local server=$launched
  watch_process "$server" "$work/$name-server.proc" &
  local watcher=$!
  wait_listening "$server_ns" "$port"
  run_watched "$name-client" "$client_ns" iperf3 -c "$address" -p "$port" --json "$@"
  wait "$server" || true
  forget_pid "$server"
  wait "$watcher"
}

# ss_in NS ARGS...: ss inside network namespace NS ("" for this one).
ss_in() {
  local ns=$1
  shift
  if [ -n "$ns" ]; then ip netns exec "$ns" ss "$@"; else ss "$@"; fi
}

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    [ -z "$(ss_in "$1" -Hltn "sport = :$port")" ] && echo "$port" && return
  done
}

wait_listening() {
  for _ in $(seq 100); do
    [ -n "$(ss_in "$1" -Hltn "sport = :$2")" ] && return 0
    sleep 0.05
  done
  echo "run.sh: nothing listens on port $2" >&2
  return 1
}

# iperf3_rate NAME: the bits per second the iperf3 client NAME sent.
iperf3_rate() { jq '.end.sum_sent.bits_per_second' "$work/$1-client.out"; }

# ---- the lab ------------------------------------------------------------

# lab_up NAME RATE...: a lab with one line per tc RATE (lab/lab.sh), whose
# id lands in $lab_id. Namespace sthost-ID is the edge host, stnodeK-ID the
# far end of line K.
lab_up() {
  lab_id="$$-$1"
  shift
  lab_ids+=("$lab_id")
  lab/lab.sh up "$lab_id" "$@" >&2
}

lab_down() {
  stop_started
  lab/lab.sh down "$1"
}

# lab_nodes ID LINES: a speedtest-node at the far end of every line, the
# framed sink on port 9000 and the authenticated source on 9001.
lab_nodes() {
  local id=$1 lines=$2 k
  for ((k = 1; k <= lines; k++)); do
    start_node "$work/node-$id-$k" ip netns exec "stnode$k-$id" "$bin/speedtest-node" \
      --tcp "198.18.$k.2:9000" --tcpsafe "198.18.$k.2:9001"
  done
}

# ---- the measurements ---------------------------------------------------

measure_unpaced() {
  say "1: unpaced upload on loopback"
  start_node "$work/m1-node" "$bin/speedtest-node" --tcp 127.0.0.1:0
  node_list "127.0.0.1:$(listen_port "$work/m1-node" tcp)" >"$work/m1-nodes.json"
  local conns ours steady theirs
  for conns in 1 8; do
    run_speedtest "m1-ours-$conns" "" tx --json --direct_v2 "$work/m1-nodes.json" --count "$conns" 100Gb 10s
    ours=$(result "m1-ours-$conns" .SendBitps)
    read -r _ steady _ < <(progress "m1-ours-$conns" bps)
    iperf3_pair "m1-iperf3-$conns" "" "" 127.0.0.1 -P "$conns" -t 10
    theirs=$(iperf3_rate "m1-iperf3-$conns")
    row 1 "unpaced upload, $conns connection$( ((conns > 1)) && echo s), loopback, default blocks, Gb/s" \
      "$(calc '%.2f (per second %.2f)' "$ours / 1e9, $steady / 1e9")" "$(calc %.2f "$theirs / 1e9")" \
      "$(calc '%.2f (per second %.2f)' "$ours / $theirs, $steady / $theirs")" "≥ 1.0" "$(holds "$ours >= $theirs")"
  done
  stop_started
}

# One paced 10 s upload of ours and of iperf3 over lab ID's line 1, each
# with our default connection count and block; adds the pacing rows and,
# at 1 Gb/s, the CPU rows.
paced_pair() {
  local id=$1 rate=$2 rate_bits=$3 conns=$4 label="${2%[MG]b} ${2: -2}/s" name="m2-$2"
  local node_pid node_watch
  start_node "$work/$name-node" ip netns exec "stnode1-$id" "$bin/speedtest-node" --tcp 198.18.1.2:9000
  node_pid=${started_pids[-1]}
  watch_process "$node_pid" "$work/$name-node.proc" &
  node_watch=$!
  node_list 198.18.1.2:9000 >"$work/$name-nodes.json"
  run_speedtest "$name-ours" "sthost-$id" tx --json --bind_nic line1 --direct_v2 "$work/$name-nodes.json" "$rate" 10s
  stop_pid "$node_pid"
  wait "$node_watch"
  iperf3_pair "$name-iperf3" "stnode1-$id" "sthost-$id" 198.18.1.2 \
    -P "$conns" -b "$(calc %.0f "$rate_bits / $conns")" -l 32000 -t 10

  local ours steady ours_dev theirs theirs_dev
  ours=$(result "$name-ours" .SendBitps)
  read -r _ steady ours_dev < <(progress "$name-ours" bps "$rate_bits")
  theirs=$(iperf3_rate "$name-iperf3")
  theirs_dev=$(jq --argjson target "$rate_bits" \
    '[.intervals[1:][].sum.bits_per_second / $target - 1 | fabs] | max' "$work/$name-iperf3-client.out")
  row 2 "pacing at $label, achieved/target over 10 s" \
    "$(calc '%.3f (per second %.3f)' "$ours / $rate_bits, $steady / $rate_bits")" \
    "$(calc %.3f "$theirs / $rate_bits")" "$(calc %.3f "$ours / $theirs")" "" ""
  row 2 "pacing at $label, worst per-second deviation after the 1st" \
    "$(calc %.1f%% "$ours_dev * 100")" "$(calc %.1f%% "$theirs_dev * 100")" "" "≤ 0.5%" \
    "$(holds "$ours_dev <= 0.005")"
  local spread zeros theirs_spread
  read -r spread zeros < <(conn_spread "$name-ours")
  theirs_spread=$(jq '[.end.streams[].sender.bytes] | (add / length) as $m | map(. / $m - 1 | fabs) | max' \
    "$work/$name-iperf3-client.out")
  row 2 "pacing at $label, $conns connections: worst deviation of one's blocks from their mean; zero rows" \
    "$(calc %.1f%% "$spread * 100"); $zeros" "$(calc %.1f%% "$theirs_spread * 100")" "" "≤ 10%; 0" \
    "$(holds "$spread <= 0.1 && $zeros == 0")"
  if ((rate_bits == 1000000000)); then cpu_rows "$name"; fi
}

# CPU seconds per GB moved, from the runs of paced_pair NAME.
cpu_rows() {
  local name=$1 ours_gb theirs_gb side ours theirs goal
  ours_gb=$(result "$name-ours" '.SumSendByte / 1e9')
  theirs_gb=$(jq '.end.sum_sent.bytes / 1e9' "$work/$name-iperf3-client.out")
  for side in client node; do
    if [ "$side" = client ]; then
      ours=$(proc_field "$name-ours" cpu) theirs=$(proc_field "$name-iperf3-client" cpu) goal=1.0
    else
      ours=$(proc_field "$name-node" cpu) theirs=$(proc_field "$name-iperf3-server" cpu) goal=1.2
    fi
    row 3 "CPU s/GB at 1 Gb/s, our $side vs iperf3's" \
      "$(calc %.3f "$ours / $ours_gb")" "$(calc %.3f "$theirs / $theirs_gb")" \
      "$(calc %.2f "($ours / $ours_gb) / ($theirs / $theirs_gb)")" "≤ $goal" \
      "$(holds "($ours / $ours_gb) / ($theirs / $theirs_gb) <= $goal")"
  done
  # The upload's loss prober runs ping over and over as child processes,
  # which the figure above includes and iperf3 has no counterpart of.
  ours=$(proc_field "$name-ours" own_cpu) theirs=$(proc_field "$name-iperf3-client" cpu)
  row 3 "CPU s/GB at 1 Gb/s, our client without its loss prober's ping children vs iperf3's" \
    "$(calc %.3f "$ours / $ours_gb")" "$(calc %.3f "$theirs / $theirs_gb")" \
    "$(calc %.2f "($ours / $ours_gb) / ($theirs / $theirs_gb)")" "" ""
}

measure_pacing() {
  say "2, 3: pacing and CPU cost on an unshaped lab line (tbf at 10gbit)"
  if ! is_root; then
    needs_root_row 2 "pacing at 100 Mb/s and 1 Gb/s" "≤ 0.5% per second"
    needs_root_row 3 "CPU s/GB at 1 Gb/s" "client ≤ 1.0, node ≤ 1.2"
    return
  fi
  lab_up pace 10gbit
  paced_pair "$lab_id" 100Mb 100000000 6
  paced_pair "$lab_id" 1Gb 1000000000 51
  download_pair "$lab_id" 1Gb 1000000000 51
  lab_down "$lab_id"
}

# One 10 s download of ours at RATE and of iperf3 -R over lab ID's line 1,
# each with our default connection count and block; adds the CPU row of
# both ends together.
download_pair() {
  local id=$1 rate=$2 rate_bits=$3 conns=$4 name="m3-down-$2"
  local node_pid node_watch
  start_node "$work/$name-node" ip netns exec "stnode1-$id" "$bin/speedtest-node" --tcpsafe 198.18.1.2:9001
  node_pid=${started_pids[-1]}
  watch_process "$node_pid" "$work/$name-node.proc" &
  node_watch=$!
  node_list 198.18.1.2:9001 >"$work/$name-nodes.json"
  run_speedtest "$name-ours" "sthost-$id" rx --json --mode rx_server --bind_ip 198.18.1.1 --stat_nic line1 \
    --direct_v2 "$work/$name-nodes.json" --line_bw "$rate" --duration 10s
  stop_pid "$node_pid"
  wait "$node_watch"
  iperf3_pair "$name-iperf3" "stnode1-$id" "sthost-$id" 198.18.1.2 \
    -R -P "$conns" -b "$(calc %.0f "$rate_bits / $conns")" -l 32000 -t 10

  local ours_gb theirs_gb ours theirs
  ours_gb=$(result "$name-ours" '.SumRecvByte / 1e9')
  theirs_gb=$(jq '.end.sum_received.bytes / 1e9' "$work/$name-iperf3-client.out")
  ours=$(calc %.2f "$(proc_field "$name-ours" cpu) + $(proc_field "$name-node" cpu)")
  theirs=$(calc %.2f "$(proc_field "$name-iperf3-client" cpu) + $(proc_field "$name-iperf3-server" cpu)")
  row 3 "download CPU s/GB at ${rate%[MG]b} ${rate: -2}/s, our client + node vs iperf3 -R client + server" \
    "$(calc %.3f "$ours / $ours_gb")" "$(calc %.3f "$theirs / $theirs_gb")" \
    "$(calc %.2f "($ours / $ours_gb) / ($theirs / $theirs_gb)")" "≤ 1.0" \
    "$(holds "($ours / $ours_gb) / ($theirs / $theirs_gb) <= 1.0")"
}

# Shaped rates of measurement 4, in Mbit/s; each test asks for 20% more,
# as a line whose description claims more than it carries.
readonly ACCURACY_RATES=(50 200 800)
readonly ACCURACY_SECONDS=30

measure_accuracy() {
  say "4: accuracy on lines shaped at ${ACCURACY_RATES[*]} Mbit/s, ${ACCURACY_SECONDS} s per test"
  if ! is_root; then
    needs_root_row 4 "accuracy on shaped lines" "NIC within 2%; app ≥ 0.94"
    return
  fi
  local rates=() mbit k
  for mbit in "${ACCURACY_RATES[@]}"; do rates+=("${mbit}mbit"); done
  lab_up acc "${rates[@]}"
  lab_nodes "$lab_id" ${#rates[@]}
  for ((k = 1; k <= ${#rates[@]}; k++)); do
    accuracy_line "$lab_id" "$k" "${ACCURACY_RATES[k - 1]}" upload
    accuracy_line "$lab_id" "$k" "${ACCURACY_RATES[k - 1]}" download
  done
  lab_down "$lab_id"
  local long ms permille
  for long in "${LONG_LINES[@]}"; do
    read -r mbit ms permille <<<"$long"
    lab_up long "${mbit}mbit"
    LAB_RELAY=$bin/lab-relay lab/lab.sh delay "$lab_id" 1 "$ms" "$permille" >&2
    lab_nodes "$lab_id" 1
    long_line "$lab_id" "$mbit" "$ms" "$permille" upload
    long_line "$lab_id" "$mbit" "$ms" "$permille" download
    lab_down "$lab_id"
  done
}

# Long lossy lines of measurement 4: "Mbit/s, ms and permille lost each way".
readonly LONG_LINES=("100 25 2" "200 40 5")
readonly LONG_SECONDS=20

# long_line ID MBIT MS PERMILLE DIRECTION: one test of ours at the line's
# rate, as an operator runs it, and one of iperf3 with 8 streams.
long_line() {
  local id=$1 mbit=$2 ms=$3 permille=$4 direction=$5 name="m4-long-$2-$5"
  local shaped=$((mbit * 1000000)) nic_field app_field nic_progress iperf3_reverse=()
  if [ "$direction" = upload ]; then
    node_list 198.18.1.2:9000 >"$work/$name-nodes.json"
    run_speedtest "$name" "sthost-$id" tx --json --bind_nic line1 --direct_v2 "$work/$name-nodes.json" \
      "${mbit}Mb" "${LONG_SECONDS}s"
    nic_field=.SendNicBitps app_field=.SendBitps nic_progress=nicSendBps
  else
    node_list 198.18.1.2:9001 >"$work/$name-nodes.json"
    run_speedtest "$name" "sthost-$id" rx --json --mode rx_server --bind_ip 198.18.1.1 --stat_nic line1 \
      --direct_v2 "$work/$name-nodes.json" --line_bw "${mbit}Mb" --duration "${LONG_SECONDS}s"
    nic_field=.RecvNicBitps app_field=.RecvBitps nic_progress=nicRecv iperf3_reverse=(-R)
  fi
  iperf3_pair "$name-iperf3" "stnode1-$id" "sthost-$id" 198.18.1.2 -P 8 -t 10 "${iperf3_reverse[@]}"

  local nic app nic_steady app_steady theirs
  line_rates "$name" "$shaped"
  row 4 "$direction on a $mbit Mbit/s line, $ms ms and $(calc %.1f "$permille / 10")% lost each way: NIC, app rate / line" \
    "$(calc '%.3f, %.3f (per second %.3f, %.3f)' "$nic, $app, $nic_steady / $shaped, $app_steady / $shaped")" \
    "app $(calc %.3f "$theirs") (-P 8)" "app per second / iperf3: $(calc %.3f "$app_steady / $shaped / $theirs")" \
    "NIC per second ≥ 0.97; app ≥ 0.98 × iperf3" \
    "$(holds "$nic_steady / $shaped >= 0.97 && $app_steady / $shaped >= 0.98 * $theirs")"
}

# line_rates NAME SHAPED: of run NAME and its iperf3 pair, into the
# caller's nic and app (whole test, shares of SHAPED), nic_steady and
# app_steady (per second, bit/s) and theirs (iperf3's, a share of SHAPED);
# the caller's nic_field, app_field and nic_progress name what to read.
line_rates() {
  local name=$1 shaped=$2
  nic=$(result "$name" "$nic_field / $shaped")
  app=$(result "$name" "$app_field / $shaped")
  read -r _ nic_steady _ < <(progress "$name" "$nic_progress")
  read -r _ app_steady _ < <(progress "$name" bps)
  theirs=$(jq --argjson shaped "$shaped" '.end.sum_received.bits_per_second / $shaped' "$work/$name-iperf3-client.out")
}

# accuracy_line ID LINE MBIT DIRECTION: one test of ours and of iperf3.
accuracy_line() {
  local id=$1 k=$2 mbit=$3 direction=$4 name="m4-$2-$4"
  local host="sthost-$id" ask="$((mbit * 6 / 5))Mb" shaped=$((mbit * 1000000))
  local nic_field app_field nic_progress iperf3_reverse=()
  lab/lab.sh count "$id" "$k" "$direction"
  if [ "$direction" = upload ]; then
    node_list "198.18.$k.2:9000" >"$work/$name-nodes.json"
    run_speedtest "$name" "$host" tx --json --bind_nic "line$k" --direct_v2 "$work/$name-nodes.json" \
      "$ask" "${ACCURACY_SECONDS}s"
    nic_field=.SendNicBitps app_field=.SendBitps nic_progress=nicSendBps
  else
    node_list "198.18.$k.2:9001" >"$work/$name-nodes.json"
    run_speedtest "$name" "$host" rx --json --mode rx_server --bind_ip "198.18.$k.1" --stat_nic "line$k" \
      --direct_v2 "$work/$name-nodes.json" --line_bw "$ask" --duration "${ACCURACY_SECONDS}s"
    nic_field=.RecvNicBitps app_field=.RecvBitps nic_progress=nicRecv iperf3_reverse=(-R)
  fi
  iperf3_pair "$name-iperf3" "stnode$k-$id" "$host" "198.18.$k.2" -t 10 "${iperf3_reverse[@]}"

  local nic app nic_steady app_steady theirs
  line_rates "$name" "$shaped"
  row 4 "$direction on a line shaped at $mbit Mbit/s: NIC, app rate / shaped" \
    "$(calc '%.3f, %.3f' "$nic, $app")" "app $(calc %.3f "$theirs")" \
    "$(calc 'per second: %.3f, %.3f' "$nic_steady / $shaped, $app_steady / $shaped")" \
    "NIC 0.98–1.02; app ≥ 0.94" "$(holds "$nic >= 0.98 && $nic <= 1.02 && $app >= 0.94")"
}

readonly SCALE_CONNECTIONS=1000

measure_scale() {
  say "5: $SCALE_CONNECTIONS connections on one loopback line"
  connections_at_scale
  say "5: $SCALE_LINES loopback lines of $SCALE_CONNECTIONS connections to one node"
  lines_at_scale
  say "5: 8 lab lines shaped at 50 Mbit/s at once"
  if is_root; then eight_lines; else needs_root_row 5 "8 lab lines at once" "each within 3%"; fi
}

# A connection counts as connected once the kernel lists it as established
# towards the node; the clock starts when the log says the tester started
# ("start to speedtest", after the node list and the reachability probe).
connections_at_scale() {
  local name=m5-scale port
  start_node "$work/$name-node" "$bin/speedtest-node" --tcp 127.0.0.1:0
  port=$(listen_port "$work/$name-node" tcp)
  node_list "127.0.0.1:$port" >"$work/$name-nodes.json"
  local start=$EPOCHREALTIME
  launch "" "$work/$name.out" "$work/$name.log" env SPEEDTEST_SETTINGS="$work/settings-loopback.json" \
    "$bin/speedtest" tx --direct_v2 "$work/$name-nodes.json" --count "$SCALE_CONNECTIONS" 1Gb 10s
  local pid=$launched
  watch_process "$pid" "$work/$name.proc" &
  local watcher=$! tester_start="" all_connected=""
  while kill -0 "$pid" 2>/dev/null && [ -z "$all_connected" ]; do
    if [ -z "$tester_start" ] && grep -q '"msg":"start to speedtest' "$work/$name.log"; then
      tester_start=$EPOCHREALTIME
    fi
    if (($(ss -Htn state established "( dport = :$port )" | wc -l) >= SCALE_CONNECTIONS)); then
      all_connected=$EPOCHREALTIME
    fi
    sleep 0.05
  done
  wait "$pid"
  forget_pid "$pid"
  wait "$watcher"
  stop_started

  local rss_mb threads connected
  rss_mb=$(calc %.0f "$(proc_field "$name" hwm_kb) / 1024")
  threads=$(proc_field "$name" threads)
  row 5 "$SCALE_CONNECTIONS connections: peak RSS of the client, MB" "$rss_mb" "" "" "≤ 200" "$(holds "$rss_mb <= 200")"
  local thread_goal=$((2 * $(nproc) + 8))
  row 5 "$SCALE_CONNECTIONS connections: client threads" "$threads" "" "" "≤ 2 × cores + 8 = $thread_goal" \
    "$(holds "$threads <= $thread_goal")"
  if [ -z "$all_connected" ]; then
    row 5 "$SCALE_CONNECTIONS connections: all connected, s after the tester started" "never" "" "" "≤ 3" "no"
    return
  fi
  connected=$(calc %.2f "$all_connected - ${tester_start:-$start}")
  row 5 "$SCALE_CONNECTIONS connections: all connected, s after the tester started" "$connected" "" \
    "$(calc '%.2f s after speedtest started' "$all_connected - $start")" "≤ 3" "$(holds "$connected <= 3")"
}

readonly SCALE_LINES=10

# Every line is the loopback device; the clock starts when the log says the
# first line's tester started. Each line uploads at 100 Mb/s.
lines_at_scale() {
  local name=m5-lines-scale port k lines=() total=$((SCALE_LINES * SCALE_CONNECTIONS))
  start_node "$work/$name-node" "$bin/speedtest-node" --tcp 127.0.0.1:0
  local node_pid=${started_pids[-1]}
  watch_process "$node_pid" "$work/$name-node.proc" &
  local node_watch=$!
  port=$(listen_port "$work/$name-node" tcp)
  node_list "127.0.0.1:$port" >"$work/$name-nodes.json"
  for ((k = 0; k < SCALE_LINES; k++)); do lines+=('{"nic": "lo", "networkbw": 100}'); done
  local joined
  printf -v joined '%s, ' "${lines[@]}"
  echo "{\"type\": \"multi_line\", \"multi_line\": [${joined%, }]}" >"$work/$name-network.json"
  launch "" "$work/$name.out" "$work/$name.log" env SPEEDTEST_SETTINGS="$work/settings-loopback.json" \
    "$bin/speedtest" tx --networkV2Json "$work/$name-network.json" --direct_v2 "$work/$name-nodes.json" \
    --count "$SCALE_CONNECTIONS" 100Mb 10s
  local pid=$launched
  watch_process "$pid" "$work/$name.proc" &
  local watcher=$! tester_start="" all_connected="" running_threads=""
  while kill -0 "$pid" 2>/dev/null && [ -z "$all_connected" ]; do
    if [ -z "$tester_start" ] && grep -q '"msg":"start to speedtest' "$work/$name.log"; then
      tester_start=$EPOCHREALTIME
    fi
    if (($(ss -Htn state established "( dport = :$port )" | wc -l) >= total)); then
      all_connected=$EPOCHREALTIME
      running_threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
    fi
    sleep 0.05
  done
  wait "$pid"
  forget_pid "$pid"
  wait "$watcher"
  stop_pid "$node_pid"
  wait "$node_watch"

  local side rss_mb threads connected label="$SCALE_LINES lines of $SCALE_CONNECTIONS connections"
  local thread_goal=$((2 * $(nproc) + 8))
  for side in client node; do
    local proc=$name
    [ "$side" = node ] && proc=$name-node
    rss_mb=$(calc %.0f "$(proc_field "$proc" hwm_kb) / 1024")
    row 5 "$label: peak RSS of the $side, MB" "$rss_mb" "" "" "≤ 300" "$(holds "$rss_mb <= 300")"
  done
  # The builder threads end once no line is left to build: the goal holds
  # for the lines as they run and for the peak of their start alike.
  threads=${running_threads:-0}
  local peak
  peak=$(proc_field "$name" threads)
  row 5 "$label: client threads while the lines run" "$threads" "" \
    "at most $peak, while the lines start" "≤ 2 × cores + 8 = $thread_goal" \
    "$(holds "$threads > 0 && $threads <= $thread_goal && $peak <= $thread_goal")"
  threads=$(proc_field "$name-node" threads)
  row 5 "$label: node threads" "$threads" "" "" "≤ 2 × cores + 8 = $thread_goal" "$(holds "$threads <= $thread_goal")"
  if [ -z "$all_connected" ] || [ -z "$tester_start" ]; then
    row 5 "$label: all connected, s after the testers started" "never" "" "" "≤ 5" "no"
    return
  fi
  connected=$(calc %.2f "$all_connected - $tester_start")
  row 5 "$label: all connected, s after the testers started" "$connected" "" "" "≤ 5" "$(holds "$connected <= 5")"
}

# Every node listens on the lab's ping target, which each line reaches
# through its own device: one node list serves all lines, and no line spends
# its test probing the nodes behind the others.
eight_lines() {
  local k lines=() name=m5-lines shaped=50000000 target=198.19.255.1:9000
  lab_up lines 50mbit 50mbit 50mbit 50mbit 50mbit 50mbit 50mbit 50mbit
  for k in 1 2 3 4 5 6 7 8; do
    start_node "$work/node-$lab_id-$k" ip netns exec "stnode$k-$lab_id" "$bin/speedtest-node" --tcp "$target"
    lab/lab.sh count "$lab_id" "$k" upload
    lines+=("{\"nic\": \"line$k\", \"networkbw\": 60}")
  done
  local joined
  printf -v joined '%s, ' "${lines[@]}"
  echo "{\"type\": \"multi_line\", \"multi_line\": [${joined%, }]}" >"$work/$name-network.json"
  node_list "$target" >"$work/$name-nodes.json"
  run_speedtest "$name" "sthost-$lab_id" tx --json --networkV2Json "$work/$name-network.json" \
    --direct_v2 "$work/$name-nodes.json" 60Mb "${ACCURACY_SECONDS}s"
  lab_down "$lab_id"

  local worst steady
  worst=$(result "$name" "[.rlts[].SendNicBitps / $shaped - 1 | fabs] | max")
  steady=$(progress "$name" nicSendBps | awk -v shaped="$shaped" '
    { d = $2 / shaped - 1; if (d < 0) d = -d; if (d > worst) worst = d } END { print worst + 0 }')
  row 5 "8 lines shaped at 50 Mbit/s: worst NIC rate deviation" "$(calc %.1f%% "$worst * 100")" "" \
    "per second: $(calc %.1f%% "$steady * 100")" "each within 3%" "$(holds "$worst <= 0.03")"
}

measure_codec() {
  say "6: frame encode and decode"
  "$bin/frame_codec_bench" --benchmark_format=json >"$work/m6-codec.json" 2>"$work/m6-codec.log"
  local codec copy wire socket
  codec=$(codec_rate BM_FrameEncodeDecode)
  copy=$(codec_rate BM_Memcpy)
  wire=$(codec_rate BM_FrameRoundTrip)
  socket=$(codec_rate BM_SocketRoundTrip)
  row 6 "frame encode+decode of a 32000-byte block, GB/s" \
    "$(calc '%.1f (memcpy %.1f)' "$codec / 1e9, $copy / 1e9")" "" \
    "$(calc 'codec/memcpy %.3f; over a socket pair %.2f GB/s, %.2f of unframed' \
      "$codec / $copy, $wire / 1e9, $wire / $socket")" "codec/memcpy ≥ 0.5" "$(holds "$codec / $copy >= 0.5")"
}

measure_collector() {
  say "7: collector ingest, history and the fleet's views (some 15 minutes)"
  "$bin/collector_bench" >"$work/m7-collector.txt" 2>"$work/m7-collector.log"
  local ingest history engine metrics lines polled
  figure() { awk -v name="$1" '$1 == name { print $2 }' "$work/m7-collector.txt"; }
  ingest=$(figure ingest_records_per_second)
  history=$(figure history_median_ms)
  row 7 "collector ingest, POSTs of 8 records from 50 senders, SQLite, records/s" "$(calc %.0f "$ingest")" "" "" \
    "≥ 2000" "$(holds "$ingest >= 2000")"
  row 7 "collector API, a year of one line's hourly records (8,760), median ms" "$(calc %.1f "$history")" "" "" \
    "≤ 50" "$(holds "$history <= 50")"
  for engine in sqlite postgresql; do
    metrics=$(figure "${engine}_metrics_median_ms")
    if [ -z "$metrics" ]; then
      row 7 "collector fleet views, $engine" "not run: $(tail -1 "$work/m7-collector.log")" "" "" "" ""
      continue
    fi
    lines=$(figure "${engine}_lines_median_ms")
    polled=$(figure "${engine}_ingest_polled_records_per_second")
    row 7 "collector /metrics, 10,000 lines, 10M records, $engine, median ms" "$(calc %.1f "$metrics")" "" "" \
      "≤ 100" "$(holds "$metrics <= 100")"
    row 7 "collector /api/lines, 10,000 lines, 10M records, $engine, median ms" "$(calc %.1f "$lines")" "" "" \
      "≤ 100" "$(holds "$lines <= 100")"
    row 7 "collector ingest while /metrics is polled every second, $engine, records/s" "$(calc %.0f "$polled")" \
      "" "" "≥ 10000" "$(holds "$polled >= 10000")"
  done
}

# The collector program under hostile clients (bench/collector_hostile_bench.cpp).
measure_collector_hostile() {
  say "7: the collector under slow clients and floods (some 40 s)"
  "$bin/collector_hostile_bench" >"$work/m7-hostile.txt" 2>"$work/m7-hostile.log"
  local attack label rss median worst sent stored
  hostile() { awk -v name="$1" '$1 == name { print $2 }' "$work/m7-hostile.txt"; }
  for attack in slow nested headers; do
    case "$attack" in
      slow) label="1,000 slow or idle connections from outside --allow" ;;
      nested) label="16 senders of 1 MiB nested bodies" ;;
      headers) label="floods of 60,000 headers and a 60 MB request line" ;;
    esac
    rss=$(hostile "${attack}_peak_rss_mb") median=$(hostile "${attack}_hosts_median_ms")
    worst=$(hostile "${attack}_hosts_max_ms") sent=$(hostile "${attack}_posts_sent")
    stored=$(hostile "${attack}_posts_stored")
    row 7 "collector under $label: peak RSS MB; /api/hosts median, max ms; POSTs stored/sent" \
      "$(calc '%.0f; %.1f, %.1f; %d/%d' "$rss, $median, $worst, $stored, $sent")" "" "" \
      "< 100 MB; max < 100 ms; all stored" "$(holds "$rss < 100 && $worst < 100 && $stored == $sent")"
  done
}

codec_rate() { jq --arg name "$1/32000" '.benchmarks[] | select(.name == $name) | .bytes_per_second' "$work/m6-codec.json"; }

write_results() {
  {
    echo "# Benchmark results"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
    echo
    table
    cat <<'NOTES'

How the figures are taken (bench/run.sh has the details):

- Ours: whole-test figures are fields of our JSON result (`SendBitps`,
  `SendNicBitps`, `RecvBitps`, `RecvNicBitps`, `SumSendByte`); "per second"
  is the mean of the per-second progress rows after each line's first
  second of traffic. iperf3: its client's `--json` report.
- 2, 3: one lab line shaped at 10gbit; both tools with our default
  connection count (6 at 100 Mb/s, 51 at 1 Gb/s) and block (32000 bytes),
  iperf3's `-b` split over its streams. CPU is user + system time (with
  reaped children) from /proc/PID/stat, per GB the client sent; the
  "without its loss prober's ping children" row leaves the children out.
  These rows move by ±20% from run to run on this shared machine, iperf3's
  as much as ours: compare several runs, not one.
- 4 and the 8 lines of 5: the sending end of a lab line sends one segment
  per packet (`gso_max_segs 1`), so that the kernel's counters count what
  the shaper passes, as a physical NIC's do. Each test asks for 1.2 times
  the shaped rate; iperf3 runs one connection for 10 s.
- 4, long lossy lines (`lab/lab.sh delay`): each test asks for the line's
  rate, as an operator does with the contracted rate, for 20 s; iperf3
  runs 8 streams for 10 s. The whole-test figures include the
  connections' first second on a 50 to 80 ms round trip; "per second"
  leaves it out.
- 5: peak RSS is VmHWM and threads the highest Threads of /proc/PID/status,
  sampled every 0.1 s; "connected" is when `ss` lists all connections as
  established, timed from the log's "start to speedtest". The ten lines'
  client threads "while the lines run" are Threads at that moment; the
  lines are built by at most cores + 6 threads, which end once no line is
  left to build.
- 6: bench/frame_codec_bench.cpp. Encode writes the header and copies
  the payload into a frame buffer; decode checks the header and takes the
  payload where it lies. "Over a socket pair" is WritePacket and ReadPacket
  through a local stream socket pair, against the same bytes unframed.
- 7: bench/collector_bench.cpp. A collector in the bench's process with an
  SQLite file in a temporary directory; 50 threads each post reports of 8
  records over one keep-alive connection for 10 s, counting the records
  answered 200. Then 200 requests for one line's 8,760 hourly records, in
  turn; the median of their times from request to parsed answer. Then,
  on SQLite and on a PostgreSQL cluster of the bench's own, 10 million
  records of 10,000 lines (4 a host, hourly, the last ending now), written
  by one SQL statement as into a database of the collector's second
  schema, which the collector then brings up to date; the median of up to
  20 requests each for /metrics and /api/lines (as many as a minute
  allows, 3 at least), then the same 50 senders as above for 10 s, posting
  to the fleet's lines, while one more client asks for /metrics every
  second.
- 7, hostile clients: bench/collector_hostile_bench.cpp starts the built
  speedtest-collector afresh for each attack (`--allow 127.0.0.1,127.0.0.3`)
  and attacks it for 10 s while one client at 127.0.0.1 asks for
  /api/hosts and posts one record, each on a new connection, every 100 ms
  (a failed GET counts as its 5 s time-out). Slow clients come from
  127.0.0.2, floods from 127.0.0.3. Peak RSS is VmHWM.
NOTES
  } >bench/RESULTS.md
}

main() {
  local wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=(1 2 4 5 6 7)
  install_tools >&2
  build_programs >&2
  rm -rf "$work"
  mkdir -p "$work"
  write_settings "$work/settings-loopback.json" 127.0.0.1
  write_settings "$work/settings-lab.json" 198.19.255.1
  export SPEEDTEST_SETTINGS=$work/settings-loopback.json
  local done_pacing="" m
  for m in "${wanted[@]}"; do
    case "$m" in
      1) measure_unpaced ;;
      2 | 3) if [ -z "$done_pacing" ]; then measure_pacing; done_pacing=1; fi ;;
      4) measure_accuracy ;;
      5) measure_scale ;;
      6) measure_codec ;;
      7) measure_collector; measure_collector_hostile ;;
      *) echo "run.sh: no measurement $m (1 to 7)" >&2; exit 2 ;;
    esac
  done
  table
  write_results
}

main "$@"
