#!/usr/bin/env bash
# make bench: the standard load set against the optimised koru3srv of build
# folder $1. Prints a table; writes the result lines, CSV files and a
# latency-against-load plot into $1/bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD=${1:-build}
BIN=$BUILD/bin
OUT=$BUILD/bench
for program in koru3srv korubench; do
  [ -x "$BIN/$program" ] || { echo "$BIN/$program is missing: run make build first" >&2; exit 1; }
done
bench_need gnuplot-nox

mkdir -p "$OUT"
BENCH_TMP=$(mktemp -d)
trap bench_cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"  # the servers hold 10,000 connections

RESULTS=$OUT/results.txt
LOG=$OUT/log.txt
: >"$RESULTS"
: >"$LOG"

# Runs korubench against the server started last; keeps its result line.
run() {
  local label=$1
  shift
  printf '  %-24s' "$label"
  local line
  line=$("$BIN/korubench" "$@" --port "${RUN_PORT:-$PORT}" --server-pid "$BENCH_PID" --label "$label" 2>>"$LOG" |
    tee -a "$LOG" | grep '^RESULT' || true)
  if [ -z "$line" ]; then
    line="RESULT scenario=$1 label=$label error=no_result"
  fi
  echo "$line" >>"$RESULTS"
  if [ -n "$(bench_value "$line" error)" ]; then echo "failed: $(bench_value "$line" error)"; else echo "done"; fi
}

# The same over the web listener: the protocol inside WebSocket messages.
run_web() {
  RUN_PORT=$WEB_PORT run "$@" --transport websocket
}

echo "make bench: koru3srv from $BIN on $(bench_machine)"
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Connections first, on a fresh server, so that its memory figure starts from nothing.
bench_start koru "$BIN" "$BENCH_TMP/koru-connect"
run connect-8+hold-10000 connect --inflight 8 --duration 5 --connections 10000 --setup-timeout 180
run connect-512 connect --inflight 512 --duration 5
bench_stop "$BENCH_PID"

# Held idle WebSocket connections, on a fresh server of their own.
bench_start koru "$BIN" "$BENCH_TMP/koru-web-connect"
run_web ws-connect-8+hold-10000 connect --inflight 8 --duration 5 --connections 10000 --setup-timeout 180
bench_stop "$BENCH_PID"

bench_start koru "$BIN" "$BENCH_TMP/koru-rooms"
run fanout-1x50 fanout --rooms 1 --members 50 --window 4
run fanout-10x100 fanout --rooms 10 --members 100 --window 1
run fanout-1x500 fanout --rooms 1 --members 500 --window 1
run_web ws-fanout-1x50 fanout --rooms 1 --members 50 --window 4
run_web ws-fanout-10x100 fanout --rooms 10 --members 100 --window 1
run slowreader-1x50 slowreader --rooms 1 --members 50 --window 4
# Open loop in the room of 50 at rising shares of what the closed loop reached:
# latency against load. The sweep ends at the first rate the server can't take.
capacity=$(bench_value "$(grep ' label=fanout-1x50 ' "$RESULTS" || true)" sent_per_s)
if [ -n "$capacity" ] && [ "${capacity%.*}" -gt 0 ]; then
  for share in 10 25 50 70 85 100; do
    rate=$((${capacity%.*} * share / 100))
    [ "$rate" -ge 1 ] || continue
    run "open-1x50-$share%" fanout --rooms 1 --members 50 --rate "$rate" --duration 3
    tail -1 "$RESULTS" | grep -q ' error=' && break
  done
fi
bench_stop "$BENCH_PID"

for scenario in fanout connect slowreader; do
  bench_csv "$RESULTS" "$scenario" >"$OUT/$scenario.csv"
done

# The plot: p50 and p99 against deliveries per second, open loop, with the
# closed loop's p50 and p99 in the same room.
awk '$1 == "RESULT" && / mode=open / && !/ error=/ {
       for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
       print v["deliveries_per_s"] / 1e6, v["p50_us"], v["p99_us"] }' "$RESULTS" | sort -g >"$OUT/sweep.dat"
awk '$1 == "RESULT" && / label=fanout-1x50 / && !/ error=/ {
       for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
       print v["deliveries_per_s"] / 1e6, v["p50_us"], v["p99_us"] }' "$RESULTS" >"$OUT/closed.dat"
if [ -s "$OUT/sweep.dat" ]; then
  gnuplot -e "sweep='$OUT/sweep.dat'; closed='$OUT/closed.dat'; out='$OUT/latency.png'" bench/latency.gp
fi

echo
echo "Room text fan-out (deliveries to the other members; closed loop: 4 texts in flight per sender in"
echo "the room of 50, 1 in the larger rooms; open loop: a share of the closed loop's rate, all senders)"
printf '  %-20s %12s %10s %10s %10s %6s %8s %8s\n' scenario "deliveries/s" "p50 us" "p99 us" "max us" lost "srv CPU" "gen CPU"
grep ' scenario=fanout ' "$RESULTS" | grep -v ' error=' | while read -r line; do
  printf '  %-20s %12s %10s %10s %10s %6s %7s%% %7s%%\n' "$(bench_value "$line" label)" \
    "$(bench_value "$line" deliveries_per_s)" "$(bench_value "$line" p50_us)" "$(bench_value "$line" p99_us)" \
    "$(bench_value "$line" max_us)" "$(bench_value "$line" lost)" "$(bench_value "$line" server_cpu_pct)" \
    "$(bench_value "$line" client_cpu_pct)"
done
# WebSocket against TCP in the same run.
for shape in 1x50 10x100; do
  tcp=$(bench_value "$(grep " label=fanout-$shape " "$RESULTS" | grep -v ' error=' || true)" deliveries_per_s)
  web=$(bench_value "$(grep " label=ws-fanout-$shape " "$RESULTS" | grep -v ' error=' || true)" deliveries_per_s)
  if [ -n "$tcp" ] && [ -n "$web" ] && [ "${tcp%.*}" -gt 0 ]; then
    echo "  WebSocket/TCP deliveries per second, $shape: $(awk -v w="$web" -v t="$tcp" 'BEGIN { printf "%.2f", w / t }')"
  fi
done
echo
echo "Connections (connect+login; each attempt closed once logged in)"
printf '  %-22s %10s %10s %8s %8s %10s %14s\n' scenario "logins/s" "p99 ms" refused reset unfinished "bytes/held conn"
grep ' scenario=connect ' "$RESULTS" | grep -v ' error=' | while read -r line; do
  printf '  %-22s %10s %10s %8s %8s %10s %14s\n' "$(bench_value "$line" label)" \
    "$(bench_value "$line" logins_per_s)" "$(bench_value "$line" login_p99_ms)" "$(bench_value "$line" refused)" \
    "$(bench_value "$line" reset)" "$(bench_value "$line" unfinished)" "$(bench_value "$line" rss_per_conn_bytes)"
  held=$(bench_value "$line" held)
  if [ -n "$held" ]; then
    echo "    held $held logged-in connections (connected in $(bench_value "$line" hold_connect_s) s, logged in in $(bench_value "$line" hold_login_s) s); server memory $(bench_value "$line" rss_before_kb) kB -> $(bench_value "$line" rss_held_kb) kB"
  fi
done
echo
echo "Slow reader (one member of 50 stops reading in the second phase)"
grep ' scenario=slowreader ' "$RESULTS" | grep -v ' error=' | while read -r line; do
  echo "  others' deliveries/s: $(bench_value "$line" baseline_per_s) all reading, $(bench_value "$line" slow_per_s) with the slow reader (ratio $(bench_value "$line" slow_ratio))"
  echo "  server memory at most $(bench_value "$line" max_rss_kb) kB; slow reader disconnected by the server: $(bench_value "$line" slow_dropped) ($(bench_value "$line" slow_dropped_after_s) s after its last read)"
  echo "  deliveries per second: $(bench_value "$line" per_second)"
done
bench_report_failures "$RESULTS"
echo "Written: $RESULTS, $OUT/{fanout,connect,slowreader}.csv, $OUT/latency.png"
