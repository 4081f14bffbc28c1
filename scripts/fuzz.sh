#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them for a bounded time,
# side by side, each starting from its seed corpus (copied, so the repository
# stays as it is). Only the targets and the libraries they link are built:
# the fuzzers drive the engine through fake connections, without the network
# code, and the TLS 1.3 record layer over a socket pair. Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
targets=(protocol files tls_records)

CXX=clang++ cmake -S . -B "$build" -DKORU_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null

# Every target in the same window: a fault in one is reported with the others'.
declare -A pid work
stop_fuzzers() {  # the fuzzers still running when the script is ended early
  local target
  for target in "${!pid[@]}"; do kill "${pid[$target]}" 2>/dev/null || true; done
  for target in "${!work[@]}"; do rm -rf "${work[$target]}"; done
}
trap stop_fuzzers EXIT
for target in "${targets[@]}"; do
  work[$target]=$(mktemp -d)
  cp tests/fuzz/corpus/$target/* "${work[$target]}/"
  "$build/bin/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=30 -entropic=0 -rss_limit_mb=4096 \
    -print_final_stats=1 "${work[$target]}" >"$build/${target}_fuzz.log" 2>&1 &
  pid[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  log="$build/${target}_fuzz.log"
  code=0
  wait "${pid[$target]}" || code=$?
  unset "pid[$target]"
  if [ "$code" = 0 ]; then
    echo "${target}_fuzz: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no fault"
  else
    echo "${target}_fuzz found a fault:"
    tail -n 60 "$log"
    status=1
  fi
done
exit $status
