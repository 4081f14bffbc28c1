#!/usr/bin/env bash
# make bench-compare: the same fan-out and connect scenarios against koru3srv
# (build folder $1) and ngircd, on this machine in one run, three rounds with
# the servers taking turns. Prints each figure's median of the rounds and
# koru3srv's figure divided by ngircd's; writes the result lines and a CSV
# into $1/bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD=${1:-build}
BIN=$BUILD/bin
OUT=$BUILD/bench
ROUNDS=${BENCH_ROUNDS:-3}
for program in koru3srv korubench; do
  [ -x "$BIN/$program" ] || { echo "$BIN/$program is missing: run make build first" >&2; exit 1; }
done
bench_need ngircd

mkdir -p "$OUT"
BENCH_TMP=$(mktemp -d)
trap bench_cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"

RESULTS=$OUT/compare-results.txt
LOG=$OUT/compare-log.txt
: >"$RESULTS"
: >"$LOG"

run() {
  local label=$1
  shift
  printf '    %-34s' "$label"
  local line
  line=$("$BIN/korubench" "$@" --port "$PORT" --server-pid "$BENCH_PID" --label "$label" 2>>"$LOG" |
    tee -a "$LOG" | grep '^RESULT' || true)
  [ -z "$line" ] && line="RESULT scenario=$1 label=$label error=no_result"
  line="$line load=$(cut -d' ' -f1 /proc/loadavg)"  # the machine is shared: how busy it was
  echo "$line" >>"$RESULTS"
  if [ -n "$(bench_value "$line" error)" ]; then
    echo "failed: $(bench_value "$line" error) (load $(bench_value "$line" load))"
  else
    echo "done (load $(bench_value "$line" load))"
  fi
}

start() {  # server name, folder
  bench_start "$1" "$BIN" "$2"
}

STORMS="10000-8 10000-512"
[ "$(ulimit -n)" -ge 19500 ] && STORMS="$STORMS 19000-512"

echo "make bench-compare: koru3srv from $BIN against $(ngircd --version 2>/dev/null | head -1 | cut -d- -f1)"
echo "Machine: $(bench_machine); load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
  echo "Round $round of $ROUNDS"
  for server in koru ngircd; do
    protocol=koru
    [ "$server" = ngircd ] && protocol=irc
    echo "  $server"
    # A fresh server for the connections, so that its memory starts from nothing.
    start "$server" "$BENCH_TMP/$server-connect-$round"
    run "$server-connect-8-r$round" connect --protocol "$protocol" --inflight 8 --duration 5 --connections 10000 --setup-timeout 180 --settle 62
    run "$server-connect-512-r$round" connect --protocol "$protocol" --inflight 512 --duration 5
    bench_stop "$BENCH_PID"
    start "$server" "$BENCH_TMP/$server-rooms-$round"
    run "$server-fanout-1x50-r$round" fanout --protocol "$protocol" --rooms 1 --members 50 --window 4
    # Latency-bound: one text in flight per member, so the rate is set by round trips.
    run "$server-fanout-1x50w1-r$round" fanout --protocol "$protocol" --rooms 1 --members 50 --window 1
    run "$server-fanout-10x100-r$round" fanout --protocol "$protocol" --rooms 10 --members 100 --window 1
    run "$server-fanout-1x500-r$round" fanout --protocol "$protocol" --rooms 1 --members 500 --window 1
    bench_stop "$BENCH_PID"
    # Memory right after a login storm: 10,000 logins, 512 in flight, each
    # announced to everyone already there, read 5 s after the last (before
    # the housekeeping gives free pages back): what capacity is planned on.
    start "$server" "$BENCH_TMP/$server-storm-held-$round"
    run "$server-storm-held-r$round" connect --protocol "$protocol" --inflight 8 --duration 1 --connections 10000 \
      --login-window 512 --setup-timeout 180 --settle 5
    bench_stop "$BENCH_PID"
    # Login storms that stay, with ten bystanders talking meanwhile; a fresh
    # server each. 19,000 only where the descriptor limit allows.
    for storm in $STORMS; do
      start "$server" "$BENCH_TMP/$server-storm-$storm-$round"
      run "$server-storm-$storm-r$round" storm --protocol "$protocol" --connections "${storm%-*}" \
        --inflight "${storm#*-}" --setup-timeout 300
      bench_stop "$BENCH_PID"
    done
  done
done
bench_csv "$RESULTS" fanout >"$OUT/compare-fanout.csv"
bench_csv "$RESULTS" connect >"$OUT/compare-connect.csv"

# Median over the rounds of one figure of one scenario and server.
median() {  # server, scenario label part, key
  grep " label=$1-$2-r" "$RESULTS" | grep -v ' error=' | while read -r line; do bench_value "$line" "$3"; done |
    bench_median
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}
# Is the ratio on the right side of the target? ($3: ">=" or "<=")
verdict() {
  awk -v r="$1" -v t="$2" -v op="$3" 'BEGIN {
    if (t == "") { print ""; exit }  # a figure shown beside the other, without an aim
    if (r == "-") { print "?"; exit }
    ok = (op == ">=") ? (r + 0 >= t + 0) : (r + 0 <= t + 0)
    print ok ? "met" : "MISSED" }'
}

# The load averages the rounds of one scenario ran at, koru3srv's then ngircd's.
loads() {  # scenario label part
  local who out=""
  for who in koru ngircd; do
    out="$out${out:+ | }$({ grep " label=$who-$1-r[0-9]* " "$RESULTS" || true; } |
      while read -r line; do bench_value "$line" load; done | paste -sd/)"
  done
  echo "[$out]"
}

CSV=$OUT/compare.csv
echo "figure,koru3srv,ngircd,ratio,target,load" >"$CSV"
# The report, printed and kept for docs/performance.md.
{
  echo
  echo "Medians of $ROUNDS rounds; ratio = koru3srv / ngircd"
  echo "(load: the load average at each round's run, koru3srv's | ngircd's)"
  printf '  %-44s %12s %12s %8s %10s %7s  %s\n' figure koru3srv ngircd ratio target "" load
  row() {  # title, koru value, ngircd value, target op, target value, scenario label part
    local r
    r=$(ratio "$2" "$3")
    printf '  %-44s %12s %12s %8s %10s %7s  %s\n' "$1" "${2:--}" "${3:--}" "$r" "$4 $5" "$(verdict "$r" "$5" "$4")" \
      "$(loads "$6")"
    echo "\"$1\",$2,$3,$r,$4 $5,\"$(loads "$6")\"" >>"$CSV"
  }
  for shape in 1x50 1x50w1 10x100 1x500; do
    row "fanout $shape: deliveries per second" "$(median koru "fanout-$shape" deliveries_per_s)" \
      "$(median ngircd "fanout-$shape" deliveries_per_s)" ">=" 2 "fanout-$shape"
    row "fanout $shape: p99 latency (us)" "$(median koru "fanout-$shape" p99_us)" \
      "$(median ngircd "fanout-$shape" p99_us)" "<=" 1 "fanout-$shape"
  done
  row "connect+login per second, 8 in flight" "$(median koru connect-8 logins_per_s)" \
    "$(median ngircd connect-8 logins_per_s)" ">=" 1.2 connect-8
  row "memory per held logged-in connection (B)" "$(median koru connect-8 rss_per_conn_bytes)" \
    "$(median ngircd connect-8 rss_per_conn_bytes)" "<=" 1 connect-8
  memory=$(median koru connect-8 rss_per_conn_bytes)
  echo "  koru3srv's memory per held connection against its own bound of 1,400 bytes: ${memory:--} ($(verdict "${memory:--}" 1400 "<="))"
  row "memory per connection 5 s after a storm (B)" "$(median koru storm-held rss_per_conn_bytes)" \
    "$(median ngircd storm-held rss_per_conn_bytes)" "" "" storm-held
  memory=$(median koru storm-held rss_per_conn_bytes)
  echo "  koru3srv's memory per connection right after the storm against its bound of 2,048 bytes: ${memory:--} ($(verdict "${memory:--}" 2048 "<="))"
  # A storm's rate: users over the seconds until every login was answered
  # (logins) or every announcement read as well (all read).
  storm_rate() {  # server, storm, key
    grep " label=$1-storm-$2-r" "$RESULTS" | grep -v ' error=' | while read -r line; do
      awk -v n="$(bench_value "$line" users)" -v s="$(bench_value "$line" "$3")" 'BEGIN { if (s > 0) printf "%.0f\n", n / s }'
    done | bench_median
  }
  for storm in $STORMS; do
    aim=()
    [ "$storm" = 10000-8 ] && aim=(">=" 1.5)  # the others have aims of their own, below
    row "storm ${storm%-*} users, ${storm#*-} in flight: logins/s" "$(storm_rate koru "$storm" logins_s)" \
      "$(storm_rate ngircd "$storm" logins_s)" "${aim[0]:-}" "${aim[1]:-}" "storm-$storm"
    row "storm ${storm%-*} users, ${storm#*-} in flight: all read/s" "$(storm_rate koru "$storm" storm_s)" \
      "$(storm_rate ngircd "$storm" storm_s)" "${aim[0]:-}" "${aim[1]:-}" "storm-$storm"
    row "storm ${storm%-*}/${storm#*-}: bystander p99 (ms)" "$(median koru "storm-$storm" bystander_p99_ms)" \
      "$(median ngircd "storm-$storm" bystander_p99_ms)" "" "" "storm-$storm"
  done
  echo "  koru3srv's bystander p99 in the storm of 10,000 with 512 in flight against its bound of 100 ms:" \
    "$(median koru storm-10000-512 bystander_p99_ms) ($(verdict "$(median koru storm-10000-512 bystander_p99_ms)" 100 "<="))"
  if [[ " $STORMS " == *" 19000-512 "* ]]; then
    echo "  koru3srv's 19,000 logins with 512 in flight, seconds until all read, against its bound of 20 s:" \
      "$(median koru storm-19000-512 storm_s) ($(verdict "$(median koru storm-19000-512 storm_s)" 20 "<="))"
  fi
  echo
  echo "At 512 connects in flight, each round (target: none refused or reset):"
  for server in koru ngircd; do
    printf '  %-8s' "$server"
    grep " label=$server-connect-512-r" "$RESULTS" | while read -r line; do
      printf '\n    %s/s, refused %s, reset %s, other failures %s, p99 %s ms, still waiting 5 s after the end %s' \
        "$(bench_value "$line" logins_per_s)" "$(bench_value "$line" refused)" "$(bench_value "$line" reset)" \
        "$(bench_value "$line" other_failures)" "$(bench_value "$line" login_p99_ms)" "$(bench_value "$line" unfinished)"
    done
    echo
  done
  echo
  echo "CPU share during fan-out (median, % of one core; server / load generator):"
  for server in koru ngircd; do
    for shape in 1x50 1x50w1 10x100 1x500; do
      printf '  %-8s %-8s %6s / %6s\n' "$server" "$shape" "$(median "$server" "fanout-$shape" server_cpu_pct)" \
        "$(median "$server" "fanout-$shape" client_cpu_pct)"
    done
  done

  bench_report_failures "$RESULTS"
} | tee "$OUT/compare-report.txt"
bench_write_docs "make bench-compare" "$OUT/compare-report.txt"
echo "Written: $RESULTS, $CSV, $OUT/compare-fanout.csv, $OUT/compare-connect.csv"
