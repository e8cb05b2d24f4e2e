#!/usr/bin/python3
"""Writes a vector block (the body a vector sprite carries) from a readable
JSON description on standard input to standard output, with struct alone.
Also prints gradient ramps for the tests' oracle.

Usage:
    vector_block.py block   < description.json  > block.bin
    vector_block.py ramp    < stops.json         (256 lines "RRGGBBAA" hex of
                                                  the 32-bit colour at 0..255)

Description (every key optional unless said):
    {"version": 8,               # written as a negative length word and the version
     "blob": "hex",              # JPEG tables prefix
     "items": [
       {"type": 1, "id": 5, "words": [4 ints],
        "subshapes": [{"fills": [{"type": 1, "colour": int},
                                 {"type": 2, "kind": 0, "index": 3,
                                  "matrix": [a, c, tx, b, d, ty], "stops": [[pos, colour], ...]},
                                 {"type": 3, "mode": 1, "bitmap": id, "matrix": [6 floats]}],
                       "lines": [colour, ...],
                       "sets": [{"header": [3 ints], "arrays": [9 lists]}]}]},
       {"type": 2, "id": 7, "format": 3, "width": w, "height": h,
        "page": 2 (version 8+) | "data": "hex" (n1 bytes), "n2": "hex", "n3": "hex"}],
     "timeline": {"word": 0, "bounds": [minx, maxx, miny, maxy] (pixels),
                  "mask_size": [w, h],
                  "frames": [{"bounds": [4 pixels],
                              "objects": [{"words": [12 ints], "bounds": [4 pixels],
                                           "matrix": [6 floats]}]}]},
     "masks": ["hex", ...]}      # run-length streams
Coordinates given in pixels are stored in twentieths of a pixel.
"""
import json
import struct
import sys


def i32(v):
    return struct.pack("<i", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def f32(v):
    return struct.pack("<f", v)


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def fill(f, version):
    out = i32(f["type"])
    if f["type"] == 1:
        out += u32(f["colour"])
    elif f["type"] == 2:
        out += i32(f.get("kind", 0))
        if version >= 8:
            out += i32(f.get("index", -1))
        out += b"".join(f32(v) for v in f["matrix"]) + b"\0" * 12
        out += i32(len(f["stops"]))
        out += b"".join(i32(p) + u32(c) for p, c in f["stops"])
    elif f["type"] == 3:
        out += i32(f.get("mode", 0)) + i32(f["bitmap"])
        out += b"".join(f32(v) for v in f["matrix"]) + b"\0" * 12
    return out


# Elements of each of the nine arrays: points are float pairs, the rest
# 16-bit indices stored one to a 32-bit word.
POINTS = {0, 3, 6, 8}
WIDTH = [2, 2, 3, 2, 3, 2, 2, 2, 2]


def polygon_set(s, version):
    used = 9 if version >= 6 else 7 if version >= 5 else 5
    arrays = s["arrays"] + [[]] * (9 - len(s["arrays"]))
    out = b"".join(i32(v) for v in s["header"])
    out += b"".join(i32(len(arrays[k]) // WIDTH[k]) for k in range(used))
    for k in range(used):
        for v in arrays[k]:
            out += f32(v) if k in POINTS else u32(v & 0xFFFF)
    return out


def item(it, version):
    out = i32(it["type"]) + i32(it.get("id", 0))
    if it["type"] == 1:
        out += b"".join(i32(v) for v in it.get("words", [0, 0, 0, 0]))
        subs = it.get("subshapes", [])
        out += i32(len(subs))
        for s in subs:
            fills, lines, sets = s.get("fills", []), s.get("lines", []), s.get("sets", [])
            out += i32(len(fills)) + i32(len(lines)) + i32(len(sets))
            out += b"".join(fill(f, version) for f in fills)
            out += b"".join(u32(c) for c in lines)
            out += b"".join(polygon_set(p, version) for p in sets)
    elif it["type"] == 2:
        out += i32(it.get("format", 0)) + i32(it.get("width", 0)) + i32(it.get("height", 0))
        if version >= 8:
            out += i32(it.get("page", 0))
        else:
            parts = [bytes.fromhex(it.get(k, "")) for k in ("data", "n2", "n3")]
            out += b"".join(u32(len(p)) for p in parts) + padded(b"".join(parts))
    return out


def twentieths(values):
    return b"".join(f32(v * 20) for v in values)


def block(d):
    version = d.get("version")
    blob = bytes.fromhex(d.get("blob", ""))
    out = b""
    if version is None:
        version = 4
        out += i32(len(blob))
    else:
        out += u32(0x80000000 | len(blob)) + i32(version)
    out += padded(blob)
    items = d.get("items", [])
    out += i32(len(items)) + b"".join(item(it, version) for it in items)
    t = d.get("timeline", {})
    frames = t.get("frames", [])
    masks = [bytes.fromhex(m) for m in d.get("masks", [])]
    w, h = t.get("mask_size", [0, 0])
    out += i32(t.get("word", 0)) + i32(len(frames)) + twentieths(t.get("bounds", [0, 0, 0, 0]))
    out += i32(len(masks)) + i32(w) + i32(h)
    for fr in frames:
        objects = fr.get("objects", [])
        out += i32(len(objects)) + twentieths(fr.get("bounds", [0, 0, 0, 0]))
        for o in objects:
            out += b"".join(i32(v) for v in o["words"]) + twentieths(o.get("bounds", [0, 0, 0, 0]))
            out += b"".join(f32(v) for v in o.get("matrix", [1, 0, 0, 0, 1, 0])) + b"\0" * 12
    for m in masks:
        out += i32(len(m)) + padded(m)
    return out


def ramp(stops):
    """The colour at each position 0..255, integer weights per channel."""
    lines = []
    for pos in range(256):
        if pos <= stops[0][0]:
            c = stops[0][1]
        elif pos >= stops[-1][0]:
            c = stops[-1][1]
        else:
            k = next(i for i, s in enumerate(stops) if s[0] >= pos)
            (p0, c0), (p1, c1) = stops[k - 1], stops[k]
            w = 0 if p1 == p0 else ((pos - p0) * 256) // (p1 - p0)
            c = 0
            for shift in (0, 8, 16, 24):
                a, b = (c0 >> shift) & 255, (c1 >> shift) & 255
                c |= min(255, (w * b) // 256 + (a * (256 - w)) // 256) << shift
        lines.append("%08X" % c)
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    description = json.load(sys.stdin)
    if sys.argv[1] == "block":
        sys.stdout.buffer.write(block(description))
    else:
        sys.stdout.write(ramp(description))
