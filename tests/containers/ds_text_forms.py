#!/usr/bin/env python3
"""Writes the text forms of a few fixed containers with Python's struct
module, one per line, as an independent writer of the stream layout:
magic 100 * kind + 3, the kind's fields, values as (i32 kind, payload),
all little-endian, spelled as upper-case hexadecimal."""
import struct
import sys


def value(v):
    if v is None:
        return struct.pack("<i", 5)
    if isinstance(v, tuple) and v[0] == "int32":
        return struct.pack("<ii", 7, v[1])
    if isinstance(v, float) or isinstance(v, int):
        return struct.pack("<id", 0, float(v))
    if isinstance(v, str):
        b = v.encode()
        return struct.pack("<ii", 1, len(b)) + b
    if isinstance(v, list):
        return struct.pack("<ii", 2, len(v)) + b"".join(value(e) for e in v)
    raise ValueError(v)


def text(kind, fields):
    return (struct.pack("<i", kind * 100 + 3) + fields).hex().upper()


def i32(*n):
    return struct.pack("<" + "i" * len(n), *n)


lines = {
    "stack": text(1, i32(2) + value(1) + value("two")),
    # three enqueued, one dequeued: its position holds the real 0
    "queue": text(2, i32(3, 1, 16) + value(0) + value(2) + value(3) + value(0) * 13),
    "list": text(3, i32(5) + value(1) + value("txt") + value(("int32", -7)) + value(None) + value([4, 5])),
    "map": text(4, i32(1) + value("k") + value(2)),
    "priority": text(5, i32(2) + value(5) + value(1) + value("a") + value("b")),
    "grid": text(6, i32(2, 3) + b"".join(value(x * 10 + y) for x in range(2) for y in range(3))),
}
for name in sys.argv[1:]:
    print(lines[name])
