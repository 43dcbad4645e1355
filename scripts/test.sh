#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then once more
# under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# The line-lab tests measure rates against shaped lines: they run alone,
# after the rest, so that no other test takes the CPU they measure with.
ctest --test-dir build --output-on-failure -j 2 -E 'LabTest\.'
ctest --test-dir build --output-on-failure -R 'LabTest\.'
scripts/sanitize.sh asan
scripts/sanitize.sh tsan
