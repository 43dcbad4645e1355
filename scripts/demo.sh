#!/usr/bin/env bash
# Installs what is missing, builds, and shows the tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
set -x
build/bin/speedtest --version
build/bin/speedtest --help
build/bin/speedtest help tx
build/bin/speedtest-node --help
