#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds into build/,
# packs the programs, manual pages, bash completion, example settings and
# the node's systemd unit, and prints the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
rm -f build/package/*.deb
cpack -G DEB --config build/CPackConfig.cmake -B build/package >/dev/null
realpath build/package/*.deb
