#!/usr/bin/python3
"""The cheap attacks of one hostile client against koru3srv, over loopback.

Usage: python3 bench/hostile.py BIN_DIR [attack ...]

Each attack runs against a fresh server copied from BIN_DIR into a temporary
folder. Printed per attack: the server's peak resident memory, whether it
stayed up, what became of the attacker, and an innocent logged-in user's
reply times (whois, every 20 ms) while the attack runs.
"""
import os, shutil, signal, socket, subprocess, sys, tempfile, threading, time

END = b'\x1f'


def frame(code, sub=0, text=b''):
    return bytes([code, sub]) + text + END


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    def __init__(self, bindir, limits=b'', files=None):
        self.dir = tempfile.mkdtemp(prefix='koru-hostile-')
        shutil.copy(os.path.join(bindir, 'koru3srv'), self.dir)
        self.port = free_port()
        with open(os.path.join(self.dir, 'koru3srv.ini'), 'wb') as f:
            f.write(b'[General]\r\nPort=%d\r\nBindTo=127.0.0.1\r\n[Users]\r\nTimeout=0\r\n[Limits]\r\n%s' %
                    (self.port, limits))
        for name, data in (files or {}).items():
            with open(os.path.join(self.dir, name), 'wb') as f:
                f.write(data)
        self.out = open(os.path.join(self.dir, 'console.txt'), 'wb')
        self.proc = subprocess.Popen(['./koru3srv'], cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT)
        for _ in range(200):
            time.sleep(0.05)
            if b'Chatserver is running' in open(os.path.join(self.dir, 'console.txt'), 'rb').read():
                break

    def status(self, key):
        try:
            for line in open('/proc/%d/status' % self.proc.pid):
                if line.startswith(key):
                    return int(line.split()[1]) // 1024
        except OSError:
            return -1
        return -1

    def up(self):
        return self.proc.poll() is None

    def log_size(self):
        return sum(os.path.getsize(os.path.join(self.dir, n)) for n in os.listdir(self.dir) if 'Logfile' in n)

    def stop(self):
        if self.up():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    def __init__(self, port, rcvbuf=0, source='127.0.0.1'):
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.bind((source, 0))
        self.s.connect(('127.0.0.1', port))
        self.buf = bytearray()
        self.pos = 0

    def send(self, data):
        self.s.sendall(data)

    def next(self, timeout=10):
        self.s.settimeout(timeout)
        while True:
            end = self.buf.find(END, self.pos)
            if end >= 0:
                break
            if self.pos > 0:
                del self.buf[:self.pos]
                self.pos = 0
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk
        m = bytes(self.buf[self.pos:end])
        self.pos = end + 1
        return m

    def wait_for(self, code, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = self.next(max(0.01, deadline - time.time()))
            if m[0] == code:
                return m
        raise TimeoutError

    def login(self, nick):
        self.send(frame(26, 0, nick + b'\x01'))
        return self.wait_for(26)

    def drain(self):
        self.s.setblocking(False)
        try:
            while self.s.recv(1 << 20):
                pass
        except (BlockingIOError, ConnectionError):
            pass
        self.s.setblocking(True)

    def closed_by_server(self):
        info = self.s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)
        return info[0] in (7, 8)  # TCP_CLOSE, TCP_CLOSE_WAIT


class Innocent(threading.Thread):
    """Asks whois every 20 ms and keeps the reply times."""

    def __init__(self, port, source='127.0.0.2'):
        super().__init__(daemon=True)
        self.c = Client(port, source=source)
        self.c.login(b'innocent')
        self.times, self.failed, self.stop = [], None, False

    def run(self):
        try:
            while not self.stop:
                start = time.time()
                self.c.send(frame(23, 0, b'innocent'))
                self.c.wait_for(23, 60)
                self.times.append((time.time() - start) * 1000)
                time.sleep(0.02)
        except Exception as e:  # dropped or timed out
            self.failed = repr(e)

    def report(self):
        self.stop = True
        self.join(70)
        t = sorted(self.times)
        if not t:
            return 'innocent: no reply (%s)' % self.failed
        p = lambda q: t[min(len(t) - 1, int(q * len(t)))]
        return 'innocent: %d replies, p50 %.1f ms, p99 %.1f ms, max %.1f ms%s' % (
            len(t), p(0.5), p(0.99), t[-1], '' if not self.failed else ', then ' + self.failed)


class Readers:
    """Reads everything the clients are sent, every 10 ms, until stopped."""

    def __init__(self, clients):
        self.clients, self.stopped = clients, False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stopped:
            for c in self.clients:
                c.drain()
            time.sleep(0.01)

    def stop(self):
        self.stopped = True
        self.t.join()


class Control:
    """An idle server beside the attacked one, with an innocent of its own: a
    busy machine shows in both, the attack in one."""

    def __init__(self, bindir):
        self.srv = Server(bindir)
        self.inn = Innocent(self.srv.port)
        self.inn.start()

    def report(self):
        text = self.inn.report()
        self.srv.stop()
        return 'control ' + text


CONTROL = None


def report(name, server, innocent, fate):
    control = CONTROL.report() if CONTROL else 'no control server'
    print('%s: peak RSS %d MB, up %s, %s; %s; %s' % (name, server.status('VmHWM'), 'yes' if server.up() else 'NO',
                                                   fate, innocent.report(), control), flush=True)


def attack_hello_pinning(bindir, conns=100):
    srv = Server(bindir)
    try:
        owner = Client(srv.port)
        owner.login(b'owner')
        owner.send(frame(0, 0, b'Big') + frame(4, 8, b'Big\x01' + b't' * 52000 + b'\x01\x01\x01\x01'))
        owner.send(frame(23, 0, b'owner'))
        owner.wait_for(23)
        inn = Innocent(srv.port)
        inn.start()
        attackers = []
        for _ in range(conns):
            a = Client(srv.port, 4096)
            a.send(frame(8) * 300)
            attackers.append(a)
        time.sleep(15)
        closed = sum(a.closed_by_server() for a in attackers)
        report('1 hello pinning (%d conns x 300 Hello)' % conns, srv, inn,
               'attackers closed %d of %d after 15 s' % (closed, conns))
    finally:
        srv.stop()


def attack_many_rooms(bindir, rooms=int(os.environ.get("ROOMS", "80000"))):
    srv = Server(bindir, b'Pacing=0\r\n')  # building the rooms fast; the close is what is measured
    try:
        owner = Client(srv.port)
        owner.login(b'owner')
        sender = threading.Thread(target=lambda: owner.send(b''.join(frame(0, 0, b'R%d' % i) for i in range(rooms))))
        sender.start()
        while sender.is_alive():
            owner.drain()
            time.sleep(0.05)
        owner.send(frame(23, 0, b'owner'))
        owner.wait_for(23, 120)
        inn = Innocent(srv.port)
        inn.start()
        time.sleep(0.5)
        start = time.time()
        owner.s.close()
        time.sleep(3)
        report('2 member of %d rooms closes' % rooms, srv, inn, 'closed after building')
    finally:
        srv.stop()


def attack_big_room_list(bindir, rooms=340):
    srv = Server(bindir, b'Pacing=0\r\n')
    try:
        owner = Client(srv.port)
        owner.login(b'owner')
        for i in range(rooms):
            r = b'T%d' % i
            owner.send(frame(0, 0, r) + frame(4, 8, r + b'\x01' + b't' * 50000 + b'\x01\x01\x01\x01'))
            owner.drain()
        owner.send(frame(23, 0, b'owner'))
        owner.wait_for(23, 60)
        inn = Innocent(srv.port)
        inn.start()
        reader = Client(srv.port)
        reader.next()
        reader.send(frame(8))
        got = 'no room list'
        try:
            while True:
                m = reader.next(30)
                if m[0] == 10 and m[1] == 4:
                    got = 'room list of %d bytes received' % len(m)
                    break
        except Exception as e:
            got = 'reader dropped (%r)' % e
        report('3 room list of %d rooms with 50 KB topics' % rooms, srv, inn, got)
    finally:
        srv.stop()


def attack_settings_broadcast(bindir, users=200, requests=200):
    srv = Server(bindir)
    try:
        readers = []
        for i in range(users):
            c = Client(srv.port)
            c.login(b'u%d' % i)
            readers.append(c)
        reading = Readers(readers)
        att = Client(srv.port)
        att.login(b'attacker')
        att.send(frame(0, 0, b'Amp') + frame(4, 8, b'Amp\x01' + b't' * 60000 + b'\x01\x01\x01\x01'))
        inn = Innocent(srv.port)
        inn.start()
        att.send(frame(4, 0, b'Amp\x01\x01\x01\x01\x01') * requests)
        time.sleep(10)
        reading.stop()
        dropped = sum(c.closed_by_server() for c in readers)
        report('4 %d settings requests to %d users' % (requests, users), srv, inn,
               'users dropped %d of %d in 10 s' % (dropped, users))
    finally:
        srv.stop()


def attack_log(bindir, logins=300):
    srv = Server(bindir)
    try:
        inn = Innocent(srv.port)
        inn.start()
        att = Client(srv.port)
        before = srv.log_size()
        payload = frame(26, 0, b'\x02' * 65000 + b'\x01') * logins
        threading.Thread(target=lambda: att.send(payload), daemon=True).start()
        time.sleep(5)
        report('5 %d logins with 65,000-byte nicknames (%.1f MB)' % (logins, len(payload) / 1e6), srv, inn,
               'log grew %.2f MB in 5 s' % ((srv.log_size() - before) / 1e6))
    finally:
        srv.stop()


def attack_registrations(bindir, count=100000):
    srv = Server(bindir)
    try:
        inn = Innocent(srv.port)
        inn.start()
        att = Client(srv.port)
        att.next()
        payload = b''.join(frame(7, 15, b'n%d\x011\x01\x01\x01\x010' % i) for i in range(count))
        threading.Thread(target=lambda: att.send(payload), daemon=True).start()
        time.sleep(10)
        size = sum(os.path.getsize(os.path.join(srv.dir, n)) for n in os.listdir(srv.dir) if n.lower() == 'koru3srv.udb')
        report('6 %d registrations from one connection' % count, srv, inn,
               '%d registered in 10 s' % (size // 466))
    finally:
        srv.stop()


def attack_unfinished(bindir, conns=2000):
    srv = Server(bindir)
    try:
        inn = Innocent(srv.port)
        inn.start()
        held = []
        for _ in range(conns):
            c = Client(srv.port)
            try:
                c.send(b'u' * 65000)
            except OSError:
                pass
            held.append(c)
        time.sleep(3)
        closed = sum(c.closed_by_server() for c in held)
        report('7 %d connections with 65,000 unfinished bytes' % conns, srv, inn,
               'current RSS %d MB, attackers closed %d' % (srv.status('VmRSS'), closed))
    finally:
        srv.stop()


def attack_login_storm(bindir, online=2000, seconds=10):
    srv = Server(bindir)
    try:
        users = []
        for i in range(online):
            c = Client(srv.port)
            c.send(frame(26, 0, b'o%d\x01' % i))
            users.append(c)
            if i % 100 == 99:
                for u in users:
                    u.drain()
        reading = Readers(users)
        att = Client(srv.port)
        att.login(b'renamer')
        inn = Innocent(srv.port)
        inn.start()
        cpu0 = sum(int(x) for x in open('/proc/%d/stat' % srv.proc.pid).read().split()[13:15])
        renames = 0
        end = time.time() + seconds
        while time.time() < end:
            att.send(b''.join(frame(26, 0, b'r%d\x01' % (renames + i)) for i in range(40)))
            renames += 40
            att.drain()
            time.sleep(0.1)
        cpu1 = sum(int(x) for x in open('/proc/%d/stat' % srv.proc.pid).read().split()[13:15])
        reading.stop()
        report('9 renames at 400/s with %d online' % online, srv, inn,
               'server CPU %.0f %% of a core over %d s' % ((cpu1 - cpu0) / os.sysconf('SC_CLK_TCK') / seconds * 100,
                                                          seconds))
    finally:
        srv.stop()


def attack_close_news(bindir, rooms=1100, readers=50):
    """Two members of many rooms with 1 KB topics; one closes: each room's new
    description is news to every reader at once."""
    srv = Server(bindir, b'Pacing=0\r\nRooms per user=0\r\n')
    try:
        leaver, stayer = Client(srv.port), Client(srv.port)
        leaver.login(b'leaver')
        stayer.login(b'stayer')
        # The leaver makes each room and its topic first; the stayer joins after.
        for c, per_room in ((leaver, lambda r: frame(0, 0, r) + frame(4, 8, r + b'\x01' + b't' * 1024 +
                                                                    b'\x01\x01\x01\x01')),
                            (stayer, lambda r: frame(0, 0, r))):
            for i in range(rooms):
                c.send(per_room(b'N%d' % i))
                if i % 50 == 49:
                    c.drain()
            c.send(frame(23, 0, b'x'))
            c.wait_for(23, 60)
        users = []
        for i in range(readers):
            c = Client(srv.port, source='127.0.0.%d' % (10 + i % 200))
            c.login(b'reader%d' % i)
            users.append(c)
        reading = Readers(users)
        inn = Innocent(srv.port)
        inn.start()
        time.sleep(0.5)
        leaver.s.close()
        time.sleep(5)
        reading.stop()
        dropped = sum(c.closed_by_server() for c in users)
        report('10 member of %d rooms with 1 KB topics closes, %d readers' % (rooms, readers), srv, inn,
               'readers dropped %d of %d' % (dropped, readers))
    finally:
        srv.stop()


def attack_one_address(bindir, conns=2000, seconds=10):
    """Many connections from one address, each renaming as fast as pacing lets it."""
    srv = Server(bindir)
    try:
        inn = Innocent(srv.port)
        inn.start()
        crowd, refused = [], 0
        for i in range(conns):
            try:
                c = Client(srv.port)
                c.send(frame(26, 0, b'a%d\x01' % i))
                crowd.append(c)
            except OSError:
                refused += 1
            if i % 50 == 49:
                time.sleep(0.05)
        time.sleep(1)
        alive = [c for c in crowd if not c.closed_by_server()]
        end = time.time() + seconds
        n = 0
        while time.time() < end:
            for c in alive:
                try:
                    c.send(frame(26, 0, b'b%d\x01' % n))
                    c.drain()
                except OSError:
                    pass
                n += 1
            time.sleep(0.05)
        report('11 %d connections from one address renaming' % conns, srv, inn,
               '%d admitted, %d refused at the door' % (len(alive), conns - len(alive)))
    finally:
        srv.stop()


def attack_guessing(bindir, loops=16, seconds=10):
    """Reconnect loops from one address guessing a registered user's password."""
    srv = Server(bindir, b'Connections per address=0\r\nConnection rate per address=0\r\n')
    try:
        owner = Client(srv.port)
        owner.login(b'victim')
        # Registered with the digest 12345 as its password.
        owner.send(frame(7, 15, b'victim\x0112345\x01\x01\x01\x01\x010'))
        owner.wait_for(7)
        owner.s.close()
        inn = Innocent(srv.port)
        inn.start()
        answered = [0]
        end = time.time() + seconds

        def guess(k):
            n = 0
            while time.time() < end:
                try:
                    c = Client(srv.port)
                    for _ in range(8):
                        c.send(frame(26, 0, b'victim\x01%d' % (k * 1000000 + n)))
                        c.wait_for(26, max(0.1, end - time.time()))
                        answered[0] += 1
                        n += 1
                    c.s.close()
                except Exception:
                    pass
        threads = [threading.Thread(target=guess, args=(k,), daemon=True) for k in range(loops)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 5)
        report('12 %d reconnect loops guessing a password' % loops, srv, inn,
               '%.1f guesses answered a second' % (answered[0] / seconds))
    finally:
        srv.stop()


ATTACKS = {'1': attack_hello_pinning, '2': attack_many_rooms, '3': attack_big_room_list,
           '4': attack_settings_broadcast, '5': attack_log, '6': attack_registrations,
           '7': attack_unfinished, '9': attack_login_storm, '10': attack_close_news, '11': attack_one_address,
           '12': attack_guessing}

if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for key in sys.argv[2:] or sorted(ATTACKS, key=int):
        CONTROL = Control(sys.argv[1])
        ATTACKS[key](sys.argv[1])
