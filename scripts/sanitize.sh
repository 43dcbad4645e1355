#!/usr/bin/env bash
# Builds the tests under a sanitizer and runs them (not the line-lab tests,
# which measure rates a sanitizer would slow down).
#   scripts/sanitize.sh asan   AddressSanitizer and UndefinedBehaviorSanitizer,
#                              every test, into build-asan/
#   scripts/sanitize.sh tsan   ThreadSanitizer, the tests of the concurrent
#                              parts, into build-tsan/
# Reports from the test programs and from the programs they start are written
# to <build>/sanitizer-logs; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
case "$kind" in
  asan)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    # Every test program, so a plain build of the whole tree.
    targets=(all)
    ;;
  tsan)
    flags="-fsanitize=thread"
    # The event loops and what runs on them (client, tester, handshake,
    # node), controllers, loss prober, command runner, event bus, connection
    # manager, upload scheduler and socket layer: the parts that share state
    # across threads.
    targets=(evloop_test speedtest_test protocol_test node_test speed_controler_test pid_test droppacker_test
             cmder_test eventbus_test rx_test tx_test netutil_test)
    ;;
  *)
    echo "usage: $0 asan|tsan" >&2
    exit 2
    ;;
esac

dir="build-$kind"
logs="$PWD/$dir/sanitizer-logs"

scripts/install-deps.sh test
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$dir" --target "${targets[@]}"

rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

status=0
if [ "$kind" = asan ]; then
  ctest --test-dir "$dir" --output-on-failure -j 2 -E 'LabTest\.' || status=1
else
  for t in "${targets[@]}"; do
    "$dir/tests/$t" --gtest_filter='-*LabTest.*' --gtest_brief=1 || status=1
  done
fi

if [ -n "$(ls -A "$logs")" ]; then
  for f in "$logs"/*; do
    echo "==== $f"
    cat "$f"
  done
  status=1
fi
if [ $status -ne 0 ]; then
  echo "$kind: FAILED" >&2
  exit 1
fi
echo "$kind: no finding"
