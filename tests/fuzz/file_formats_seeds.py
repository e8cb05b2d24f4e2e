"""Seed corpus of the file-formats fuzz target: the first byte picks the
reader (0 high-score file, 1 CSV, 2 zip archive), the rest is the file."""
import io
import os
import struct
import sys
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def put(name, selector, body):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([selector]) + body)


def hiscore(entries):
    body = b""
    for name, score in entries:
        raw = name.encode()
        body += struct.pack("<I", len(raw)) + raw + b"\xF0" * ((4 - len(raw) % 4) % 4) + struct.pack("<i", score)
    return b"HISC" + struct.pack("<I", 8 + len(body)) + body


table = [("Al", 5)] + [("<nobody>", 0)] * 9
put("hiscore-full", 0, hiscore(table))
put("hiscore-empty-name", 0, hiscore([("", 7)] + table[1:]))
put("hiscore-cut", 0, hiscore(table)[:30])
put("hiscore-long-name", 0, hiscore([("x" * 256, 1)] + table[1:]))

put("csv-plain", 1, b"a,b,c\r\n1,2,3\n")
put("csv-quoted", 1, b'"a,b","say ""hi""",c\r\n"multi\nline",,\n')
put("csv-open-quote", 1, b'a,"never closed\nb,c\n')


def archive(entries, method=zipfile.ZIP_DEFLATED):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", method) as z:
        for name, body in entries:
            z.writestr(name, body)
    return data.getvalue()


put("zip-plain", 2, archive([("d/", b""), ("d/a.txt", b"aaaa" * 100), ("empty", b"")]))
put("zip-stored", 2, archive([("s.txt", b"stored")], zipfile.ZIP_STORED))
put("zip-escapes", 2, archive([("../x", b"1"), ("/abs", b"2"), ("a/../../y", b"3"), ("ok", b"4")]))
put("zip-twins", 2, archive([("A.txt", b"upper"), ("a.txt", b"lower")]))
put("zip-large", 2, archive([("big", b"z" * 100000)]))


def sfnt(tables):
    """An sfnt file of the given {tag: bytes}, tables in tag order, 4-aligned."""
    tags = sorted(tables)
    head = struct.pack(">IHHHH", 0x00010000, len(tags), 16, 0, 0)
    offset = 12 + 16 * len(tags)
    directory, data = b"", b""
    for tag in tags:
        body = tables[tag]
        directory += tag.encode() + struct.pack(">III", 0, offset + len(data), len(body))
        data += body + b"\0" * ((4 - len(body) % 4) % 4)
    return head + directory + data


def tiny_truetype(kern=True):
    """Two glyphs (.notdef and a square for 'A'), 1000 units per em, with a
    kern pair A before A when asked."""
    square = struct.pack(">hhhhh", 1, 100, 0, 600, 700) + struct.pack(">H", 3) + struct.pack(">H", 0)
    square += bytes([1, 1, 1, 1])  # four on-curve points, full coordinates
    square += struct.pack(">hhhh", 100, 500, 0, -500)   # x deltas
    square += struct.pack(">hhhh", 0, 0, 700, 0)        # y deltas
    glyf = square
    loca = struct.pack(">HHH", 0, 0, len(glyf) // 2)
    head = struct.pack(">IIIIHHqqhhhhHHhhh", 0x00010000, 0, 0, 0x5F0F3CF5, 0, 1000, 0, 0, 0, 0, 600, 700,
                       0, 8, 2, 0, 0)
    hhea = struct.pack(">Ihhhhhhhhhhhhhhhh", 0x00010000, 800, -200, 0, 700, 0, 0, 600, 1, 0, 0, 0, 0, 0, 0, 0, 2)
    maxp = struct.pack(">IH", 0x00005000, 2)
    hmtx = struct.pack(">HhHh", 500, 0, 700, 100)
    # cmap format 4: 'A' and 'B' to glyph 1, then the closing segment.
    seg = struct.pack(">HHHH", 4, 2 * 2 * 8 + 16, 0, 4) + struct.pack(">HHH", 4, 1, 0)
    seg += struct.pack(">HH", 66, 0xFFFF) + b"\0\0" + struct.pack(">HH", 65, 0xFFFF)
    seg += struct.pack(">hh", -64, 1) + struct.pack(">HH", 0, 0)
    cmap = struct.pack(">HHHHI", 0, 1, 3, 1, 12) + seg
    tables = {"head": head, "hhea": hhea, "maxp": maxp, "hmtx": hmtx, "cmap": cmap, "loca": loca, "glyf": glyf}
    if kern:
        # One pair: A before A, -50 units.
        tables["kern"] = struct.pack(">HHHHHHHHHHHh", 0, 1, 0, 6 + 8 + 6, 1, 1, 6, 0, 0, 1, 1, -50)
    return sfnt(tables)


# The font reader (selector 3): font files as FreeType gets them.
put("font-tiny", 3, tiny_truetype())
put("font-tiny-unkerned", 3, tiny_truetype(False))
put("font-tiny-cut", 3, tiny_truetype()[:100])
put("font-garbage", 3, b"\0\1\0\0" + b"\xff" * 60)
