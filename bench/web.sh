#!/usr/bin/env bash
# make bench-web: the doors browsers use, side by side in one run. koru3srv
# (build folder $1) over TCP, WebSocket, TLS and WSS against two room relays on
# general-purpose WebSocket servers (bench/peers/: Node's ws library and
# Socket.IO, from the npm registry), and against nginx terminating TLS:
#   - room text fan-out 1x50 and 10x100, one 64-byte text in flight per member;
#   - memory per idle connection (BENCH_HELD, 10,000, held; the server's
#     resident memory growth divided by their number), nginx's idle TLS
#     connections as the reference for TLS;
#   - full TLS handshakes per second, 8 in flight, koru3srv's TLS port against
#     nginx with the same certificate (ECDSA P-256 and RSA 2048), and resumed
#     ones (every connection after the first presents its session ticket).
# BENCH_ROUNDS rounds (3), the servers taking turns within each; the memory
# figures in the first BENCH_HOLD_ROUNDS of them (all). With BENCH_OLD_BIN (a
# folder holding another koru3srv) that server takes its turns too, under
# labels beginning "old-": before and after a change in one run. The medians
# and their ratios go into docs/performance.md, the result lines into $1/bench/.
# BENCH_REPORT_ONLY=1 writes the report again from the result lines of the
# last run without measuring anything.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD=${1:-build}
BIN=$BUILD/bin
OUT=$BUILD/bench
ROUNDS=${BENCH_ROUNDS:-3}
HOLD_ROUNDS=${BENCH_HOLD_ROUNDS:-$ROUNDS}
# Each koru3srv build as folder:label prefix.
KORU_BUILDS=("$BIN:")
[ -z "${BENCH_OLD_BIN:-}" ] || KORU_BUILDS+=("$BENCH_OLD_BIN:old-")
HELD=${BENCH_HELD:-10000}
# Over TLS and WSS as many (BENCH_TLS_HELD to hold fewer).
TLS_HELD=${BENCH_TLS_HELD:-$HELD}
for program in koru3srv korubench; do
  [ -x "$BIN/$program" ] || { echo "$BIN/$program is missing: run make build first" >&2; exit 1; }
done
[ -z "${BENCH_OLD_BIN:-}" ] || [ -x "$BENCH_OLD_BIN/koru3srv" ] || { echo "$BENCH_OLD_BIN/koru3srv is missing" >&2; exit 1; }
bench_need openssl nginx
command -v node >/dev/null || bench_need nodejs
command -v npm >/dev/null || bench_need npm

RESULTS=$OUT/web-results.txt
LOG=$OUT/web-log.txt
if [ "${BENCH_REPORT_ONLY:-0}" != 1 ]; then
mkdir -p "$OUT"
# The peers' packages, exactly as locked, installed once per lock file.
PEERS=$(mkdir -p "$OUT/peers" && cd "$OUT/peers" && pwd)
if ! cmp -s bench/peers/package-lock.json "$PEERS/package-lock.json" || [ ! -d "$PEERS/node_modules" ]; then
  cp bench/peers/package.json bench/peers/package-lock.json "$PEERS/"
  (cd "$PEERS" && npm ci --no-audit --no-fund --loglevel=error)
fi

BENCH_TMP=$(mktemp -d)
trap bench_cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"

# Certificates: the ECDSA P-256 set the tests make (checked against its CA),
# and a self-signed RSA 2048 one (not checked: both servers are asked the same).
bench_make_certificates "$BENCH_TMP/ecdsa"
ECDSA=$BENCH_CERTS
RSA=$BENCH_TMP/rsa
mkdir -p "$RSA"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$RSA/server.key" -out "$RSA/server.pem" -days 2 \
  -subj /CN=127.0.0.1 -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null

: >"$RESULTS"
: >"$LOG"

# Runs korubench against the server started last; prints the load average beside it.
run() {
  local label=$1
  shift
  printf '    %-30s' "$label"
  local line
  line=$("$BIN/korubench" "$@" --port "${RUN_PORT:-$PORT}" --server-pid "${MEASURED_PID:-$BENCH_PID}" \
    --label "$label" 2>>"$LOG" | tee -a "$LOG" | grep '^RESULT' || true)
  [ -z "$line" ] && line="RESULT scenario=$1 label=$label error=no_result"
  line="$line load=$(cut -d' ' -f1 /proc/loadavg)"
  echo "$line" >>"$RESULTS"
  if [ -n "$(bench_value "$line" error)" ]; then
    echo "failed: $(bench_value "$line" error) (load $(bench_value "$line" load))"
  else
    echo "done (load $(bench_value "$line" load))"
  fi
}

# A peer (ws_relay or socketio_chat) in folder $2 on a free port; sets PORT and BENCH_PID.
start_peer() {
  local name=$1 dir=$2
  rm -rf "$dir" && mkdir -p "$dir"
  PORT=$(bench_free_port)
  NODE_PATH=$PEERS/node_modules node "bench/peers/$name.js" "$PORT" </dev/null >"$dir/console.txt" 2>&1 &
  BENCH_PID=$!
  BENCH_PIDS+=("$BENCH_PID")
  bench_wait_for "$dir/console.txt" "ready" 20
}

# nginx terminating TLS (certificate folder $2) in folder $1 with one worker,
# connections kept open however long they stay idle; sets PORT, BENCH_PID
# (the master) and MEASURED_PID (the worker, which holds the connections).
start_nginx() {
  local dir=$1 certs=$2 i
  rm -rf "$dir" && mkdir -p "$dir/logs"
  PORT=$(bench_free_port)
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
worker_rlimit_nofile 65536;
events { worker_connections 30000; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  client_header_timeout 600s;
  keepalive_timeout 600s;
  server {
    listen 127.0.0.1:$PORT ssl;
    ssl_certificate $certs/server.pem;
    ssl_certificate_key $certs/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { return 204; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" </dev/null >"$dir/console.txt" 2>&1 &
  BENCH_PID=$!
  BENCH_PIDS+=("$BENCH_PID")
  MEASURED_PID=""
  for i in $(seq 1 100); do
    MEASURED_PID=$(pgrep -P "$BENCH_PID" | head -1 || true)
    [ -n "$MEASURED_PID" ] && (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$dir/console.txt" "$dir/logs/error.log" >&2
  return 1
}

# koru3srv of the build in turn (KBIN) with its TLS listener on, certificates $1, folder $2.
koru_tls() { BENCH_CERTS=$1 bench_start koru "$KBIN" "$2"; }

FANOUT_1x50=(fanout --rooms 1 --members 50 --window 1 --size 64)
FANOUT_10x100=(fanout --rooms 10 --members 100 --window 1 --size 64)
# The memory is read after the server's housekeeping pass (once a minute) has
# given the allocator's free pages back, as make bench-compare does.
HOLD=(connect --inflight 8 --duration 2 --connections "$HELD" --setup-timeout 300 --settle "${BENCH_SETTLE:-62}")
HANDSHAKES=(connect --protocol none --transport tls --inflight 8 --duration 5)
RESUMED=("${HANDSHAKES[@]}" --resume 1)

echo "make bench-web: koru3srv from $BIN against the ws library $(node -p "require('$PEERS/node_modules/ws/package.json').version"), Socket.IO $(node -p "require('$PEERS/node_modules/socket.io/package.json').version") (Node $(node --version)) and $(nginx -v 2>&1 | cut -d: -f2 | tr -d ' ')"
echo "Machine: $(bench_machine); load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
  echo "Round $round of $ROUNDS"
  echo "  fan-out"
  for build in "${KORU_BUILDS[@]}"; do
    KBIN=${build%%:*}
    pre=${build#*:}
    koru_tls "$ECDSA" "$BENCH_TMP/koru-rooms-$round"
    for shape in 1x50 10x100; do
      eval "load=(\"\${FANOUT_$shape[@]}\")"
      run "${pre}tcp-fanout-$shape-r$round" "${load[@]}"
      RUN_PORT=$WEB_PORT run "${pre}ws-fanout-$shape-r$round" "${load[@]}" --transport websocket
      RUN_PORT=$TLS_PORT run "${pre}tls-fanout-$shape-r$round" "${load[@]}" --transport tls --ca "$ECDSA/ca.pem"
    done
    bench_stop "$BENCH_PID"
    BENCH_WEB_TLS=1 koru_tls "$ECDSA" "$BENCH_TMP/koru-wss-rooms-$round"
    for shape in 1x50 10x100; do
      eval "load=(\"\${FANOUT_$shape[@]}\")"
      RUN_PORT=$WEB_PORT run "${pre}wss-fanout-$shape-r$round" "${load[@]}" --transport wss --ca "$ECDSA/ca.pem"
    done
    bench_stop "$BENCH_PID"
  done
  for peer in relay:ws_relay socketio:socketio_chat; do
    start_peer "${peer#*:}" "$BENCH_TMP/${peer%%:*}-rooms-$round"
    for shape in 1x50 10x100; do
      eval "load=(\"\${FANOUT_$shape[@]}\")"
      run "${peer%%:*}-fanout-$shape-r$round" "${load[@]}" --protocol "${peer%%:*}" --transport websocket
    done
    bench_stop "$BENCH_PID"
  done

  echo "  TLS handshakes"
  for cert in ecdsa:$ECDSA rsa:$RSA; do
    ca=()
    [ "${cert%%:*}" = ecdsa ] && ca=(--ca "$ECDSA/ca.pem")
    for build in "${KORU_BUILDS[@]}"; do
      KBIN=${build%%:*}
      koru_tls "${cert#*:}" "$BENCH_TMP/koru-hs-$round"
      RUN_PORT=$TLS_PORT run "${build#*:}tls-handshakes-${cert%%:*}-r$round" "${HANDSHAKES[@]}" "${ca[@]}"
      RUN_PORT=$TLS_PORT run "${build#*:}tls-resumed-${cert%%:*}-r$round" "${RESUMED[@]}" "${ca[@]}"
      bench_stop "$BENCH_PID"
    done
    start_nginx "$BENCH_TMP/nginx-hs-$round" "${cert#*:}"
    run "nginx-handshakes-${cert%%:*}-r$round" "${HANDSHAKES[@]}" "${ca[@]}"
    run "nginx-resumed-${cert%%:*}-r$round" "${RESUMED[@]}" "${ca[@]}"
    bench_stop "$BENCH_PID"
    MEASURED_PID=""
  done

  [ "$round" -le "$HOLD_ROUNDS" ] || continue
  echo "  $HELD idle connections each ($TLS_HELD over koru3srv's TLS and WSS), a fresh server each"
  for build in "${KORU_BUILDS[@]}"; do
    KBIN=${build%%:*}
    pre=${build#*:}
    bench_start koru "$KBIN" "$BENCH_TMP/koru-hold-$round"
    run "${pre}tcp-hold-r$round" "${HOLD[@]}"
    bench_stop "$BENCH_PID"
    bench_start koru "$KBIN" "$BENCH_TMP/koru-hold-$round"
    RUN_PORT=$WEB_PORT run "${pre}ws-hold-r$round" "${HOLD[@]}" --transport websocket
    bench_stop "$BENCH_PID"
    koru_tls "$ECDSA" "$BENCH_TMP/koru-hold-$round"
    RUN_PORT=$TLS_PORT run "${pre}tls-hold-r$round" "${HOLD[@]}" --connections "$TLS_HELD" --transport tls --ca "$ECDSA/ca.pem"
    bench_stop "$BENCH_PID"
    BENCH_WEB_TLS=1 koru_tls "$ECDSA" "$BENCH_TMP/koru-hold-$round"
    RUN_PORT=$WEB_PORT run "${pre}wss-hold-r$round" "${HOLD[@]}" --connections "$TLS_HELD" --transport wss --ca "$ECDSA/ca.pem"
    bench_stop "$BENCH_PID"
    if [ -z "$pre" ]; then  # the peers and nginx between the builds
      start_peer ws_relay "$BENCH_TMP/relay-hold-$round"
      run "relay-hold-r$round" "${HOLD[@]}" --protocol relay --transport websocket
      bench_stop "$BENCH_PID"
      start_peer socketio_chat "$BENCH_TMP/socketio-hold-$round"
      run "socketio-hold-r$round" "${HOLD[@]}" --protocol socketio --transport websocket
      bench_stop "$BENCH_PID"
      start_nginx "$BENCH_TMP/nginx-hold-$round" "$ECDSA"
      run "nginx-hold-r$round" "${HOLD[@]}" --protocol none --transport tls --ca "$ECDSA/ca.pem"
      bench_stop "$BENCH_PID"
      MEASURED_PID=""
    fi
  done
done
fi
# The builds the result lines hold (a report of an older run has its own).
grep -q ' label=old-' "$RESULTS" 2>/dev/null && [ ${#KORU_BUILDS[@]} -eq 1 ] && KORU_BUILDS+=("older build:old-")
for scenario in fanout connect; do bench_csv "$RESULTS" "$scenario" >"$OUT/web-$scenario.csv"; done

# Median over the rounds of one figure of one label (without its round).
median() {  # label, key; empty when no round of it succeeded
  { grep " label=$1-r[0-9]* " "$RESULTS" || true; } | { grep -v ' error=' || true; } |
    while read -r line; do bench_value "$line" "$2"; done | bench_median
}
# The server's CPU time per delivery in nanoseconds, median of the rounds:
# steadier than the rates on a shared machine, where the server gets the share
# of a core that the others leave it.
cpu_per_delivery() {  # label
  { grep " label=$1-r[0-9]* " "$RESULTS" || true; } | { grep -v ' error=' || true; } | while read -r line; do
    awk -v c="$(bench_value "$line" server_cpu_pct)" -v d="$(bench_value "$line" deliveries_per_s)" \
      'BEGIN { if (d + 0 > 0) printf "%.0f\n", c * 1e7 / d }'
  done | bench_median
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 >= b + 0) ? a : b }'; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || (a != "" && a + 0 <= b + 0)) ? a : b }'; }
# The share of a label's handshakes that resumed a session, median of the
# rounds, in per cent; empty for full handshakes.
resumed_share() {  # label
  [ "${1#*resumed}" != "$1" ] || return 0
  { grep " label=$1-r[0-9]* " "$RESULTS" || true; } | { grep -v ' error=' || true; } | while read -r line; do
    awk -v r="$(bench_value "$line" tls_resumed)" -v h="$(bench_value "$line" tls_handshakes)" \
      'BEGIN { if (h + 0 > 0) printf "%.0f\n", 100 * r / h }'
  done | bench_median
}
loads() {  # the load averages the rounds of a label ran at
  { grep " label=$1-r[0-9]* " "$RESULTS" || true; } | while read -r line; do bench_value "$line" load; done | paste -sd/
}

CSV=$OUT/web.csv
echo "figure,value,load" >"$CSV"
{
  echo
  echo "Medians of $ROUNDS rounds ($HOLD_ROUNDS for memory; the load average at each round's run in brackets); texts"
  echo "of 64 bytes, one in flight per member; CPU in % of one core; relay: the ws library's room relay, socketio:"
  echo "Socket.IO's chat${BENCH_OLD_BIN:+; old-: the koru3srv given as BENCH_OLD_BIN (the build before a change), taking its turns in the same run}"
  [ "${BENCH_REPORT_ONLY:-0}" != 1 ] ||
    echo "(written again from the result lines of the run that ended $(date -u -r "$RESULTS" '+%Y-%m-%d %H:%M UTC'))"
  KORU_DOORS="tcp ws tls wss"
  [ ${#KORU_BUILDS[@]} -gt 1 ] && KORU_DOORS="$KORU_DOORS old-tcp old-ws old-tls old-wss"
  for shape in 1x50 10x100; do
    echo
    echo "Fan-out $shape"
    printf '  %-10s %14s %10s %10s %9s %9s %12s  %s\n' door "deliveries/s" "p50 us" "p99 us" "srv CPU" "gen CPU" \
      "srv ns/dlv" "load"
    for who in $KORU_DOORS relay socketio; do
      printf '  %-10s %14s %10s %10s %8s%% %8s%% %12s  [%s]\n' "$who" "$(median "$who-fanout-$shape" deliveries_per_s)" \
        "$(median "$who-fanout-$shape" p50_us)" "$(median "$who-fanout-$shape" p99_us)" \
        "$(median "$who-fanout-$shape" server_cpu_pct)" "$(median "$who-fanout-$shape" client_cpu_pct)" \
        "$(cpu_per_delivery "$who-fanout-$shape")" "$(loads "$who-fanout-$shape")"
      echo "\"$who fanout $shape deliveries/s\",$(median "$who-fanout-$shape" deliveries_per_s),\"$(loads "$who-fanout-$shape")\"" >>"$CSV"
    done
    best=$(larger "$(median "relay-fanout-$shape" deliveries_per_s)" "$(median "socketio-fanout-$shape" deliveries_per_s)")
    for build in "${KORU_BUILDS[@]}"; do
      pre=${build#*:}
      tcp=$(median "${pre}tcp-fanout-$shape" deliveries_per_s)
      ws=$(median "${pre}ws-fanout-$shape" deliveries_per_s)
      echo "  ${pre:-this build: }WebSocket/TCP $(ratio "$ws" "$tcp") (aim >= 0.8), TLS/TCP $(ratio "$(median "${pre}tls-fanout-$shape" deliveries_per_s)" "$tcp") (aim >= 0.8), WSS/TCP $(ratio "$(median "${pre}wss-fanout-$shape" deliveries_per_s)" "$tcp") (aim >= 0.6), WebSocket/best peer $(ratio "$ws" "$best") (aim >= 3)"
    done
  done
  echo
  echo "Memory per idle logged-in connection ($HELD held, $TLS_HELD over koru3srv's TLS and WSS; server memory growth /"
  echo "count, read ${BENCH_SETTLE:-62} s after the last login; aims: WebSocket <= 3,072, TLS <= 8,192, WSS <= 10,240)"
  printf '  %-10s %14s %8s %14s  %s\n' door "bytes/conn" held "held in s" load
  for who in $KORU_DOORS relay socketio nginx; do
    printf '  %-10s %14s %8s %14s  [%s]\n' "$who" "$(median "$who-hold" rss_per_conn_bytes)" "$(median "$who-hold" held)" \
      "$(median "$who-hold" hold_login_s)" "$(loads "$who-hold")"
    echo "\"$who bytes per idle connection\",$(median "$who-hold" rss_per_conn_bytes),\"$(loads "$who-hold")\"" >>"$CSV"
  done
  lightest=$(smaller "$(median relay-hold rss_per_conn_bytes)" "$(median socketio-hold rss_per_conn_bytes)")
  echo "  WebSocket/lightest peer $(ratio "$(median ws-hold rss_per_conn_bytes)" "$lightest") (aim <= 0.25), TLS/nginx $(ratio "$(median tls-hold rss_per_conn_bytes)" "$(median nginx-hold rss_per_conn_bytes)")"
  echo "  (nginx: idle TLS connections, no request; koru3srv and the peers: logged in, the peers' in no room)"
  echo
  echo "TLS handshakes per second, 8 in flight (each connection closed once its handshake is done); full, and"
  echo "resumed (every connection after the first presents the first one's session ticket; share resumed in brackets)"
  printf '  %-8s %-8s %-8s %12s %12s %8s  %s\n' kind key build koru3srv nginx ratio load
  for kind in handshakes resumed; do
    for cert in ecdsa rsa; do
      n=$(median "nginx-$kind-$cert" logins_per_s)
      nshare=$(resumed_share "nginx-$kind-$cert")
      for build in "${KORU_BUILDS[@]}"; do
        pre=${build#*:}
        k=$(median "${pre}tls-$kind-$cert" logins_per_s)
        kshare=$(resumed_share "${pre}tls-$kind-$cert")
        printf '  %-8s %-8s %-8s %12s %12s %8s  [%s | %s]\n' "${kind/handshakes/full}" "$cert" "${pre:-this}" \
          "$k${kshare:+ ($kshare%)}" "$n${nshare:+ ($nshare%)}" "$(ratio "$k" "$n")" \
          "$(loads "${pre}tls-$kind-$cert")" "$(loads "nginx-$kind-$cert")"
        echo "\"$cert $kind/s koru3srv ${pre:-this}\",$k,\"$(loads "${pre}tls-$kind-$cert")\"" >>"$CSV"
      done
      echo "\"$cert $kind/s nginx\",$n,\"$(loads "nginx-$kind-$cert")\"" >>"$CSV"
    done
  done
  bench_report_failures "$RESULTS"
} | tee "$OUT/web-report.txt"
bench_write_docs "make bench-web" "$OUT/web-report.txt"
echo "Written: $RESULTS, $CSV, $OUT/web-fanout.csv, $OUT/web-connect.csv"
