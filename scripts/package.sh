#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds the programs
# alone (no tests) into build-package/, packs the programs, manual pages,
# bash completion, example settings and the systemd units of the node and
# the collector, and prints the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh package
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-package
rm -f build-package/package/*.deb
cpack -G DEB --config build-package/CPackConfig.cmake -B build-package/package >/dev/null
realpath build-package/package/*.deb
