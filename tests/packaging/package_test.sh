#!/usr/bin/env bash
# The Debian package, built by CPack from the programs of this build tree:
# its files, its dependencies, lintian, the service unit, and the packaged
# server run with --home in a temporary folder, serving a login.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/koru-package-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package, made in a folder of its own so that parallel runs don't meet.
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/koru_*.deb)

echo "== files"
dpkg-deb --contents "$deb" | awk '{print $NF}' >"$work/contents"
for path in ./usr/sbin/koru3srv ./usr/bin/korumgr ./usr/bin/koruchat ./etc/koru3srv/koru3srv.ini \
    ./lib/systemd/system/koru3srv.service ./usr/share/man/man8/koru3srv.8.gz \
    ./usr/share/man/man1/korumgr.1.gz ./usr/share/man/man1/koruchat.1.gz \
    ./usr/share/doc/koru/copyright ./usr/share/doc/koru/changelog.gz \
    ./usr/sbin/koruadm ./usr/share/man/man8/koruadm.8.gz ./etc/logrotate.d/koru3srv; do
  grep -qx "$path" "$work/contents" || fail "$path missing from the package"
done

echo "== control"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in adduser libc6 libstdc++6 libqt6widgets6 libedit2; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep"
done
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/koru3srv/koru3srv.ini "$work/control/conffiles" || fail "the configuration is no conffile"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script is no valid shell script"
done

echo "== lintian"
lintian --fail-on error "$deb" || fail "lintian reports errors"

echo "== unit"
dpkg-deb -x "$deb" "$work/root"
unit="$work/root/lib/systemd/system/koru3srv.service"
for line in Type=simple User=koru3srv StateDirectory=koru3srv "ExecStart=/usr/sbin/koru3srv --home /var/lib/koru3srv" \
    Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes PrivateDevices=yes \
    CapabilityBoundingSet= "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" SystemCallFilter=@system-service \
    'ExecReload=/bin/kill -USR1 $MAINPID'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
grep -q '^LimitNOFILE=[0-9]' "$unit" || fail "the unit sets no LimitNOFILE"
if command -v systemd-analyze >/dev/null; then  # the sandbox's figure: 2.0 or lower
  exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "the unit's exposure is ${exposure:-unknown}, above 2.0"
fi
if command -v systemd-analyze >/dev/null; then
  # Verified as it will be installed, its program at the place it was unpacked to.
  mkdir "$work/unit"
  sed "s|^ExecStart=/usr/sbin/koru3srv|ExecStart=$work/root/usr/sbin/koru3srv|" "$unit" >"$work/unit/koru3srv.service"
  systemd-analyze verify --man=no "$work/unit/koru3srv.service" || fail "systemd-analyze verify"
else
  echo "systemd-analyze not installed: unit not verified"
fi

echo "== command lines"
bin="$work/root/usr"
expect_exit() {  # expected code, then the command
  local want=$1 got=0
  shift
  "$@" >"$work/cmd.out" 2>&1 || got=$?
  [ "$got" = "$want" ] || { cat "$work/cmd.out"; fail "$* ended with $got, not $want"; }
}
expect_exit 0 "$bin/sbin/koru3srv" --help
grep -q '^Usage: koru3srv' "$work/cmd.out" || fail "koru3srv --help prints no usage"
expect_exit 0 "$bin/sbin/koru3srv" --version
grep -q '^koru3srv [0-9]' "$work/cmd.out" || fail "koru3srv --version prints no version"
expect_exit 2 "$bin/sbin/koru3srv" --no-such-option
expect_exit 0 "$bin/bin/korumgr" --help
expect_exit 0 "$bin/bin/korumgr" --version
expect_exit 2 "$bin/bin/korumgr" --no-such-option

echo "== the packaged server with --home"
home="$work/home"
mkdir "$home"
port=$(/usr/bin/python3 "$(dirname "$0")/../support/free_port.py")
# As installed: the data folder's configuration is a link to the conffile.
conf="$work/root/etc/koru3srv/koru3srv.ini"
sed -i "s/^Port=.*/Port=$port/; s/^BindTo=.*/BindTo=127.0.0.1/; s/^Chatname=.*/Chatname=Packaged/" "$conf"
ln -s "$conf" "$home/koru3srv.ini"
(cd / && exec "$bin/sbin/koru3srv" --home "$home") >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "Chatserver is running" "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "Listening on 127.0.0.1:$port (chat)" "$work/server.out" || { cat "$work/server.out"; fail "server did not start"; }
/usr/bin/python3 - "$port" <<'PY' || fail "no login"
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
buffer = b""
def message():
    global buffer
    while b"\x1f" not in buffer:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection closed")
        buffer += chunk
    m, buffer = buffer.split(b"\x1f", 1)
    return m
assert message() == b"\x08\x00\x003.263"           # the greeting
s.sendall(b"\x1a\x00alice\x01\x1f")                # log in as a guest
while True:
    m = message()
    if m[0] == 0x1a:
        assert m[2] == 0, "login refused"
        break
s.sendall(b"\x08\x00\x1f")                         # hello: the chat name comes first
assert message().startswith(b"\x0a\x01\x00Packaged\x01")
PY
kill -TERM "$server_pid"
code=0
wait "$server_pid" || code=$?
server_pid=""
[ "$code" = 0 ] || fail "the server ended with $code after SIGTERM"
[ -f "$home/koru3srv.log" ] || fail "no log file koru3srv.log in the --home folder"
grep -q "successfully logged in as alice \[#[0-9]* tcp\]" "$home/koru3srv.log" || fail "the login is not in the log"
echo "package test passed"
