#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain tests,
# then the line-lab tests. CI runs this, then the sanitizer runs
# (scripts/sanitize.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
scripts/build.sh
ctest --test-dir build --output-on-failure -j 2 -E 'LabTest\.'
# Most line-lab tests inject faults or check what crosses a line; they wait
# on the line more than on the CPU and run side by side. Those that measure
# rates against shaped lines ("Measure" in their names) run one at a time,
# so that no other test takes the CPU they measure with.
ctest --test-dir build --output-on-failure -j 6 -R 'LabTest\.' -E 'LabTest\..*Measure'
ctest --test-dir build --output-on-failure -R 'LabTest\..*Measure'
