#!/usr/bin/env bash
# The line lab: network namespaces that stand in for an edge host with
# several lines, each line leading to its own server node.
#
#   lab.sh up ID RATE...      one line per RATE (tc rate, e.g. 50mbit)
#   lab.sh loss ID LINE PERMILLE
#   lab.sh police ID LINE PERMILLE
#   lab.sh limit ID LINE BYTES_PER_SECOND
#   lab.sh delay ID LINE MS PERMILLE
#   lab.sh count ID LINE upload|download|both
#   lab.sh down ID
#   lab.sh clean              removes every lab whose owner process is gone
#
# Namespace "sthost-ID" is the edge host: line K is the device "lineK" with
# 198.18.K.1/24. Namespace "stnodeK-ID" is the node at the far end of line K:
# device "eth0" with 198.18.K.2/24. Both ends of a line are shaped with tbf
# (upload on the host side, download on the node side). Every node answers
# pings at 198.19.255.1 on its loopback; the host reaches it through every
# line, one route per line device. The lab uses 198.18.0.0/15 (reserved for
# benchmarking) and never touches the root namespace. Root only.
#
# "delay" gives line K a one-way delay of MS milliseconds and a random loss
# of PERMILLE packets in every thousand, in each direction, as a long line
# across the network has: the veth becomes a pair of TUN devices of the same
# names, addresses and shaping, joined by the lab's relay (lab-relay, found
# in $LAB_RELAY or build/bin), which runs in the host namespace.
set -euo pipefail

readonly PING_TARGET=198.19.255.1
readonly RELAY=${LAB_RELAY:-$(dirname "$0")/../build/bin/lab-relay}

host_ns() { echo "sthost-$1"; }
node_ns() { echo "stnode$2-$1"; }

# tbf wants a bucket of at least one MTU and a few milliseconds of traffic.
burst_for() {
  local rate=$1 number unit bits
  number=${rate%%[a-z]*}
  unit=${rate#"$number"}
  case "$unit" in
    kbit) bits=$((number * 1000)) ;;
    mbit) bits=$((number * 1000000)) ;;
    gbit) bits=$((number * 1000000000)) ;;
    *) echo "lab: rate $rate: use kbit, mbit or gbit" >&2; return 1 ;;
  esac
  local bytes=$((bits / 8 / 250))
  ((bytes < 32768)) && bytes=32768
  echo "$bytes"
}

shape() {
  local ns=$1 dev=$2 rate=$3
  ip netns exec "$ns" tc qdisc replace dev "$dev" root tbf rate "$rate" \
    burst "$(burst_for "$rate")" latency 100ms
}

# "RATE BURST" of the tbf on DEV, as tc prints them (e.g. "100Mbit 50000b").
shaping() {
  ip netns exec "$1" tc qdisc show dev "$2" |
    awk '$2 == "tbf" { for (i = 1; i < NF; i++) { if ($i == "rate") r = $(i + 1); if ($i == "burst") b = $(i + 1) } }
         END { print r, b }'
}

up() {
  local id=$1; shift
  local host; host=$(host_ns "$id")
  ip netns add "$host"
  ip -n "$host" link set lo up
  local k=0
  for rate in "$@"; do
    k=$((k + 1))
    local node; node=$(node_ns "$id" "$k")
    ip netns add "$node"
    ip -n "$node" link set lo up
    ip link add "line$k" netns "$host" type veth peer name eth0 netns "$node"
    ip -n "$host" addr add "198.18.$k.1/24" dev "line$k"
    ip -n "$node" addr add "198.18.$k.2/24" dev eth0
    ip -n "$node" addr add "$PING_TARGET/32" dev lo
    ip -n "$host" link set "line$k" up
    ip -n "$node" link set eth0 up
    ip -n "$host" route add "$PING_TARGET/32" dev "line$k" metric "$k"
    shape "$host" "line$k" "$rate"
    shape "$node" eth0 "$rate"
  done
}

# Drops PERMILLE of every thousand packets that reach the node of LINE.
loss() {
  local id=$1 line=$2 permille=$3
  local node; node=$(node_ns "$id" "$line")
  local rule="numgen random mod 1000 < $permille drop"
  ((permille >= 1000)) && rule="drop"
  ip netns exec "$node" nft -f - <<NFT
table ip lab { }
delete table ip lab
table ip lab {
  chain in {
    type filter hook prerouting priority -300; policy accept;
    $rule
  }
}
NFT
}

# Drops PERMILLE of every thousand UDP datagrams that the host sends out of
# LINE, as a local policer does: the kernel refuses those sends.
police() {
  local id=$1 line=$2 permille=$3
  local rule="numgen random mod 1000 < $permille drop"
  ((permille >= 1000)) && rule="drop"
  ip netns exec "$(host_ns "$id")" nft -f - <<NFT
table ip police { }
delete table ip police
table ip police {
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "line$line" meta l4proto udp $rule
  }
}
NFT
}

# Drops what reaches the node of LINE beyond BYTES_PER_SECOND, as a policer
# at the far end of a line does: large packets are dropped while small ones
# pass. nft's bucket holds a second of traffic, which passes at the start.
limit() {
  local id=$1 line=$2 bytes=$3
  ip netns exec "$(node_ns "$id" "$line")" nft -f - <<NFT
table ip policer { }
delete table ip policer
table ip policer {
  chain in {
    type filter hook prerouting priority -300; policy accept;
    limit rate over $bytes bytes/second drop
  }
}
NFT
}

# Gives LINE a one-way delay of MS milliseconds and drops PERMILLE of every
# thousand packets at random, each way; the line keeps its rate.
delay() {
  local id=$1 line=$2 ms=$3 permille=$4
  local host node; host=$(host_ns "$id"); node=$(node_ns "$id" "$line")
  local up down
  read -ra up <<<"$(shaping "$host" "line$line")"
  read -ra down <<<"$(shaping "$node" eth0)"
  ip -n "$host" link del "line$line"
  ip -n "$host" tuntap add dev "line$line" mode tun
  ip -n "$node" tuntap add dev eth0 mode tun
  ip -n "$host" addr add "198.18.$line.1/24" dev "line$line"
  ip -n "$node" addr add "198.18.$line.2/24" dev eth0
  # The queue in front of the relay: as deep as a veth's, so that a burst
  # the shaper lets through is not lost before the relay reads it.
  ip -n "$host" link set "line$line" txqueuelen 1000 up
  ip -n "$node" link set eth0 txqueuelen 1000 up
  ip -n "$host" route add "$PING_TARGET/32" dev "line$line" metric "$line"
  ip netns exec "$host" tc qdisc replace dev "line$line" root tbf rate "${up[0]}" burst "${up[1]}" latency 100ms
  ip netns exec "$node" tc qdisc replace dev eth0 root tbf rate "${down[0]}" burst "${down[1]}" latency 100ms
  # A line is not a process that competes for the CPU with the tool it
  # carries: the relay runs ahead of the others, so that a busy host does
  # not slow the line down.
  setsid nice -n -10 ip netns exec "$host" "$RELAY" "$host" "line$line" "$node" eth0 "$ms" "$permille" \
    </dev/null >/dev/null 2>&1 &
  # Attached, a TUN device has its carrier.
  for _ in $(seq 100); do
    [ "$(ip netns exec "$host" cat "/sys/class/net/line$line/carrier" 2>/dev/null)" = 1 ] &&
      [ "$(ip netns exec "$node" cat /sys/class/net/eth0/carrier 2>/dev/null)" = 1 ] && return 0
    sleep 0.05
  done
  echo "lab: the relay of line $line did not attach ($RELAY)" >&2
  return 1
}

# A veth counts a segmentation-offloaded packet's headers once, where a
# physical NIC counts every segment's. The sending end of LINE in DIRECTION
# sends one segment per packet, so that the kernel's counters count what the
# shaper passes; an end that only acknowledges keeps the veth's default,
# which spares CPU.
count() {
  local id=$1 line=$2 direction=$3 host_segs=1 node_segs=1
  case "$direction" in
    upload) node_segs=65535 ;;
    download) host_segs=65535 ;;
    both) ;;
    *) echo "lab: direction $direction: use upload, download or both" >&2; return 1 ;;
  esac
  ip -n "$(host_ns "$id")" link set dev "line$line" gso_max_segs "$host_segs"
  ip -n "$(node_ns "$id" "$line")" link set dev eth0 gso_max_segs "$node_segs"
}

down() {
  local id=$1
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^(sthost|stnode[0-9]+)-$id\$" || true); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}

# Lab IDs start with the owner's process id: "PID" or "PID-suffix".
clean() {
  for ns in $(ip netns list | awk '{print $1}' | grep -E '^(sthost|stnode[0-9]+)-[0-9]+' || true); do
    local id=${ns#*-} owner=${ns#*-}
    owner=${owner%%-*}
    if ! kill -0 "$owner" 2>/dev/null; then down "$id"; fi
  done
}

case "${1:-}" in
  up) shift; up "$@" ;;
  loss) shift; loss "$@" ;;
  police) shift; police "$@" ;;
  limit) shift; limit "$@" ;;
  delay) shift; delay "$@" ;;
  count) shift; count "$@" ;;
  down) shift; down "$@" ;;
  clean) clean ;;
  *) echo "usage: $0 up ID RATE... | loss ID LINE PERMILLE | police ID LINE PERMILLE | limit ID LINE BYTES_PER_SECOND | delay ID LINE MS PERMILLE | count ID LINE DIRECTION | down ID | clean" >&2; exit 2 ;;
esac
