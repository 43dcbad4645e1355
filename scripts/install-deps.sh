#!/usr/bin/env bash
# Installs the Debian packages one kind of build needs, asking apt only for
# those that are missing.
#   scripts/install-deps.sh [test]   the programs, the tests and the line lab
#   scripts/install-deps.sh demo     the programs and what the demo runs
#   scripts/install-deps.sh package  the programs and the Debian package tools
set -euo pipefail

programs=(
  g++ cmake ninja-build pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libcpp-httplib-dev libmicrohttpd-dev libsqlite3-dev libpq-dev
)
# The collector's dashboard draws its charts with Chart.js.
collector_tools=(libjs-chart.js)
# The loss prober runs ping; the lab shapes lines with tc and drops with nft.
line_tools=(iputils-ping iproute2 nftables procps)
package_tools=(dpkg-dev file)

kind=${1:-test}
case "$kind" in
  test)
    # GoogleTest and Google Benchmark; openssl and bash-completion check our
    # signatures and our completion script; lld links the test programs
    # quickly. The collector's tests start a PostgreSQL server, check its
    # metrics with promtool and load its dashboard in Chromium. libseccomp
    # refuses system calls to programs under test, as older kernels do.
    packages=("${programs[@]}" "${line_tools[@]}" "${package_tools[@]}" "${collector_tools[@]}"
              libgtest-dev libgmock-dev libbenchmark-dev openssl bash-completion lld
              postgresql prometheus chromium libseccomp-dev)
    ;;
  # curl reads the collector's fleet table at the end. The demo builds in
  # build/, which configures the tests too, and their configure step looks
  # for libseccomp.
  demo) packages=("${programs[@]}" "${line_tools[@]}" "${collector_tools[@]}" curl libseccomp-dev) ;;
  package) packages=("${programs[@]}" "${package_tools[@]}") ;;
  *)
    echo "usage: $0 [test|demo|package]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
