#!/usr/bin/python3
"""Writes the image decoders' seed corpus into the directory given: small
PNG (several colour types, interlaced), plain and packed QOI, JPEG
(baseline, progressive, gray, CMYK) and GIF (transparent, interlaced, local
table, a frame at an offset, looping frames) files."""
import bz2
import io
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "graphics"))
import image_fixtures as fx  # noqa: E402

out = sys.argv[1]


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def save(im, fmt, **kw):
    b = io.BytesIO()
    im.save(b, fmt, **kw)
    return b.getvalue()


base = fx.picture(9, 7, "RGBA")
write("png-rgba", save(base, "PNG"))
write("png-palette-trns", save(base.convert("RGB").quantize(4), "PNG", transparency=bytes([0, 255])))
write("png-gray", save(base.convert("L"), "PNG"))
write("png-gray2", fx.packed_gray(9, 7, 2, 1))
write("png-rgb16", fx.wide_png(base.convert("RGB"), 3, 2))
write("jpeg-baseline", save(base.convert("RGB"), "JPEG", quality=50))
write("jpeg-progressive", save(base.convert("RGB"), "JPEG", quality=50, progressive=True))
write("jpeg-gray", save(base.convert("L"), "JPEG"))
write("jpeg-cmyk", save(base.convert("CMYK"), "JPEG"))
rgba = fx.qoi_image(12, 9, 2)
plain = fx.qoi_encode(rgba, 12, 9)
write("qoi-plain", plain)
write("qoi-packed", b"2zoq" + plain[4:8] + len(plain).to_bytes(4, "little") + bz2.compress(plain))
colours = [(i * 16, 255 - i * 16, i * 7) for i in range(16)]
idx = [(x * 3 + y) % 16 for y in range(5) for x in range(6)]
write("gif-transparent", fx.gif_file(6, 5, [(0, 0, 6, 5, idx, None, fx.gce(3))], colours))
write("gif-local-offset", fx.gif_file(9, 8, [(2, 1, 6, 5, idx, colours[::-1], b"")], None))
write("gif-interlaced", save(base.convert("RGB").quantize(8), "GIF", interlace=True))
# The runner's own recordings: every frame a looping application block, a
# delay and a local table of 256 colours.
frames = [base.convert("RGB").quantize(256), base.convert("RGB").rotate(180).quantize(256)]
write("gif-looping-frames", save(frames[0], "GIF", save_all=True, append_images=frames[1:], loop=0,
                                 duration=[50, 70]))
