#!/usr/bin/env python3
"""A large chat for a cluster's snapshot, in two parts:
  many_users.py log N   the cluster's log, as Redis protocol for `redis-cli
                        --pipe`: N users of a node that stays (its deadline far
                        ahead) connect and log in as guests, and four in five
                        of them enter rooms of 50;
  many_users.py udb N   a users file of N registered users (koru3srv.udb),
                        for the node that starts first: it becomes the
                        cluster's seed, and every snapshot carries it.
A node that starts on them holds N users online and N registered."""
import struct
import sys
import time

from cluster_log import LogWriter, command

MEMBER = b"far/1.1"  # its node is another machine: its users stay online
ROOM_SIZE = 50


def log(total):
    out = sys.stdout.buffer
    # A deadline a day ahead: nobody logs the far node gone during the bench.
    out.write(command("ZADD", "koru:alive", int(time.time() * 1000) + 86400000, MEMBER))
    entry = LogWriter(out, MEMBER).entry

    for user in range(1, total + 1):
        entry("o", user, address=0x0A000000 + user)
        entry("r", user, b"\x1a\x00guest%d\x01" % user)
        if user % 5:
            entry("r", user, b"\x00\x00Room%d" % (user // ROOM_SIZE))


def short_string(text, width):
    """A length byte and the text, padded to width bytes in all."""
    return bytes([len(text)]) + text + b"\0" * (width - 1 - len(text))


def udb(total):
    out = sys.stdout.buffer
    since = time.time() / 86400 + 25569
    for user in range(1, total + 1):
        record = short_string(b"member%d" % user, 21)  # nickname: length and 20 bytes
        record += struct.pack("<i", user * 7919)  # the password's digest
        record += short_string(b"a profile line of member %d" % user, 81)
        record += short_string(b"", 81) + short_string(b"", 256)
        record += struct.pack("<i", 0) + b"\0"  # colour, not invisible
        record += struct.pack("<dd", since, since) + b"\1\0"  # registered, last login, enabled, not operator
        assert len(record) == 466
        out.write(record)


if __name__ == "__main__":
    {"log": log, "udb": udb}[sys.argv[1]](int(sys.argv[2]))
