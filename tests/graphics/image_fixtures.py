#!/usr/bin/python3
"""Image files for the decoder tests, each with its expected RGBA pixels from
an outside decoder (Pillow, djpeg) or the source pixels.

Usage: image_fixtures.py KIND   with KIND one of png, qoi, jpeg, gif.
Writes records to standard output:
    name\n  file-size rgba-size width height\n  file bytes  rgba bytes
The QOI encoder here is written from the chunk table of the texture format
(not from the runner), and the packed form is made by the bzip2 tool.
"""
import io
import os
import random
import struct
import subprocess
import sys
import tempfile

from PIL import Image

OUT = sys.stdout.buffer


def emit(name, data, rgba, w, h):
    OUT.write(name.encode() + b"\n")
    OUT.write(b"%d %d %d %d\n" % (len(data), len(rgba), w, h))
    OUT.write(data)
    OUT.write(rgba)


def run(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def pillow_rgba(data):
    im = Image.open(io.BytesIO(data))
    return im.convert("RGBA").tobytes(), im.size


def picture(w, h, mode="RGB", seed=1):
    """Smooth gradients with some noise: every format compresses it sensibly."""
    rnd = random.Random(seed)
    im = Image.new("RGBA", (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = ((x * 255 // max(1, w - 1)) ^ rnd.randrange(8), (y * 255 // max(1, h - 1)),
                        (x * y) & 255, 255 - ((x + y) * 4 & 255))
    return im.convert(mode)


# ---- PNG -------------------------------------------------------------------------


def raw_png(w, h, depth, colour_type, rows):
    """A PNG of the given bit depth and colour type from packed rows."""
    import zlib

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    ihdr = struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, 0)
    raw = b"".join(b"\x00" + r for r in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def packed_gray(w, h, depth, seed):
    rnd = random.Random(seed)
    rows = []
    for _ in range(h):
        bits, n, row = 0, 0, bytearray()
        for _ in range(w):
            bits = (bits << depth) | rnd.randrange(1 << depth)
            n += depth
            if n == 8:
                row.append(bits)
                bits, n = 0, 0
        if n:
            row.append(bits << (8 - n))
        rows.append(bytes(row))
    return raw_png(w, h, depth, 0, rows)


def wide_png(im, channels, colour_type):
    """16 bits a sample: each 8-bit sample v becomes v * 257 + a low-byte wobble."""
    data = im.tobytes()
    w, h = im.size
    rows = []
    for y in range(h):
        row = data[y * w * channels:(y + 1) * w * channels]
        rows.append(b"".join(struct.pack(">H", v * 256 + (v * 7 & 255)) for v in row))
    return raw_png(w, h, 16, colour_type, rows)


def png_cases():
    with tempfile.TemporaryDirectory() as tmp:
        base = picture(37, 23, "RGBA")

        def save(im, **kw):
            b = io.BytesIO()
            im.save(b, "PNG", **kw)
            return b.getvalue()

        def magick(im, *opts):
            src = os.path.join(tmp, "src.png")
            im.save(src)
            dst = os.path.join(tmp, "dst.png")
            run(["convert", src] + list(opts) + ["png:" + dst])
            return open(dst, "rb").read()

        pal = base.convert("RGB").quantize(16)
        yield "rgba", save(base)
        yield "rgb", save(base.convert("RGB"))
        yield "palette", save(pal)
        yield "palette_trns", save(pal, transparency=bytes([0, 64, 255, 128] * 4))
        yield "gray", save(base.convert("L"))
        yield "gray_trns", save(base.convert("L"), transparency=40)
        yield "gray_alpha", save(base.convert("LA"))
        yield "rgb_trns", save(base.convert("RGB"), transparency=base.convert("RGB").getpixel((3, 2)))
        yield "rgba16", wide_png(base, 4, 6)
        yield "rgb16", wide_png(base.convert("RGB"), 3, 2)
        yield "gray1", save(base.convert("1"))
        yield "gray2", packed_gray(37, 23, 2, 7)
        yield "gray4", packed_gray(37, 23, 4, 8)
        yield "palette8_magick", magick(base, "-colors", "200", "-type", "Palette")
        yield "palette4", save(pal, bits=4)
        yield "interlaced", magick(base, "-interlace", "PNG")


def png():
    for name, data in png_cases():
        rgba, (w, h) = pillow_rgba(data)
        emit(name, data, rgba, w, h)


# ---- QOI -------------------------------------------------------------------------


def signed_fits(v, bits):
    return -(1 << (bits - 1)) <= v < (1 << (bits - 1))


def qoi_encode(rgba, w, h, kinds=None):
    """The plain form: magic "fioq", u16 width, u16 height, u32 size, chunks."""
    out = bytearray()
    table = [(0, 0, 0, 0)] * 64
    cur = (0, 0, 0, 255)
    pixels = [tuple(rgba[i:i + 4]) for i in range(0, len(rgba), 4)]
    i = 0
    n = len(pixels)

    def note(kind):
        if kinds is not None:
            kinds.add(kind)

    while i < n:
        p = pixels[i]
        if p == cur:
            run = 1
            while i + run < n and pixels[i + run] == cur and run < 8224:
                run += 1
            if run <= 32:
                out.append(0x40 | (run - 1))
                note("run")
            else:
                v = run - 33
                out += bytes([0x60 | (v >> 8), v & 0xFF])
                note("run16")
            i += run
            continue
        h_ = (p[0] ^ p[1] ^ p[2] ^ p[3]) & 63
        if table[h_] == p:
            out.append(h_)
            note("index")
            cur = p
            i += 1
            continue
        d = [((p[k] - cur[k] + 128) & 255) - 128 for k in range(4)]
        if d[3] == 0 and all(signed_fits(v, 2) for v in d[:3]):
            out.append(0x80 | ((d[0] & 3) << 4) | ((d[1] & 3) << 2) | (d[2] & 3))
            note("diff8")
        elif d[3] == 0 and signed_fits(d[0], 5) and signed_fits(d[1], 4) and signed_fits(d[2], 4):
            out += bytes([0xC0 | (d[0] & 31), ((d[1] & 15) << 4) | (d[2] & 15)])
            note("diff16")
        elif all(signed_fits(v, 5) for v in d):
            r, g, b, a = (v & 31 for v in d)
            out += bytes([0xE0 | (r >> 1), ((r & 1) << 7) | (g << 2) | (b >> 3), ((b & 7) << 5) | a])
            note("diff24")
        else:
            flags = sum(8 >> k for k in range(4) if p[k] != cur[k])
            out.append(0xF0 | flags)
            out += bytes(p[k] for k in range(4) if flags & (8 >> k))
            note("colour")
        cur = p
        table[h_] = p
        i += 1
    return b"fioq" + struct.pack("<HHI", w, h, len(out)) + bytes(out)


def qoi_pack(plain, w, h):
    packed = run(["bzip2", "-c", "-9"], plain)
    return b"2zoq" + struct.pack("<HHI", w, h, len(plain)) + packed


def qoi_image(w, h, seed):
    """Runs (short and long), repeats of earlier colours, small, middle and
    large steps and alpha steps, so that every chunk kind appears."""
    rnd = random.Random(seed)
    cur = [10, 20, 30, 255]
    seen = []
    px = []
    while len(px) < w * h:
        r = rnd.random()
        if r < 0.08:
            px += [tuple(cur)] * rnd.choice([1, 5, 31, 32, 33, 40, 300])
            continue
        if r < 0.2 and seen:
            cur = list(rnd.choice(seen))
        elif r < 0.45:
            cur = [(cur[k] + rnd.randrange(-2, 2)) & 255 for k in range(3)] + [cur[3]]
        elif r < 0.65:
            cur = [(cur[0] + rnd.randrange(-16, 16)) & 255, (cur[1] + rnd.randrange(-8, 8)) & 255,
                   (cur[2] + rnd.randrange(-8, 8)) & 255, cur[3]]
        elif r < 0.8:
            cur = [(c + rnd.randrange(-16, 16)) & 255 for c in cur]
        else:
            cur = [rnd.randrange(256) if rnd.random() < 0.6 else c for c in cur]
        seen.append(tuple(cur))
        px.append(tuple(cur))
    return bytes(c for p in px[:w * h] for c in p)


def qoi():
    kinds = set()
    for name, w, h, seed in [("random_64x48", 64, 48, 3), ("random_200x90", 200, 90, 4), ("random_1x1", 1, 1, 5),
                             ("random_333x7", 333, 7, 6)]:
        rgba = qoi_image(w, h, seed)
        plain = qoi_encode(rgba, w, h, kinds)
        emit(name, plain, rgba, w, h)
        emit(name + "_packed", qoi_pack(plain, w, h), rgba, w, h)
    want = {"run", "run16", "index", "diff8", "diff16", "diff24", "colour"}
    if kinds != want:
        sys.exit("chunk kinds not all used: %s" % sorted(want - kinds))


# ---- JPEG ------------------------------------------------------------------------


def pnm_pixels(data):
    """RGBA from djpeg's binary PPM or PGM output."""
    parts = data.split(maxsplit=4)
    magic, w, h = parts[0], int(parts[1]), int(parts[2])
    body = parts[4][:w * h * (3 if magic == b"P6" else 1)]
    if magic == b"P6":
        rgba = b"".join(body[i:i + 3] + b"\xff" for i in range(0, len(body), 3))
    else:
        rgba = b"".join(bytes([v, v, v, 255]) for v in body)
    return rgba, w, h


def jpeg():
    src = picture(45, 31, "RGB")
    ppm = io.BytesIO()
    src.save(ppm, "PPM")
    for name, opts in [("baseline", []), ("progressive", ["-progressive"]), ("grayscale", ["-grayscale"]),
                       ("restart", ["-restart", "1"])]:
        data = run(["cjpeg", "-quality", "85"] + opts, ppm.getvalue())
        rgba, w, h = pnm_pixels(run(["djpeg", "-pnm"], data))
        emit(name, data, rgba, w, h)
    with tempfile.TemporaryDirectory() as tmp:
        p = os.path.join(tmp, "src.png")
        src.save(p)
        out = os.path.join(tmp, "cmyk.jpg")
        run(["convert", p, "-colorspace", "CMYK", "jpg:" + out])
        data = open(out, "rb").read()
        im = Image.open(io.BytesIO(data))
        assert im.mode == "CMYK"
        emit("cmyk", data, im.convert("RGB").convert("RGBA").tobytes(), im.size[0], im.size[1])


# ---- GIF -------------------------------------------------------------------------


def lzw_plain(indices, min_size=8):
    """LZW data that never grows its table: a clear code before every 254
    literals keeps every code min_size + 1 bits wide."""
    clear, end, width = 1 << min_size, (1 << min_size) + 1, min_size + 1
    codes = []
    for i, v in enumerate(indices):
        if i % 254 == 0:
            codes.append(clear)
        codes.append(v)
    codes.append(end)
    bits = 0
    nbits = 0
    out = bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 255)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 255)
    blocks = bytearray([min_size])
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b"\x00")


def gif_table(colours):
    return b"".join(bytes(c) for c in colours) + b"\x00\x00\x00" * (256 - len(colours))


def gif_file(sw, sh, frames, global_colours=None, pre=b""):
    """frames: (left, top, w, h, indices, local colours or None, extension bytes)."""
    out = b"GIF89a" + struct.pack("<HH", sw, sh)
    out += bytes([0xF7 if global_colours else 0x00, 0, 0])
    if global_colours:
        out += gif_table(global_colours)
    out += pre
    for left, top, w, h, idx, local, ext in frames:
        out += ext
        out += b"\x2c" + struct.pack("<HHHH", left, top, w, h) + bytes([0x87 if local else 0x00])
        if local:
            out += gif_table(local)
        out += lzw_plain(idx)
    return out + b"\x3b"


def gce(index, flag=1):
    return b"\x21\xf9\x04" + bytes([flag, 0, 0, index]) + b"\x00"


def gif():
    rnd = random.Random(9)
    colours = [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(16)]
    other = [(255 - r, 255 - g, 255 - b) for r, g, b in colours]
    w, h = 23, 17
    idx = [rnd.randrange(16) for _ in range(w * h)]
    plain = gif_file(w, h, [(0, 0, w, h, idx, None, b"")], colours)
    with tempfile.TemporaryDirectory() as tmp:
        def gifsicle(data, *opts):
            p = os.path.join(tmp, "in.gif")
            open(p, "wb").write(data)
            return run(["gifsicle", "--no-warnings"] + list(opts) + [p])

        second = gif_file(w, h, [(0, 0, w, h, [15 - v for v in idx], None, b"")], colours)
        p2 = os.path.join(tmp, "second.gif")
        open(p2, "wb").write(second)
        cases = [
            ("plain", gifsicle(plain)),
            ("transparent", gifsicle(plain, "--transparent", "3")),
            ("interlaced", gifsicle(plain, "--interlace")),
            ("first_frame_only", gifsicle(plain, p2)),
            ("local_table", gifsicle(gif_file(w, h, [(0, 0, w, h, idx, other, b"")], colours))),
            # Two qualifying control blocks before the image: the last (index 7) wins.
            ("last_control_block", gif_file(w, h, [(0, 0, w, h, idx, None, gce(5) + gce(7))], colours)),
        ]
    for name, data in cases:
        rgba, (iw, ih) = pillow_rgba(data)
        emit(name, data, rgba, iw, ih)
    # A frame smaller than the screen, at an offset: Pillow's pixels inside the
    # frame, (0, 0, 0, 0) around it.
    small = gif_file(40, 30, [(5, 7, w, h, idx, None, gce(2))], colours)
    full, _ = pillow_rgba(small)
    rgba = bytearray(40 * 30 * 4)
    for y in range(7, 7 + h):
        for x in range(5, 5 + w):
            o = (y * 40 + x) * 4
            rgba[o:o + 4] = full[o:o + 4]
    emit("offset_frame", small, bytes(rgba), 40, 30)


if __name__ == "__main__":
    {"png": png, "qoi": qoi, "jpeg": jpeg, "gif": gif}[sys.argv[1]]()
