#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain tests,
# then the line-lab tests. CI runs this, then the sanitizer runs
# (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
scripts/build.sh
# Most tests wait on sockets, children and timers more than on the CPU:
# twice as many as there are cores run side by side.
ctest --test-dir build --output-on-failure -j 4 -E 'LabTest\.'
# Most line-lab tests inject faults or check what crosses a line and run
# side by side. Those that measure rates against shaped lines ("Measure" in
# their names) hold a lock (cmake/package.cmake), so that they run one at
# a time, beside the light ones.
ctest --test-dir build --output-on-failure -j 6 -R 'LabTest\.'
