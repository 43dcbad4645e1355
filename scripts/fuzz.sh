#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ into build-fuzz/ and runs each for
# a while.
#   scripts/fuzz.sh [seconds-per-harness] [harness...]
# Defaults: 600 s each, every harness (fuzz/<name>_fuzz.cpp). A harness
# works on a copy of its seeds in build-fuzz/corpus/<name>, so the committed
# seeds stay small and later runs go on from what earlier ones found; what it
# finds (crashes, leaks, time-outs, out-of-memory) lands in
# build-fuzz/findings/<name>/ and its output in build-fuzz/logs/<name>.log.
# Prints one line per harness and fails if any of them found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift $(($# > 0 ? 1 : 0))
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do harnesses+=("$(basename "$source" _fuzz.cpp)"); done
fi

# clang 16: clang 14 has no std::source_location with Debian's libstdc++.
# llvm brings llvm-symbolizer, which names the functions in reports.
clang_packages=(clang-16 libclang-rt-16-dev llvm)
missing=()
for p in "${clang_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
scripts/install-deps.sh
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

dir=build-fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DST_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" --target "${harnesses[@]/%/_fuzz}"

export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1
status=0
for name in "${harnesses[@]}"; do
  corpus="$dir/corpus/$name"
  findings="$dir/findings/$name"
  log="$dir/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$dir/logs"
  cp fuzz/corpus/"$name"/* "$corpus"/
  dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=("-dict=fuzz/$name.dict"); fi
  stamp=$(mktemp)
  fuzzer_status=0
  "$dir/fuzz/${name}_fuzz" "$corpus" "${dict[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || fuzzer_status=$?
  found=$(find "$findings" -type f -newer "$stamp" | wc -l)
  rm -f "$stamp"
  runs=$(grep -o 'number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo "?")
  line=$(printf '%-16s runs %10s  cov %6s  findings %d' "$name" "$runs" "$cov" "$found")
  if [ "$found" -gt 0 ]; then
    line+="  in $findings/"
    status=1
  elif [ $fuzzer_status -ne 0 ]; then
    line+="  (exit status $fuzzer_status, see $log)"
    status=1
  fi
  echo "$line"
done
exit $status
