#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from the seed corpus (copied, so the repository stays as it is).
# Usage: scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz

CXX=clang++ cmake -S . -B "$build" -DKORU_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

status=0
for target in protocol files; do
  work=$(mktemp -d)
  cp tests/fuzz/corpus/$target/* "$work/"
  log="$build/${target}_fuzz.log"
  if "$build/bin/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=30 -entropic=0 -rss_limit_mb=4096 -print_final_stats=1 \
      "$work" >"$log" 2>&1; then
    echo "${target}_fuzz: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no fault"
  else
    echo "${target}_fuzz found a fault:"
    tail -n 60 "$log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
