# Shared by run.sh (make bench) and compare.sh (make bench-compare): servers
# started in temporary folders on free loopback ports, stopped by their process
# id, and the result lines of korubench turned into CSV.

BENCH_PIDS=()
BENCH_TMP=""
BENCH_LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do bench_stop "$pid"; done
  BENCH_PIDS=()
  [ -n "$BENCH_TMP" ] && rm -rf "$BENCH_TMP"
  return 0
}

# Installs the Debian packages that only the benchmarks need, when missing.
bench_need() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing for the benchmarks: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# A loopback port that nothing listens on (at most 50 tries), below the
# range the system hands out to outgoing connections (which may hold a port
# without listening on it).
bench_free_port() {
  local port i low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 11000 ] || low=32768
  for i in $(seq 1 50); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Waits until the file holds the text; at most $3 seconds.
bench_wait_for() {
  local file=$1 text=$2 limit=$3 i
  for i in $(seq 1 $((limit * 10))); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$text' in $file:" >&2
  cat "$file" >&2
  return 1
}

# Stops a process we started: SIGTERM, then SIGKILL after five seconds.
bench_stop() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true  # killed: its status is not ours
  local keep=() p
  for p in "${BENCH_PIDS[@]}"; do [ "$p" != "$pid" ] && keep+=("$p"); done
  BENCH_PIDS=("${keep[@]}")
  return 0
}

# koru3srv from bin dir $1 in a fresh folder $2 on port $3, its web listener
# on a free port too (WEB_PORT); sets BENCH_PID. The server reads koru3srv.ini
# from the folder of its executable, so the binary is copied there. Request
# pacing is off (the load generator floods on purpose), unless BENCH_PACING=1;
# so are the limits per client address, on TLS handshakes and on memory (every
# load comes from loopback, and ngircd has none of them either).
# With BENCH_CERTS (a folder made by bench_make_certificates) its TLS
# listener is on as well, on a free port (TLS_PORT); with BENCH_WEB_TLS=1 too,
# its web listener speaks TLS (HTTPS and WSS) with the same certificate.
BENCH_UNLIMITED='Connections per address=0\r\nConnection rate per address=0\r\nRegistrations per address=0\r\nRooms per user=0\r\nTLS handshakes=0\r\nTLS handshakes per address=0\r\nTLS handshake rate=0\r\nMemory MiB=0\r\n'
bench_start_koru() {
  local bin=$1 dir=$2 port=$3
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$bin/koru3srv" "$dir/"
  WEB_PORT=$(bench_free_port)
  printf '[General]\r\nChatname=Benchmark\r\nPort=%s\r\nBindTo=127.0.0.1\r\n[Users]\r\nTimeout=0\r\n[Limits]\r\nPacing=%s\r\n%b[Web]\r\nPort=%s\r\nBindTo=127.0.0.1\r\nTLS=%s\r\n' \
    "$port" "${BENCH_PACING:-0}" "$BENCH_UNLIMITED" "$WEB_PORT" "${BENCH_WEB_TLS:-0}" >"$dir/koru3srv.ini"
  if [ -n "${BENCH_CERTS:-}" ]; then
    TLS_PORT=$(bench_free_port)
    printf '[TLS]\r\nPort=%s\r\nBindTo=127.0.0.1\r\nCertificate=%s/server.pem\r\nKey=%s/server.key\r\n' \
      "$TLS_PORT" "$BENCH_CERTS" "$BENCH_CERTS" >>"$dir/koru3srv.ini"
  fi
  [ -z "${BENCH_INI_EXTRA:-}" ] || printf '%s' "$BENCH_INI_EXTRA" >>"$dir/koru3srv.ini"  # e.g. [Cluster]
  (cd "$dir" && exec ./koru3srv) </dev/null >"$dir/console.txt" 2>&1 &
  BENCH_PID=$!
  BENCH_PIDS+=("$BENCH_PID")
  bench_wait_for "$dir/console.txt" "Chatserver is running" 20
}

# Throwaway certificates in folder $1 (the test set's script: a CA, ca.pem,
# and server.pem and server.key for 127.0.0.1 signed by it); sets BENCH_CERTS.
bench_make_certificates() {
  mkdir -p "$1"
  bash tests/support/make_test_certificates.sh "$1"
  BENCH_CERTS=$(cd "$1" && pwd)
}

# ngircd in the foreground with its own configuration in folder $1 on port $2;
# sets BENCH_PID. Penalties, flood protection (user mode F for everybody),
# the per-address connection limit and DNS, IDENT and PAM look-ups are off, so
# that it does the same work as koru3srv.
bench_start_ngircd() {
  local dir=$1 port=$2
  rm -rf "$dir" && mkdir -p "$dir"
  cat >"$dir/ngircd.conf" <<CONF
[Global]
Name = bench.koru.invalid
Info = load test
AdminInfo1 = load test
AdminInfo2 = this machine
AdminEMail = nobody@koru.invalid
Listen = 127.0.0.1
Ports = $port
MotdPhrase = "load test"
[Limits]
MaxConnections = 0
MaxConnectionsIP = 0
MaxJoins = 0
MaxPenaltyTime = 0
PingTimeout = 600
PongTimeout = 600
[Options]
DNS = no
Ident = no
PAM = no
DefaultUserModes = F
CONF
  ngircd -n -f "$dir/ngircd.conf" </dev/null >"$dir/console.txt" 2>&1 &
  BENCH_PID=$!
  BENCH_PIDS+=("$BENCH_PID")
  bench_wait_for "$dir/console.txt" "ready" 20
}

# Starts "koru" (from bin dir $2) or "ngircd" in folder $3 on a free port;
# sets PORT and BENCH_PID. A port taken between the choice and the start means
# another try.
bench_start() {
  local server=$1 bin=$2 dir=$3 try
  for try in 1 2 3; do
    PORT=$(bench_free_port)
    if [ "$server" = koru ]; then
      bench_start_koru "$bin" "$dir" "$PORT" && return 0
    else
      bench_start_ngircd "$dir" "$PORT" && return 0
    fi
    bench_stop "$BENCH_PID"
  done
  return 1
}

# The RESULT lines of scenario $2 in file $1 as CSV: one column per key, in
# the order the keys first appear; values holding commas are quoted.
bench_csv() {
  awk -v want="$2" '
    function parse(   i, k, eq) {
      n = 0
      delete kv
      for (i = 2; i <= NF; i++) {
        eq = index($i, "=")
        k = substr($i, 1, eq - 1)
        kv[k] = substr($i, eq + 1)
        order[++n] = k
      }
    }
    $1 != "RESULT" { next }
    NR == FNR {
      parse()
      if (kv["scenario"] != want) next
      for (i = 1; i <= n; i++) if (!(order[i] in seen)) { seen[order[i]] = 1; cols[++nc] = order[i] }
      next
    }
    {
      parse()
      if (kv["scenario"] != want) next
      if (!header) {
        line = cols[1]
        for (i = 2; i <= nc; i++) line = line "," cols[i]
        print line
        header = 1
      }
      line = ""
      for (i = 1; i <= nc; i++) {
        v = (cols[i] in kv) ? kv[cols[i]] : ""
        if (index(v, ",")) v = "\"" v "\""
        line = line (i > 1 ? "," : "") v
      }
      print line
    }' "$1" "$1"
}

# Value of key $2 in a RESULT line $1.
bench_value() {
  tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print substr($0, length(k) + 2); exit }'
}

# Median of the numbers on standard input.
bench_median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_machine() {
  echo "$(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), $(free -g | awk '/^Mem:/ { print $2 }') GiB memory, $(uname -sr)"
}

# bench_report_failures RESULTS: lists the runs that failed, then the load
# average, which tells how busy the machine was.
bench_report_failures() {
  if grep ' error=' "$1" >/dev/null; then
    echo
    echo "Runs that failed:"
    grep ' error=' "$1" | sed 's/^RESULT /  /'
  fi
  echo
  echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# bench_write_docs NAME REPORT: puts the report (a text file) with the date,
# the commit and the machine into docs/performance.md, between the lines
# "<!-- BEGIN NAME: ..." and "<!-- END NAME -->", replacing what was there;
# the rest of the page stays as it is. Without the marks nothing is written.
bench_write_docs() {
  local name=$1 report=$2 doc=docs/performance.md commit
  if ! grep -q "^<!-- BEGIN $name: " "$doc" || ! grep -qx "<!-- END $name -->" "$doc"; then
    echo "$doc has no section marked for $name: figures not written there" >&2
    return 0
  fi
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  git diff --quiet HEAD -- 2>/dev/null || commit="$commit with local changes"
  local section
  section=$(mktemp)
  {
    echo "Written by \`$name\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, on $(bench_machine);"
    echo "load average $BENCH_LOAD_BEFORE at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
    echo
    echo '```text'
    cat "$report"
    echo '```'
  } >"$section"
  awk -v name="$name" -v section="$section" '
    index($0, "<!-- BEGIN " name ": ") == 1 { print; while ((getline line < section) > 0) print line; skip = 1; next }
    $0 == "<!-- END " name " -->" { skip = 0 }
    !skip' "$doc" >"$doc.tmp" && mv "$doc.tmp" "$doc"
  rm -f "$section"
  echo "Figures written into $doc"
}
