#!/usr/bin/env python3
"""Seeds for net_protocol_fuzz: a mode byte (0 frames to a WebSocket server's
client, 1 the same while it awaits the opening request, 2 one opening
request, 3 an answer and frames to the WebSocket client, 4 a URL, 5 reliable
UDP datagrams, each run preceded by a sender byte and followed by a tick
byte), then runs of {u16 big-endian length, bytes}."""
import os
import struct
import sys
import zlib

KEY = b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
REQUEST = b"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + KEY + b"\r\n"


def runs(*chunks):
    return b"".join(struct.pack(">H", len(c)) + c for c in chunks)


def frame(opcode, payload, final=True, mask=b"\x01\x02\x03\x04", length=None):
    n = len(payload) if length is None else length
    head = bytes([(0x80 if final else 0) | opcode])
    bit = 0x80 if mask else 0
    if n > 65535:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    elif n > 125:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | n])
    if mask:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


def rely(kind, ident, body):
    rest = struct.pack("<II", kind, ident) + body
    return struct.pack("<I", ~zlib.crc32(rest) & 0xFFFFFFFF) + rest


def rely_runs(*datagrams):
    return b"".join(b"\x01" + struct.pack(">H", len(d)) + d + b"\x01" for d in datagrams)


def main():
    out = sys.argv[1]
    fragments = frame(1, b"one ", final=False) + frame(9, b"abcd") + frame(0, b"two ", final=False) + \
        frame(0, b"three")
    seeds = {
        "fragments": b"\0" + runs(fragments),
        "fragments_split": b"\0" + runs(fragments[:3], fragments[3:9], fragments[9:]),
        "sizes": b"\0" + runs(frame(2, b"a" * 126), frame(2, b"b" * 300)),
        "long_length": b"\0" + runs(frame(2, b"c" * 70000)[:4000]),
        "too_big": b"\0" + runs(frame(2, b"", length=(64 << 20) + 1)),
        "unmasked": b"\0" + runs(frame(2, b"abc", mask=None)),
        "close": b"\0" + runs(frame(8, struct.pack(">H", 1000))),
        "long_ping": b"\0" + runs(frame(9, b"p" * 126)),
        "unknown": b"\0" + runs(frame(3, b"x")),
        "upgrade_then_frames": b"\1" + runs(REQUEST, frame(1, b"hi")),
        "upgrade_split": b"\1" + runs(REQUEST[:20], REQUEST[20:]),
        "not_get": b"\1" + runs(b"PUT / HTTP/1.1\r\n\r\n"),
        "request": b"\2" + runs(REQUEST),
        "request_lower": b"\2" + runs(REQUEST.lower().replace(b"dghlihnhbxbszsbub25jzq==", b"dGhlIHNhbXBsZSBub25jZQ==")),
        "request_no_key": b"\2" + runs(REQUEST.replace(KEY, b"")),
        "request_bare_lf": b"\2" + runs(REQUEST.replace(b"\r\n", b"\n")),
        "answer_404": b"\3" + runs(b"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope\n",
                                   frame(1, b"x", mask=None)),
        "answer_101": b"\3" + runs(b"HTTP/1.1 101 Switching\r\nSec-WebSocket-Accept: x\r\n\r\n",
                                   frame(1, b"a", final=False, mask=None) + frame(9, b"p", mask=None) +
                                   frame(0, b"b", mask=None), frame(8, b"\x03\xe8", mask=None)),
        "url_port": b"\4" + runs(b"ws://h:8080/p") + b"\0",
        "url_secure": b"\4" + runs(b"wss://h") + b"\1",
        "url_bad_port": b"\4" + runs(b"ws://h:65536") + b"\0",
        "rely_messages": b"\5\2" + rely_runs(rely(1, 9, b"hello"), rely(1, 9, b"hello"), rely(1, 10, b"")),
        "rely_acks": b"\5\3" + rely_runs(rely(2, 11, struct.pack("<III", 1, 2, 3)), rely(2, 12, b"\1\0")),
        "rely_odd": b"\5\0" + rely_runs(rely(0, 0, b"plain"), rely(7, 1, b""), b"1234567", b"\0" * 12),
    }
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, "seed_" + name), "wb") as f:
            f.write(data)


main()
