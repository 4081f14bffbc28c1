#!/usr/bin/env python3
"""A free loopback port for a test's server. Run as a program, it prints one."""
import random
import socket

_given = set()


def free_port():
    """A free port below the kernel's range for outgoing connections, which
    another test's client could take before the server binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        below = int(f.read().split()[0])
    for _ in range(200 if below - 10000 >= 1000 else 0):
        port = random.randrange(10000, below)
        if port in _given:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _given.add(port)
        return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    print(free_port())
