#!/usr/bin/env python3
"""The UV lists of a builder game file's texture-page entries.

Reads the file named by the argument: the TPAG chunk's entries (x, y, width,
height, x offset, y offset, crop width, crop height, full width, full height,
page) and the TXTR chunk's page records (flags, mip, size, width, height,
index, data offset; a width of 0 is read from the page's PNG header). Prints
one line per entry: left u, top v, right u, bottom v, x offset, y offset,
width ratio, height ratio, each times 4096 and rounded.
"""
import struct
import sys

data = open(sys.argv[1], "rb").read()
assert data[:4] == b"FORM"
chunks = {}
at = 8
while at + 8 <= len(data):
    tag, size = data[at:at + 4].decode("latin-1"), struct.unpack_from("<I", data, at + 4)[0]
    chunks[tag] = at + 8
    at += 8 + size


def table(tag):
    base = chunks[tag]
    count = struct.unpack_from("<I", data, base)[0]
    return struct.unpack_from("<%dI" % count, data, base + 4)


pages = []
for record in table("TXTR"):
    _, _, _, width, height, _, offset = struct.unpack_from("<7I", data, record)
    if width == 0:
        width, height = struct.unpack_from(">II", data, offset + 16)
    pages.append((width, height))

for entry in table("TPAG"):
    x, y, w, h, xo, yo, cw, ch, fw, fh, page = struct.unpack_from("<10Hh", data, entry)
    tw, th = pages[page]
    values = [x / tw, y / th, (x + cw) / tw, (y + ch) / th, xo, yo, w / fw, h / fh]
    print(" ".join(str(int(round(v * 4096))) for v in values))
