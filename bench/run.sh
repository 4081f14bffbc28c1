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
bench_need gnuplot-nox openssl

mkdir -p "$OUT"
BENCH_TMP=$(mktemp -d)
trap bench_cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"  # the servers hold 10,000 connections
bench_make_certificates "$BENCH_TMP/certs"  # every server also listens for TLS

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
run connect-8+hold-10000 connect --inflight 8 --duration 5 --connections 10000 --setup-timeout 180 --settle 62
run connect-512 connect --inflight 512 --duration 5
bench_stop "$BENCH_PID"

# Inside TLS, checking the certificate as a client would: a full handshake per
# connection (no resumption).
run_tls() {
  RUN_PORT=$TLS_PORT run "$@" --transport tls --ca "$BENCH_CERTS/ca.pem"
}

# Held idle WebSocket connections, on a fresh server of their own.
bench_start koru "$BIN" "$BENCH_TMP/koru-web-connect"
run_web ws-connect-8+hold-10000 connect --inflight 8 --duration 5 --connections 10000 --setup-timeout 180
bench_stop "$BENCH_PID"

# TLS handshakes (each with a login) and held idle TLS connections, likewise;
# 2,000 of them: each login is announced to everyone online, and inside TLS
# building 10,000 takes longer than the setup bound.
bench_start koru "$BIN" "$BENCH_TMP/koru-tls-connect"
run_tls tls-connect-8+hold-2000 connect --inflight 8 --duration 5 --connections 2000 --setup-timeout 180
bench_stop "$BENCH_PID"

bench_start koru "$BIN" "$BENCH_TMP/koru-rooms"
run fanout-1x50 fanout --rooms 1 --members 50 --window 4
run fanout-1x50w1 fanout --rooms 1 --members 50 --window 1
run fanout-10x100 fanout --rooms 10 --members 100 --window 1
run fanout-1x500 fanout --rooms 1 --members 500 --window 1
run_web ws-fanout-1x50 fanout --rooms 1 --members 50 --window 4
run_web ws-fanout-10x100 fanout --rooms 10 --members 100 --window 1
run_tls tls-fanout-1x50 fanout --rooms 1 --members 50 --window 4
run_tls tls-fanout-10x100 fanout --rooms 10 --members 100 --window 1
run slowreader-1x50 slowreader --rooms 1 --members 50 --window 4
# Open loop in the room of 50 at rising shares of what the closed loop reached:
# latency against load, three rounds at the same rates (the rounds take turns
# so that a disturbance of the machine falls on one round, not on one rate).
# A round's sweep ends at the first rate the server can't take.
ROUNDS=3
capacity=$(bench_value "$(grep ' label=fanout-1x50 ' "$RESULTS" || true)" sent_per_s)
if [ -n "$capacity" ] && [ "${capacity%.*}" -gt 0 ]; then
  for round in $(seq 1 "$ROUNDS"); do
    [ "$round" -eq 1 ] || run "closed-1x50-r$round" fanout --rooms 1 --members 50 --window 4
    for share in 10 25 50 70 85 100; do
      rate=$((${capacity%.*} * share / 100))
      [ "$rate" -ge 1 ] || continue
      run "open-1x50-$share%-r$round" fanout --rooms 1 --members 50 --rate "$rate" --duration 3
      tail -1 "$RESULTS" | grep -q ' error=' && break
    done
  done
fi
bench_stop "$BENCH_PID"

# Login storms: N users connect and log in, 8 or 512 at a time, and stay;
# each login is announced to everyone already there. A fresh server each.
STORM_SIZES="1000 2000 5000 10000"
[ "$(ulimit -n)" -ge 19500 ] && STORM_SIZES="$STORM_SIZES 19000"
for users in $STORM_SIZES; do
  for inflight in 8 512; do
    bench_start koru "$BIN" "$BENCH_TMP/koru-storm"
    run "storm-$users-$inflight" storm --connections "$users" --inflight "$inflight" --setup-timeout 300
    bench_stop "$BENCH_PID"
  done
done

# The same with request pacing on, as a server runs by default.
BENCH_PACING=1 bench_start koru "$BIN" "$BENCH_TMP/koru-paced"
run connect-8-paced connect --inflight 8 --duration 5
run fanout-1x50-paced fanout --rooms 1 --members 50 --window 4
run fanout-1x500-paced fanout --rooms 1 --members 500 --window 1
bench_stop "$BENCH_PID"
BENCH_PACING=1 bench_start koru "$BIN" "$BENCH_TMP/koru-storm-paced"
run storm-5000-8-paced storm --connections 5000 --inflight 8 --setup-timeout 300
bench_stop "$BENCH_PID"

for scenario in fanout connect slowreader storm; do
  bench_csv "$RESULTS" "$scenario" >"$OUT/$scenario.csv"
done

# The plot: the median of the rounds of p50 and p99 against deliveries per
# second, with bars from the lowest to the highest round; open loop per share,
# and the closed loop (fanout-1x50 is its first round).
# Columns: x, p50 median, min, max, p99 median, min, max, rounds (and the
# share of the closed loop's rate for the open loop).
summarise() {  # the label pattern of one point's rounds
  awk -v pattern="$1" '$1 == "RESULT" && $0 ~ pattern && !/ error=/ {
       for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
       print v["deliveries_per_s"] / 1e6, v["p50_us"], v["p99_us"] }' "$RESULTS" |
    awk '{ x[NR] = $1; p50[NR] = $2; p99[NR] = $3 }
       function sorted(a, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
                                            if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t } }
       function mid(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
       END { n = NR; if (n == 0) exit
             sorted(x, n); sorted(p50, n); sorted(p99, n)
             print mid(x, n), mid(p50, n), p50[1], p50[n], mid(p99, n), p99[1], p99[n], n }'
}
: >"$OUT/sweep.dat"
for share in 10 25 50 70 85 100; do
  summarise " label=open-1x50-$share%-r[0-9]+ " | sed "s/\$/ $share/" >>"$OUT/sweep.dat"
done
summarise " label=(fanout-1x50|closed-1x50-r[0-9]+) " >"$OUT/closed.dat"
if [ -s "$OUT/sweep.dat" ]; then
  gnuplot -e "sweep='$OUT/sweep.dat'; closed='$OUT/closed.dat'; out='$OUT/latency.png'" bench/latency.gp
fi

# The report, printed and kept for docs/performance.md.
{
  echo
  echo "Room text fan-out, closed loop (deliveries to the other members; 4 texts in flight per sender in"
  echo "the room of 50, 1 in the larger rooms; lost: texts some member never received; CPU in % of one core)"
  printf '  %-20s %12s %10s %10s %10s %6s %8s %8s\n' scenario "deliveries/s" "p50 us" "p99 us" "max us" lost "srv CPU" "gen CPU"
  grep ' scenario=fanout ' "$RESULTS" | grep -v ' error=' | grep -Ev ' label=(closed|open)-' | while read -r line; do
    printf '  %-20s %12s %10s %10s %10s %6s %7s%% %7s%%\n' "$(bench_value "$line" label)" \
      "$(bench_value "$line" deliveries_per_s)" "$(bench_value "$line" p50_us)" "$(bench_value "$line" p99_us)" \
      "$(bench_value "$line" max_us)" "$(bench_value "$line" lost)" "$(bench_value "$line" server_cpu_pct)" \
      "$(bench_value "$line" client_cpu_pct)"
  done
  if [ -s "$OUT/sweep.dat" ]; then
    echo
    echo "Open loop in the room of 50 (all senders at a share of the closed loop's rate): medians of the"
    echo "rounds, lowest-highest round in brackets"
    printf '  %-18s %6s %14s %24s %24s\n' "offered" rounds "deliveries/s" "p50 us" "p99 us"
    while read -r x p50 p50lo p50hi p99 p99lo p99hi n share; do
      printf '  %-18s %6s %14.0f %24s %24s\n' "$share% of closed" "$n" "$(awk -v x="$x" 'BEGIN { print x * 1e6 }')" \
        "$p50 [$p50lo-$p50hi]" "$p99 [$p99lo-$p99hi]"
    done <"$OUT/sweep.dat"
  fi
  # WebSocket and TLS against TCP in the same run.
  for way in ws:WebSocket tls:TLS; do
    for shape in 1x50 10x100; do
      tcp=$(bench_value "$(grep " label=fanout-$shape " "$RESULTS" | grep -v ' error=' || true)" deliveries_per_s)
      other=$(bench_value "$(grep " label=${way%%:*}-fanout-$shape " "$RESULTS" | grep -v ' error=' || true)" deliveries_per_s)
      if [ -n "$tcp" ] && [ -n "$other" ] && [ "${tcp%.*}" -gt 0 ]; then
        echo "  ${way#*:}/TCP deliveries per second, $shape: $(awk -v w="$other" -v t="$tcp" 'BEGIN { printf "%.2f", w / t }')"
      fi
    done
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
  echo "Login storms (users connect and log in, K at a time, and stay; seconds until every login is"
  echo "answered and every announcement read; CPU in % of one core; a bystander's room text meanwhile)"
  printf '  %-22s %8s %8s %12s %10s %8s %8s %14s\n' scenario users "in flight" "logins s" "all read s" "srv CPU" "gen CPU" \
    "bystander p99"
  : >"$OUT/storm.dat"
  grep ' scenario=storm ' "$RESULTS" | grep -v ' error=' | while read -r line; do
    printf '  %-22s %8s %8s %12s %10s %7s%% %7s%% %11s ms\n' "$(bench_value "$line" label)" "$(bench_value "$line" users)" \
      "$(bench_value "$line" inflight)" "$(bench_value "$line" logins_s)" "$(bench_value "$line" storm_s)" \
      "$(bench_value "$line" server_cpu_pct)" "$(bench_value "$line" client_cpu_pct)" \
      "$(bench_value "$line" bystander_p99_ms)"
    case "$(bench_value "$line" label)" in *-paced) continue ;; esac
    echo "$(bench_value "$line" inflight) $(bench_value "$line" users) $(bench_value "$line" storm_s)" >>"$OUT/storm.dat"
  done
  if [ -s "$OUT/storm.dat" ]; then
    gnuplot -e "data='$OUT/storm.dat'; out='$OUT/storm.png'" bench/storm.gp
  fi
  echo
  echo "Slow reader (one member of 50 stops reading in the second phase)"
  grep ' scenario=slowreader ' "$RESULTS" | grep -v ' error=' | while read -r line; do
    echo "  others' deliveries/s: $(bench_value "$line" baseline_per_s) all reading, $(bench_value "$line" slow_per_s) with the slow reader (ratio $(bench_value "$line" slow_ratio))"
    echo "  server memory at most $(bench_value "$line" max_rss_kb) kB; slow reader disconnected by the server: $(bench_value "$line" slow_dropped) ($(bench_value "$line" slow_dropped_after_s) s after its last read)"
    echo "  deliveries per second: $(bench_value "$line" per_second)"
  done
  # The engine's micro-benchmarks (no sockets): name lookups and a room's fan-out.
  if [ -x "$BIN/koru_micro_bench" ]; then
    echo
    echo "Engine micro-benchmarks (time per operation: a registered-name lookup among 10 and 1,000,000"
    echo "registered users, one room event queued to every member of a room of 50 and 500)"
    "$BIN/koru_micro_bench" --benchmark_min_time=0.2 --benchmark_out="$OUT/micro.json" --benchmark_out_format=json \
      2>>"$LOG" | sed 's/^/  /'
  else
    echo "Engine micro-benchmarks: $BIN/koru_micro_bench is missing (libbenchmark-dev)" >&2
  fi
  bench_report_failures "$RESULTS"
} | tee "$OUT/report.txt"
bench_write_docs "make bench" "$OUT/report.txt"
echo "Written: $RESULTS, $OUT/{fanout,connect,slowreader,storm}.csv, $OUT/latency.png, $OUT/storm.png, $OUT/micro.json"
