#!/usr/bin/env python3
"""Seconds until a chat server on 127.0.0.1:PORT answers a login, trying to
connect every 20 ms for at most LIMIT seconds: how long a node that was just
started takes until it serves (its own admission and login come after every
entry it had to apply first). Prints the seconds, or exits 1."""
import socket
import sys
import time


def main():
    port, limit = int(sys.argv[1]), float(sys.argv[2])
    start = float(sys.argv[3]) if len(sys.argv) > 3 else time.time()
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
                s.sendall(b"\x1a\x00joiner\x01\x1f")
                data = b""
                while time.time() < deadline:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                    for frame in data.split(b"\x1f")[:-1]:
                        if frame[:1] == b"\x1a":
                            print("%.3f" % (time.time() - start))
                            return 0
        except OSError:
            pass
        time.sleep(0.02)
    return 1


if __name__ == "__main__":
    sys.exit(main())
