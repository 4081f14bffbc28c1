"""Entries of a cluster's log as Redis protocol, for `redis-cli --pipe`: what
the bench generators write instead of a node."""
import time


def command(*args):
    out = [b"*%d\r\n" % len(args)]
    for arg in args:
        data = arg if isinstance(arg, bytes) else str(arg).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(data), data))
    return b"".join(out)


class LogWriter:
    """Appends the entries of one node (member) to out, each a nanosecond of
    the entries' clock (days since 1899-12-30) after the one before."""

    def __init__(self, out, member):
        self.out = out
        self.member = member
        self.now = time.time() / 86400 + 25569
        self.written = 0

    def entry(self, kind, connection, data=b"", address=0):
        self.written += 1
        self.out.write(command("XADD", "koru:log", "*", "k", kind, "m", self.member, "c", connection,
                               "t", repr(self.now + self.written * 1e-9), "a", address, "d", data))
