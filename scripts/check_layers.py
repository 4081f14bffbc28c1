#!/usr/bin/env python3
"""Checks that every folder includes only what its layer may see.

Each library lives in one folder. A quoted include must name a header of the
folder itself or of a folder below it; a library's system headers (Asio, Qt,
OpenSSL) may appear only where that library belongs. Prints every offending
line and exits 1, or exits 0 when the tree keeps its layers."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# folder: the folders whose headers it may include (itself first).
LAYERS = {
    "common": ["common"],
    "server/core": ["server/core", "common"],
    "server/protocol": ["server/protocol", "server/core", "common"],
    "server/transport": ["server/transport", "server/protocol", "server/core", "common"],
    "server/cluster": ["server/cluster", "server/transport", "server/protocol", "server/core", "common"],
    "server/main": ["server/main", "server/cluster", "server/transport", "server/protocol", "server/core", "common"],
    "console": ["console", "common"],
    "tools/chatproto": ["tools/chatproto", "common"],
    "tools/koruchat": ["tools/koruchat", "tools/chatproto", "common"],
    "tools/korubench": ["tools/korubench", "tools/chatproto", "common"],
}

# System headers of a library, and the folders that may use them.
LIBRARIES = [
    # koruchat uses Asio for its TLS link (the ssl stream over OpenSSL).
    (re.compile(r"^(boost/|asio)"), {"server/transport", "server/cluster", "server/main", "tools/koruchat", "tools/korubench"}),
    (re.compile(r"^hiredis/"), {"server/cluster"}),
    (re.compile(r"^Q[A-Za-z]"), {"console"}),
    (re.compile(r"^openssl/"), {"server/transport", "tools/koruchat", "tools/korubench"}),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def headers_of(folder):
    return {p.name for p in (ROOT / folder).glob("*.h")}


def main():
    known = {folder: headers_of(folder) for folder in LAYERS}
    everywhere = {}
    for folder, names in known.items():
        for name in names:
            everywhere.setdefault(name, []).append(folder)
    faults = []
    for folder, allowed in LAYERS.items():
        visible = set().union(*(known[f] for f in allowed))
        for source in sorted((ROOT / folder).glob("*.[ch]*")):
            for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, name = match.groups()
                where = f"{source.relative_to(ROOT)}:{number}: {line.strip()}"
                if kind == '"':
                    base = pathlib.PurePath(name).name
                    if base not in visible and base in everywhere:
                        faults.append(f"{where}  ({base} belongs to {', '.join(everywhere[base])})")
                    continue
                for pattern, users in LIBRARIES:
                    if pattern.match(name) and folder not in users:
                        faults.append(f"{where}  (only {', '.join(sorted(users))} may use it)")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run against the layers")
        return 1
    print("every folder keeps its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
