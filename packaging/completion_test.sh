#!/usr/bin/env bash
# Sources the generated bash completion of speedtest and checks what <TAB>
# offers for typical command lines.
# Usage: completion_test.sh build/docs/speedtest.bash
# shellcheck source=/dev/null
source "$1" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/network.json"

# Splits a command line as bash does for completion ('=' is a word of its
# own) and runs the completion function with the cursor at the end.
offered() {
  local line=${1//=/ = }
  read -ra COMP_WORDS <<<"$line"
  if [[ $1 == *" " ]]; then COMP_WORDS+=(""); fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$1
  COMP_POINT=${#1}
  COMPREPLY=()
  _speedtest
  echo "${COMPREPLY[*]}"
}

failures=0
check() {
  local got
  got=$(offered "$1")
  if [[ $got != "$2" ]]; then
    echo "input: '$1<TAB>': got '$got', want '$2'"
    failures=$((failures + 1))
  fi
}

check "speedtest " "tx rx help"
check "speedtest r" "rx"
check "speedtest -" "--help -h --version -v"
check "speedtest rx --mo" "--mode"
check "speedtest rx --mode " "remoteUrl remote_url rx_server cdn_url"
check "speedtest rx --mode r" "remoteUrl remote_url rx_server"
check "speedtest rx --mode=" "remoteUrl remote_url rx_server cdn_url"
check "speedtest rx -mode=c" "cdn_url"
check "speedtest tx --ipproto " "ipv4 ipv6"
check "speedtest rx --json --ipproto ipv" "ipv4 ipv6"
check "speedtest tx --mode " ""
check "speedtest tx --bs 32KB --co" "--count"
check "speedtest tx --url http://x --co" "--count"
check "speedtest tx --jso" "--json"
check "speedtest tx --json=" "true false"
check "speedtest tx -d2 $work/net" "$work/network.json"
check "speedtest tx 100Mb " ""
check "speedtest --report_url x r" "rx"
check "speedtest help " "tx rx help"
check "speedtest rx --he" "--help"

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "completion: all cases pass"
