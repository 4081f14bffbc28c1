#!/usr/bin/env bash
# Soak test: hundreds of simulated clients against koru3srv under
# AddressSanitizer on a loopback port, for a bounded time.
#   bash scripts/soak.sh [SECONDS] [CLIENTS]   (defaults 150 and 300; or SOAK_SECONDS, SOAK_CLIENTS, SOAK_SEED)
# Checks: no crash, no sanitizer report, a clean exit on SIGTERM, memory back
# near its level once everyone has left (two waves), and every acknowledged
# registration in the user database byte for byte (done by the client).
# Exits non-zero on any failure.
set -u
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_TO_RUN=${1:-${SOAK_SECONDS:-150}}
CLIENTS=${2:-${SOAK_CLIENTS:-300}}
SEED=${SOAK_SEED:-}
BUILD=$ROOT/build-soak
JOBS=${JOBS:-2}

echo "== building the server with AddressSanitizer in $BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORU_SANITIZE=ON -DKORU_TESTS=OFF >/dev/null || exit 1
cmake --build "$BUILD" -j "$JOBS" --target koru3srv >/dev/null || exit 1
echo "== building the soak client"
g++ -std=c++20 -O2 -g -fsanitize=address,undefined -Wall -Wextra -I common \
  -o "$BUILD/bin/koru_soak_client" tests/soak/soak_client.cpp common/user_record.cpp || exit 1

WORK=$(mktemp -d /tmp/koru-soak-XXXXXX)
SERVER_PID=
CLIENT_PID=
cleanup() {
  [ -n "$CLIENT_PID" ] && kill "$CLIENT_PID" 2>/dev/null
  [ -n "$SERVER_PID" ] && kill -KILL "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

cp "$BUILD/bin/koru3srv" "$WORK/koru3srv"
PORT=$("$BUILD/bin/koru_soak_client" --free-port) || exit 1
# The simulated clients all come from one address: its limits are off.
printf '[General]\r\nPort=%s\r\nBindTo=127.0.0.1\r\nChatname=Soak\r\n[Users]\r\nTimeout=1\r\n[Limits]\r\nConnections per address=0\r\nConnection rate per address=0\r\nRegistrations per address=0\r\n' "$PORT" >"$WORK/koru3srv.ini"
printf 'Welcome to the soak.\r\n' >"$WORK/welcome.txt"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# A small quarantine, and freed memory handed back, so that the resident size
# shows what the server holds rather than what the sanitizer keeps.
export ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=8:allocator_release_to_os_interval_ms=100:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1"
(cd "$WORK" && exec ./koru3srv) >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q "Chatserver is running" "$WORK/server.out" && break
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "Chatserver is running" "$WORK/server.out"; then
  echo "FAIL: the server did not start"; cat "$WORK/server.out"; exit 1
fi
sleep 1
RSS_START=$(rss "$SERVER_PID")
echo "== server pid $SERVER_PID on 127.0.0.1:$PORT, resident $((RSS_START / 1024)) MiB at start"

# Two waves of clients, each followed by a pause in which everyone has left:
# what the server holds after the second must be what it held after the first
# (the sanitizer's allocator keeps freed memory for reuse, so the resident
# size does not fall back to the start; it must not grow from wave to wave).
RSS_PEAK=$RSS_START
CLIENT_RC=0
RSS_AFTER=()
WAVE_SECONDS=$(( (SECONDS_TO_RUN + 1) / 2 ))
for WAVE in a b; do
  echo "== wave $WAVE: $CLIENTS clients for $WAVE_SECONDS s"
  "$BUILD/bin/koru_soak_client" "$PORT" "$WAVE_SECONDS" "$CLIENTS" "$WORK/KORU3SRV.UDB" "$SEED" "$WAVE" &
  CLIENT_PID=$!
  for _ in $(seq $((WAVE_SECONDS + 120))); do
    kill -0 "$CLIENT_PID" 2>/dev/null || break
    r=$(rss "$SERVER_PID"); [ "$r" -gt "$RSS_PEAK" ] && RSS_PEAK=$r
    sleep 1
  done
  if kill -0 "$CLIENT_PID" 2>/dev/null; then
    echo "FAIL: the soak client did not end in time"; kill "$CLIENT_PID"
  fi
  wait "$CLIENT_PID"; rc=$?; CLIENT_PID=
  [ "$rc" -eq 0 ] || CLIENT_RC=$rc
  # Everyone has left: the server settles (clean-ups, freed memory handed back).
  sleep 5
  RSS_AFTER+=("$(rss "$SERVER_PID")")
done
HWM=$(hwm "$SERVER_PID"); [ "$HWM" -gt "$RSS_PEAK" ] && RSS_PEAK=$HWM
ALIVE=1; kill -0 "$SERVER_PID" 2>/dev/null || ALIVE=0
RSS_END=${RSS_AFTER[1]}
kill -TERM "$SERVER_PID" 2>/dev/null
SERVER_RC=
for _ in $(seq 150); do
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$SERVER_PID" 2>/dev/null; then
  echo "FAIL: the server did not end after SIGTERM"; kill -KILL "$SERVER_PID"
fi
wait "$SERVER_PID"; SERVER_RC=$?; SERVER_PID=

FAILURES=0
fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }
[ "$CLIENT_RC" -eq 0 ] || fail "the soak client's checks (exit code $CLIENT_RC)"
[ "$ALIVE" -eq 1 ] || fail "the server died during the soak"
[ "$SERVER_RC" -eq 0 ] || fail "the server's exit code after SIGTERM was $SERVER_RC"
if grep -qE "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: " "$WORK/server.out"; then
  fail "sanitizer report in the server's output:"; grep -E -A30 "ERROR: |runtime error:" "$WORK/server.out" | head -80
fi
# Memory back near its level once everyone has left: after the second wave
# the server holds at most 8 MiB (or a tenth of the growth at the peak) more
# than after the first, the user table's growth included.
GROWTH=$((RSS_PEAK - RSS_START)); HELD=$((RSS_END - RSS_AFTER[0]))
ALLOWED=$((GROWTH / 10 > 8192 ? GROWTH / 10 : 8192))
[ "$HELD" -le "$ALLOWED" ] || fail "resident memory after the second wave is $((HELD / 1024)) MiB above that after the first (allowed $((ALLOWED / 1024)) MiB)"
ACCEPT_ERRORS=$(grep -c "An error occured while accepting" "$WORK/server.out")

echo "== summary: $CLIENTS clients, $SECONDS_TO_RUN s"
echo "   server resident memory: start $((RSS_START / 1024)) MiB, peak $((RSS_PEAK / 1024)) MiB, after everyone left: $((RSS_AFTER[0] / 1024)) MiB (first wave), $((RSS_END / 1024)) MiB (second wave)"
echo "   server exit code after SIGTERM: $SERVER_RC; accept errors: $ACCEPT_ERRORS; user database $(stat -c %s "$WORK/KORU3SRV.UDB" 2>/dev/null || echo '?') bytes"
if [ "$FAILURES" -eq 0 ]; then
  echo "soak: PASSED"
else
  echo "soak: FAILED ($FAILURES)"; tail -20 "$WORK/server.out"
fi
[ "$FAILURES" -eq 0 ]
