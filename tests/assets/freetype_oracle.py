#!/usr/bin/python3
# FreeType's own answers for a face at a size and 96 dpi, through the Python
# binding: the line height, the number of code points below 0x10000 in the
# Unicode map, each asked code point's advance and left bearing, and each
# asked pair's kerning; every 26.6 value rounded up to whole pixels.
# Usage: freetype_oracle.py FILE POINTS "CODES" "LEFT:RIGHT ..."
import sys

import freetype


def up(v):
    return (v + 63) >> 6


face = freetype.Face(sys.argv[1])
face.set_char_size(0, int(float(sys.argv[2]) * 64), 96, 96)
face.select_charmap(freetype.FT_ENCODING_UNICODE)
# get_chars also yields the walk's closing (0, 0).
count = sum(1 for c, g in face.get_chars() if g != 0 and c < 0x10000)
print("line", up(face.size.height))
print("ppem", face.size.x_ppem)
print("map", count)
print("kerning", 1 if face.has_kerning else 0)
for ch in sys.argv[3]:
    face.load_glyph(face.get_char_index(ord(ch)), freetype.FT_LOAD_DEFAULT)
    m = face.glyph.metrics
    print("glyph", ord(ch), up(m.horiAdvance), up(m.horiBearingX))
for pair in sys.argv[4].split():
    left, right = pair.split(":")
    k = face.get_kerning(left, right, freetype.FT_KERNING_DEFAULT)
    print("kern", ord(left), ord(right), up(k.x) if k.x != 0 else 0)
