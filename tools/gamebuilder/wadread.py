#!/usr/bin/env python3
"""An independent reader of game data files, written from the file format's
tables (container, header by version, GLOB, KLEN, FEAT), used to cross-check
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
        elif tag == "FEAT":
            n = word(0)
            out.append("feat %s" % " ".join(str(text_at(image, word(4 + 4 * i))) for i in range(n)))
        at = p + size
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
