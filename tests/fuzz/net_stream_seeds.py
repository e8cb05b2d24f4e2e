#!/usr/bin/env python3
"""Seeds for net_stream_fuzz: a mode byte (even stream, odd datagrams), a
block-size byte, then runs of {u16 big-endian length, bytes} - one read or one
datagram each."""
import os
import struct
import sys

FRAMED, DEBUG = 0xDEADC0DE, 0xBE11C0DE


def framed(payload, claimed=None):
    return struct.pack("<III", FRAMED, 12, len(payload) if claimed is None else claimed) + payload


def runs(*chunks):
    return b"".join(struct.pack(">H", len(c)) + c for c in chunks)


def main():
    out = sys.argv[1]
    two = framed(b"first") + framed(b"second")
    debug = struct.pack("<III", DEBUG, 44, 100) + b"d" * 88
    seeds = {
        "two_in_one": b"\0\x10" + runs(two),
        "split": b"\0\x10" + runs(two[:7], two[7:]),
        "magic_prefix": b"\0\x10" + runs(two[:5], two[5:]),
        "debug_60_40": b"\0\x10" + runs(debug[:60], debug[60:]),
        "raw": b"\0\x10" + runs(b"hello", b"headerless bytes"),
        "too_long": b"\0\x10" + runs(framed(b"xx", 0xFFFFFFF8)),
        "datagrams": b"\x01\x10" + runs(framed(b"payload"), framed(b"z" * 20, 1000), b"raw", b""),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, "seed_" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
