#!/usr/bin/env python3
"""Writes, as Redis protocol for `redis-cli --pipe`, a cluster log of N
entries made by a node that is no longer there: U users open, log in and
enter one room, then talk there until the log holds N entries. A node that
starts on it has the whole log to apply when there is no snapshot yet."""
import sys

from cluster_log import LogWriter


def main():
    total = int(sys.argv[1])
    users = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    log = LogWriter(sys.stdout.buffer, b"gone/1.1.1")
    entry = log.entry

    for user in range(1, users + 1):
        entry("o", user, address=0x7F000001 + user)
        entry("r", user, b"\x1a\x00talker%d\x01" % user)
        entry("r", user, b"\x00\x00Hall")
    line = 0
    while log.written < total:
        line += 1
        entry("r", line % users + 1, b"\x03\x00Hall\x01line %d of the long log" % line)


if __name__ == "__main__":
    main()
