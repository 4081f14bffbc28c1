#!/usr/bin/env python3
"""Writes the seed corpus: protocol sessions in the fuzz script format, files, and TLS record scripts."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

def connect(addr=0): return bytes([0, addr])
def req(client, code, sub, text):
    text = text.encode('latin-1') if isinstance(text, str) else text
    assert len(text) < 48
    return bytes([4, client, code, sub, len(text)]) + text
def raw(client, data): return bytes([1, client, len(data)]) + data
def close(client): return bytes([2, client])
def wait(minutes): return bytes([3, minutes])

S = '\x01'
sessions = {
    'login_and_rooms': connect() + connect(1) + req(0, 26, 0, 'alice' + S) + req(1, 26, 0, 'bob' + S)
        + req(0, 0, 0, 'Hall') + req(1, 0, 0, 'hall') + req(0, 3, 0, 'Hall' + S + 'hi all') + req(1, 17, 0, 'Hall')
        + req(0, 8, 0, '') + close(0) + close(1),
    'moderation': connect() + connect(2) + req(0, 26, 0, 'own' + S) + req(1, 26, 0, 'mem' + S)
        + req(0, 0, 0, 'R') + req(1, 0, 0, 'R') + req(0, 12, ord('1'), 'R' + S + 'mem') + req(0, 20, 0, 'R' + S + 'mem')
        + req(1, 3, 0, 'R' + S + 'x') + req(0, 21, 21, 'R' + S + 'mem') + req(0, 16, 0, 'R' + S + 'MEM')
        + req(1, 0, 0, 'R') + req(0, 12, ord('2'), 'R' + S + 'own') + req(0, 4, 0xF8, 'R' + S + 'topic' + S + 'ABCDEF' + S + '2' + S + '1' + S + '1'),
    'invite_closed': connect() + connect(1) + req(0, 26, 0, 'a' + S) + req(1, 26, 0, 'b' + S) + req(0, 0, 0, 'Den')
        + req(0, 4, 0x80, 'Den' + S + S + S + S + '1' + S) + req(0, 1, 0, 'Den' + S + 'b') + req(1, 0, 0, '')
        + req(1, 6, 0, 'Den'),
    'accounts': connect() + req(0, 7, 15, 'newbie' + S + '0' + S + 'p1' + S + 'p2' + S + 'p3' + S + '0')
        + req(0, 26, 0, 'newbie' + S + '0') + req(0, 7, 16, '0') + req(0, 7, 17, '0' + S + '5' + S + 'a' + S + 'b' + S + 'c' + S + '1')
        + req(0, 18, 0, 'ff00AA') + req(0, 7, 18, '5') + req(0, 23, 0, 'newbie'),
    'operator': connect() + connect(3) + connect(1) + req(0, 26, 0, 'op' + S + '0') + req(2, 26, 0, 'victim' + S)
        + req(2, 0, 0, 'Lobby') + req(0, 23, 0, 'victim') + req(0, 22, 0, 'victim' + S + '10') + connect(1)
        + wait(11) + connect(1),
    'personal': connect() + connect() + req(0, 26, 0, 'x' + S) + req(1, 26, 0, 'y' + S) + req(1, 13, 21, 'gone')
        + req(0, 24, 0, 'Y' + S + 'hello') + req(0, 2, 0, 'y' + S + 'note') + req(1, 13, 22, '') + req(0, 9, 0, '')
        + req(0, 9, 0, '') + req(1, 26, 0, 'z' + S) + wait(3),
    'framing': connect() + raw(0, b'\x1a\x00split') + raw(0, b'\x01\x1f\x08\x00\x1f\x1f\x00') + raw(0, b'\x00Hall\x1f'),
}
for name, data in sessions.items():
    with open(os.path.join(HERE, 'corpus', 'protocol', name), 'wb') as f:
        f.write(data)

record = bytearray(466)
record[0] = 5; record[1:6] = b'alice'; record[464] = 1
files = {
    'ini': b'\x00[General]\r\nPort=0x7CB\r\nChatname="Hi"\r\n[System rooms]\r\nLobby=FF0000,Welcome, all\r\n[Banners]\r\nUpdate interval=5\r\na=b\r\n',
    'iplist': b'\x01127.0.0.1\nA127.0.0.1, "D10.*.*.*",,d*.*.*.*',
    'udb': b'\x02' + bytes(record) + bytes(466),
}
for name, data in files.items():
    with open(os.path.join(HERE, 'corpus', 'files', name), 'wb') as f:
        f.write(data)

# TLS record scripts: 0 text record (size/67, padding), 1 other inner type
# (type, length, bytes, padding), 2 key update (asks), 3 raw bytes, 4 deliver
# (then read sizes), 5 server write (size/129).
def text(units, pad=0): return bytes([0, units, pad])
def other(kind, content, pad=0): return bytes([1, kind, len(content)]) + content + bytes([pad])
def update(asks): return bytes([2, asks])
def deliver(*sizes): return bytes([4]) + bytes(sizes)
def write(units): return bytes([5, units])
scripts = {
    'texts': text(1) + text(40, 3) + deliver(0, 10, 200) + text(255) + deliver(1, 1, 1, 1),
    'updates': text(2) + update(1) + update(1) + text(3) + deliver(20) + write(3) + update(0) + text(1) + deliver(50),
    'close': text(5) + other(21, b'\x01\x00') + deliver(30),
    'bad': text(1) + bytes([3, 4]) + b'\x17\x03\x03\x40' + deliver(10),
    'pieces': text(250) + deliver(0, 0, 0) + other(22, b'\x18\x00') + other(22, b'\x00\x01\x01') + text(1) + deliver(5),
}
os.makedirs(os.path.join(HERE, 'corpus', 'tls_records'), exist_ok=True)
for name, data in scripts.items():
    with open(os.path.join(HERE, 'corpus', 'tls_records', name), 'wb') as f:
        f.write(data)
