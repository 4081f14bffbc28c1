#!/usr/bin/env bash
# make bench-cluster: what decides a cluster's capacity, measured on this
# machine with the optimised build of folder $1:
#   1. entries a second that one Redis Stream carries, with 1, 2 and 4 readers,
#      and with two readers for deeper pipelines and several requests an entry
#      (group commit);
#   2. a room's traffic on one node, then on node a of a two-node cluster whose
#      node b has no members: latency p50/p99 against one server, and the CPU
#      each node spends (b: per entry applied; a: per message delivered), and
#      the length of the log over the run (it is trimmed behind snapshots);
#   3. how long a node takes from its start to its first answered login: on a
#      log of 100,000 entries with no snapshot (it applies them all), and
#      from the snapshot written after them (it applies only what came since);
#   4. a snapshot of a large chat (50,000 users online, most in rooms, and
#      50,000 registered): its size, the time it holds the writing node's
#      loop, the time until Redis has it, and a join from it.
# BENCH_CLUSTER_PARTS="3 4" runs only those parts.
# Result lines go to $1/bench/cluster.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD=${1:-build}
BIN=$BUILD/bin
OUT=$BUILD/bench
for program in koru3srv korubench cluster_stream_bench; do
  [ -x "$BIN/$program" ] || { echo "$BIN/$program is missing: run make build first" >&2; exit 1; }
done
bench_need redis-server
mkdir -p "$OUT"
RESULTS=$OUT/cluster.txt
: >"$RESULTS"
BENCH_TMP=$(mktemp -d)
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# redis-server in folder $1 on port $2 with the cluster's durability; sets BENCH_PID.
start_redis() {
  mkdir -p "$1"
  redis-server --port "$2" --bind 127.0.0.1 --dir "$1" --appendonly yes --appendfsync "${3:-always}" \
    --save "" --daemonize no >"$1/out.txt" 2>&1 &
  BENCH_PID=$!
  BENCH_PIDS+=("$BENCH_PID")
  bench_wait_for "$1/out.txt" "Ready to accept connections" 20
}

# True when part $1 is to run.
part() {
  [[ " ${BENCH_CLUSTER_PARTS:-1 2 3 4} " == *" $1 "* ]]
}

# User and system CPU seconds the process has spent.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

echo "make bench-cluster on $(bench_machine)"
part 1 && for sync in always everysec; do
  REDIS_PORT=$(bench_free_port)
  start_redis "$BENCH_TMP/redis-$sync" "$REDIS_PORT" "$sync"
  for readers in 1 2 4; do
    redis_before=$(cpu_seconds "$BENCH_PID")
    line=$("$BIN/cluster_stream_bench" "$REDIS_PORT" 200000 "$readers")
    # Redis's own CPU per entry: what the stream costs whatever else the
    # machine is doing, where entries a second depend on the load.
    redis_us=$(awk -v x="$(cpu_seconds "$BENCH_PID")" -v y="$redis_before" 'BEGIN { printf "%.2f", (x - y) * 1e6 / 200000 }')
    echo "$line appendfsync=$sync redis_cpu_us_per_entry=$redis_us" | tee -a "$RESULTS"
  done
  # Group commit, two readers: more appends sent before their answers (one
  # fsync covers all that Redis read in one turn), or several requests of a
  # node's loop turn carried by one entry.
  for shape in "16 1" "4096 1" "256 8" "256 32"; do
    read -r pipeline per_entry <<<"$shape"
    redis_before=$(cpu_seconds "$BENCH_PID")
    line=$("$BIN/cluster_stream_bench" "$REDIS_PORT" 200000 2 "$pipeline" "$per_entry")
    redis_us=$(awk -v x="$(cpu_seconds "$BENCH_PID")" -v y="$redis_before" 'BEGIN { printf "%.2f", (x - y) * 1e6 / 200000 }')
    echo "$line appendfsync=$sync redis_cpu_us_per_request=$redis_us" | tee -a "$RESULTS"
  done
  bench_stop "$BENCH_PID"
done

# One room of 50 members, each text answered before the next (window 1).
fanout() {
  "$BIN/korubench" fanout --rooms 1 --members 50 --window 1 --duration 10 --port "$1" --server-pid "$2" \
    --label "$3" | grep '^RESULT'
}

if part 2; then
PORT=$(bench_free_port)
bench_start_koru "$BIN" "$BENCH_TMP/single" "$PORT"
echo "$(fanout "$PORT" "$BENCH_PID" single)" | tee -a "$RESULTS"
bench_stop "$BENCH_PID"

REDIS_PORT=$(bench_free_port)
start_redis "$BENCH_TMP/redis" "$REDIS_PORT"
BENCH_INI_EXTRA=$(printf '[Cluster]\r\nRedis=127.0.0.1:%s\r\nNode=a\r\n' "$REDIS_PORT")
PORT_A=$(bench_free_port)
bench_start_koru "$BIN" "$BENCH_TMP/a" "$PORT_A"
PID_A=$BENCH_PID
BENCH_INI_EXTRA=$(printf '[Cluster]\r\nRedis=127.0.0.1:%s\r\nNode=b\r\n' "$REDIS_PORT")
bench_start_koru "$BIN" "$BENCH_TMP/b" "$(bench_free_port)"
PID_B=$BENCH_PID
unset BENCH_INI_EXTRA
# Entries ever appended (the log's length no longer counts them: it is trimmed).
entries_added() {
  redis-cli -p "$1" xinfo stream koru:log | awk 'found { print; exit } $0 == "entries-added" { found = 1 }'
}
entries_before=$(entries_added "$REDIS_PORT")
cpu_a=$(cpu_seconds "$PID_A")
cpu_b=$(cpu_seconds "$PID_B")
# The log's length, sampled twice a second while the room talks.
(
  for _ in $(seq 1 40); do redis-cli -p "$REDIS_PORT" xlen koru:log; sleep 0.5; done
) >"$BENCH_TMP/lengths.txt" 2>/dev/null &
SAMPLER=$!
line=$(fanout "$PORT_A" "$PID_A" cluster-2)
wait "$SAMPLER" || true
entries=$(($(entries_added "$REDIS_PORT") - entries_before))
longest=$(sort -n "$BENCH_TMP/lengths.txt" | tail -1)
echo "log length during the run: at most $longest entries (sampled every 0.5 s over 20 s)" | tee -a "$RESULTS"
used_a=$(awk -v x="$(cpu_seconds "$PID_A")" -v y="$cpu_a" 'BEGIN { print x - y }')
used_b=$(awk -v x="$(cpu_seconds "$PID_B")" -v y="$cpu_b" 'BEGIN { print x - y }')
echo "$line entries=$entries cpu_a_s=$used_a cpu_b_s=$used_b" | tee -a "$RESULTS"
awk -v e="$entries" -v b="$used_b" 'BEGIN { if (e > 0) printf "node b (no members): %.1f us of CPU per entry applied\n", b * 1e6 / e }' |
  tee -a "$RESULTS"
bench_stop "$PID_A"
bench_stop "$PID_B"
bench_stop "$BENCH_PID"
fi

# 3. Joining. A log of 100,000 entries left by a node that is gone (200 users
# in one room); node c starts with no snapshot there and applies all of it.
# node folder $1, name $2: started (BENCH_PID), and the seconds to its first
# answered login in JOIN_SECONDS. With JOIN_UDB set, the node starts with
# that users file.
join_time() {
  local dir=$BENCH_TMP/$1 port
  port=$(bench_free_port)
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$BIN/koru3srv" "$dir/"
  [ -z "${JOIN_UDB:-}" ] || cp "$JOIN_UDB" "$dir/koru3srv.udb"
  printf '[General]\r\nPort=%s\r\nBindTo=127.0.0.1\r\n[Limits]\r\nPacing=0\r\n' "$port" >"$dir/koru3srv.ini"
  # name "-": a single server, for the time any start takes
  [ "$2" = "-" ] || printf '[Cluster]\r\nRedis=127.0.0.1:%s\r\nNode=%s\r\n' "$REDIS_PORT" "$2" >>"$dir/koru3srv.ini"
  local start
  start=$(date +%s.%N)
  (cd "$dir" && exec ./koru3srv) </dev/null >"$dir/console.txt" 2>&1 &
  BENCH_PID=$!
  BENCH_PIDS+=("$BENCH_PID")
  JOIN_SECONDS=$(python3 bench/cluster/first_login.py "$port" "${JOIN_LIMIT:-120}" "$start")
}

if part 3; then
LONG=100000
REDIS_PORT=$(bench_free_port)
start_redis "$BENCH_TMP/redis-join" "$REDIS_PORT"
python3 bench/cluster/long_log.py "$LONG" 200 | redis-cli -p "$REDIS_PORT" --pipe >/dev/null
join_time c c
replayed=$JOIN_SECONDS
PID_C=$BENCH_PID
# Node c writes snapshots as it goes; once it has applied everything and the
# spacing has passed, a snapshot reflects the end of the log and the log is
# trimmed behind it (waited for up to 30 s).
for _ in $(seq 1 60); do
  [ "$(redis-cli -p "$REDIS_PORT" xlen koru:log)" -lt 1000 ] && break
  sleep 0.5
done
snapshot_bytes=$(redis-cli -p "$REDIS_PORT" hstrlen koru:snapshot state)
length_after=$(redis-cli -p "$REDIS_PORT" xlen koru:log)
join_time d d
from_snapshot=$JOIN_SECONDS
bench_stop "$BENCH_PID"
join_time single -
alone=$JOIN_SECONDS
echo "join with no snapshot, applying $LONG entries: ${replayed} s to the first answered login" | tee -a "$RESULTS"
echo "join from the snapshot ($snapshot_bytes bytes of state, log then $length_after entries): ${from_snapshot} s" |
  tee -a "$RESULTS"
echo "a single server's start to its first answered login, for comparison: ${alone} s" | tee -a "$RESULTS"
bench_stop "$BENCH_PID"
bench_stop "$PID_C"
fi

# 4. A snapshot of a large chat: MANY users of a node elsewhere (its deadline
# far ahead) online, four in five of them in rooms of 50, and MANY registered
# users in the seed. Node e applies them and writes snapshots; its log says,
# for each, the bytes, the time on its loop and the time until Redis had it.
# Node f then joins from the snapshot that holds them all.
if part 4; then
MANY=${BENCH_MANY_USERS:-50000}
REDIS_PORT=$(bench_free_port)
start_redis "$BENCH_TMP/redis-many" "$REDIS_PORT"
python3 bench/cluster/many_users.py log "$MANY" | redis-cli -p "$REDIS_PORT" --pipe >/dev/null
python3 bench/cluster/many_users.py udb "$MANY" >"$BENCH_TMP/many.udb"
newest=$(redis-cli -p "$REDIS_PORT" xrevrange koru:log + - count 1 | head -1)
many_entries=$(redis-cli -p "$REDIS_PORT" xlen koru:log)
# Applying 50,000 logins costs a node the news of each to everyone online.
JOIN_LIMIT=600 JOIN_UDB=$BENCH_TMP/many.udb join_time e e
applied=$JOIN_SECONDS
PID_E=$BENCH_PID
# True when the log's id $1 is not before $2.
id_not_before() {
  local a=${1%-*} as=${1#*-} b=${2%-*} bs=${2#*-}
  [ "$a" -gt "$b" ] || { [ "$a" -eq "$b" ] && [ "$as" -ge "$bs" ]; }
}
# A snapshot at or after the last of them: at most the spacing plus the time to apply.
snapshot=0-0
for _ in $(seq 1 120); do
  snapshot=$(redis-cli -p "$REDIS_PORT" hget koru:snapshot id)
  id_not_before "${snapshot:-0-0}" "$newest" && break
  sleep 0.5
done
id_not_before "${snapshot:-0-0}" "$newest" || { echo "no snapshot of all $MANY users within 60 s" >&2; exit 1; }
state_bytes=$(redis-cli -p "$REDIS_PORT" hstrlen koru:snapshot state)
users_bytes=$(redis-cli -p "$REDIS_PORT" hstrlen koru:snapshot users)
written=$(cat "$BENCH_TMP"/e/KORU*Logfile* | grep -a "wrote the snapshot at $snapshot" | sed 's/.*: //')
echo "node e applied the $MANY users' $many_entries entries and answered a login in ${applied} s" |
  tee -a "$RESULTS"
echo "snapshot of $MANY users online and $MANY registered: $state_bytes bytes of state, $users_bytes bytes of users file; $written" |
  tee -a "$RESULTS"
join_time f f
echo "join from that snapshot: ${JOIN_SECONDS} s to the first answered login" | tee -a "$RESULTS"
bench_stop "$BENCH_PID"
bench_stop "$PID_E"
bench_stop "$BENCH_PID"
fi
