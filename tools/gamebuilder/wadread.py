#!/usr/bin/env python3
"""An independent reader of game data files, written from the file format's
tables (container, header by version, GLOB, KLEN, FEAT, the ROOM layer
lists of entries of entry version 2 and above), used to cross-check
the bytes the game builder writes. Prints one "key value" line per field.

Usage: wadread.py <game file>
"""
import struct
import sys


def room_count_at(v):
    if v < 8:
        return 44
    return {8: 100, 9: 100, 10: 104, 11: 112, 12: 120, 13: 124}.get(v, 128)


def text_at(image, offset):
    if offset == 0:
        return None
    end = image.index(b"\0", offset)
    return image[offset:end].decode("utf-8")


LAYER_TYPES = {1: "background", 2: "instances", 3: "assets", 4: "tilemap", 5: "none", 6: "effect"}


def room_layers(image, entry, out):
    """The layer records of one ROOM entry, one line per record and element."""
    u32 = lambda o: struct.unpack_from("<I", image, o)[0]
    i32 = lambda o: struct.unpack_from("<i", image, o)[0]
    f32 = lambda o: "%g" % struct.unpack_from("<f", image, o)[0]
    flags = u32(entry + 36)
    if (flags >> 16) < 2 or u32(entry + 88) == 0:
        return
    lst = u32(entry + 88)
    for k in range(i32(lst)):
        r = u32(lst + 4 + 4 * k)
        kind = i32(r + 8)
        out.append("layer %s id %d type %s depth %d offset %s %s speed %s %s visible %d fx %d" % (
            text_at(image, u32(r)), i32(r + 4), LAYER_TYPES.get(kind, kind), i32(r + 12), f32(r + 16),
            f32(r + 20), f32(r + 24), f32(r + 28), i32(r + 32), i32(r + 36)))
        if u32(r + 40):
            out.append("layer_effect %s" % text_at(image, u32(r + 40)))
        n = i32(r + 44)
        for p in range(n):
            q = r + 48 + 12 * p
            out.append("layer_param %d %s %s" % (i32(q), text_at(image, u32(q + 4)), text_at(image, u32(q + 8))))
        d = r + 48 + 12 * n
        if kind == 1:
            out.append("layer_background %s 0x%08X %s %s %d" % (
                " ".join(str(i32(d + 4 * j)) for j in range(6)), u32(d + 24), f32(d + 28), f32(d + 32), i32(d + 36)))
        elif kind == 2:
            out.append("layer_instances %s" % " ".join(str(i32(d + 4 + 4 * j)) for j in range(i32(d))))
        elif kind == 3:
            for slot, name in enumerate(("tile", "sprite", "sequence")):
                sub = u32(d + 4 * slot)
                for j in range(i32(sub) if sub else 0):
                    a = u32(sub + 4 + 4 * j)
                    if name == "tile":
                        out.append("layer_tile %s %s %s 0x%08X" % (
                            " ".join(str(i32(a + 4 * w)) for w in range(9)), f32(a + 36), f32(a + 40), u32(a + 44)))
                    else:
                        out.append("layer_%s %s %d %d %d %s %s 0x%08X %s %d %s %s" % (
                            name, text_at(image, u32(a)), i32(a + 4), i32(a + 8), i32(a + 12), f32(a + 16),
                            f32(a + 20), u32(a + 24), f32(a + 28), i32(a + 32), f32(a + 36), f32(a + 40)))
        elif kind == 4:
            w, h = i32(d + 4), i32(d + 8)
            cells = [str(u32(d + 12 + 4 * c)) for c in range(w * h)] if i32(d) >= 0 else []
            out.append("layer_tilemap %d %d %d%s" % (i32(d), w, h, "".join(" " + c for c in cells)))


def main(path):
    image = open(path, "rb").read()
    if image[:4] not in (b"FORM", b"MROF"):
        raise SystemExit("not a game data file")
    (rest,) = struct.unpack_from("<I", image, 4)
    if rest != len(image) - 8:
        raise SystemExit("size field %d, file %d" % (rest, len(image)))
    out = []
    at = 8
    while at < len(image):
        tag = image[at:at + 4].decode("latin-1")
        (size,) = struct.unpack_from("<I", image, at + 4)
        p = at + 8
        if p + size > len(image):
            raise SystemExit("chunk %s runs past the end" % tag)
        out.append("chunk %s %d" % (tag, size))
        word = lambda o: struct.unpack_from("<I", image, p + o)[0]
        if tag in ("GEN8", "GEN7", "GENL") and size >= 2:
            v = image[p + 1]
            out.append("debug_off %d" % image[p])
            out.append("version %d" % v)
            out.append("name %s" % text_at(image, word(40)))
            out.append("game_id %d" % word(20))
            if v >= 8:
                out.append("major %d" % word(44))
                out.append("window %d %d %d" % (word(60), word(64), word(68)))
            out.append("display %s" % (text_at(image, word(100)) if v >= 10 else None))
            features = struct.unpack_from("<Q", image, p + 112)[0] if v >= 12 else (1 << 64) - 1
            out.append("features 0x%016X" % features)
            out.append("port %d" % (word(124) if v >= 14 else 6502))
            rc = room_count_at(v)
            n = word(rc)
            rooms = [word(rc + 4 + 4 * i) for i in range(n)]
            out.append("rooms %s" % " ".join(str(r) for r in rooms))
            if v >= 14 and word(44) > 1:
                (speed,) = struct.unpack_from("<f", image, p + rc + 4 + 4 * n + 40)
                out.append("speed %g" % speed)
        elif tag in ("GLOB", "KLEN"):
            n = word(0)
            out.append("%s %s" % (tag.lower(), " ".join(str(word(4 + 4 * i)) for i in range(n))))
        elif tag == "ROOM":
            for i in range(word(0)):
                entry = word(4 + 4 * i)
                if entry:
                    room_layers(image, entry, out)
        elif tag == "FEAT":
            n = word(0)
            out.append("feat %s" % " ".join(str(text_at(image, word(4 + 4 * i))) for i in range(n)))
        at = p + size
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
