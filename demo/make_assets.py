#!/usr/bin/env python3
"""Writes the bundled demo's art and sound beside this script, with Python's
standard library only:

  demo_page.png  the demo's one texture page (256 x 256 RGBA): the tile set
                 (five 32 x 32 tiles: empty, floor, border, cracked floor,
                 mossy floor) at (0, 0); the red, green and yellow balls
                 (four 40 x 40 frames each, a highlight turning round the
                 ball) in rows at y 32, 72 and 112; the square (four 32 x 32
                 frames, a bar turning inside it) at y 152; the score font's
                 glyphs (10 x 14, a 5 x 7 pixel face doubled) at y 192, one
                 every 12 pixels from x 2 in the order of GLYPHS (a glyph is
                 drawn with a one-texel frame, so none touches the edge)
  demo_move.wav  the move sound: 0.1 s of 880 Hz, mono 16-bit at 48 kHz

The demo text (demo.txt) names these places; run this script again after
changing the art and commit what it writes.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 256
TILE = 32
BALL = 40
SQUARE = 32
GLYPHS = "Score:0123456789"
GLYPH_W, GLYPH_H, GLYPH_STEP = 10, 14, 12

FLOOR = (0x24, 0x3A, 0x5C)
FLOOR_SEAM = (0x1C, 0x2E, 0x4A)
BORDER = (0x5A, 0x46, 0x32)
BORDER_EDGE = (0x3C, 0x2E, 0x20)
CRACK = (0x10, 0x1A, 0x2A)
MOSS = (0x3A, 0x6A, 0x3E)
BALLS = [(0xE6, 0x28, 0x28), (0x28, 0xC8, 0x50), (0xF0, 0xC8, 0x28)]
HIGHLIGHT = (0xFF, 0xFF, 0xFF)
SQUARE_FILL = (0xF0, 0xF0, 0xF0)
SQUARE_BAR = (0x30, 0x30, 0x80)
GLYPH = (0xFF, 0xFF, 0xFF)

# 5 x 7 faces, one text per row ('#' set).
FACE = {
    "S": [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    "c": [".....", ".....", ".####", "#....", "#....", "#....", ".####"],
    "o": [".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."],
    "r": [".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."],
    "e": [".....", ".....", ".###.", "#...#", "#####", "#....", ".###."],
    ":": [".....", "..#..", "..#..", ".....", "..#..", "..#..", "....."],
    "0": [".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."],
    "1": ["..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "2": [".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"],
    "3": ["####.", "....#", "....#", ".###.", "....#", "....#", "####."],
    "4": ["...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."],
    "5": ["#####", "#....", "####.", "....#", "....#", "#...#", ".###."],
    "6": [".###.", "#....", "#....", "####.", "#...#", "#...#", ".###."],
    "7": ["#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."],
    "8": [".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."],
    "9": [".###.", "#...#", "#...#", ".####", "....#", "....#", ".###."],
}


class Image:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = bytearray(width * height * 4)  # transparent black

    def put(self, x, y, rgb, alpha=255):
        at = (y * self.width + x) * 4
        self.pixels[at:at + 4] = bytes((rgb[0], rgb[1], rgb[2], alpha))

    def fill(self, x0, y0, w, h, rgb):
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                self.put(x, y, rgb)

    def png(self):
        def chunk(tag, data):
            body = tag + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
        rows = b"".join(b"\x00" + bytes(self.pixels[y * self.width * 4:(y + 1) * self.width * 4])
                        for y in range(self.height))
        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
                + chunk(b"IEND", b""))


def draw_tiles(page):
    # Tile 0 stays empty (a map cell of 0 draws nothing).
    for index in (1, 3, 4):  # the floors: a seam on the tile's top and left edges
        x0 = index * TILE
        page.fill(x0, 0, TILE, TILE, FLOOR)
        page.fill(x0, 0, TILE, 1, FLOOR_SEAM)
        page.fill(x0, 0, 1, TILE, FLOOR_SEAM)
    x0 = 2 * TILE  # the border: a frame of a darker edge
    page.fill(x0, 0, TILE, TILE, BORDER)
    for k in range(TILE):
        for (x, y) in ((k, 0), (k, TILE - 1), (0, k), (TILE - 1, k)):
            page.put(x0 + x, y, BORDER_EDGE)
    x0 = 3 * TILE  # a crack running across the floor
    for k in range(4, 28):
        page.put(x0 + k, 8 + (k * 5) % 16, CRACK)
    x0 = 4 * TILE  # moss: a few green spots
    for (cx, cy) in ((8, 9), (21, 14), (12, 23), (25, 26)):
        for y in range(cy - 2, cy + 3):
            for x in range(cx - 2, cx + 3):
                if (x - cx) ** 2 + (y - cy) ** 2 <= 5:
                    page.put(x0 + x, y, MOSS)


def draw_balls(page):
    r = BALL // 2
    for row, colour in enumerate(BALLS):
        y0 = 32 + row * BALL
        for frame in range(4):
            x0 = frame * BALL
            # The highlight turns a quarter round each frame, from the top.
            angle = frame * math.pi / 2
            hx, hy = r + 11 * math.sin(angle), r - 11 * math.cos(angle)
            for y in range(BALL):
                for x in range(BALL):
                    px, py = x + 0.5, y + 0.5
                    if (px - r) ** 2 + (py - r) ** 2 <= (r - 1) ** 2:
                        lit = (px - hx) ** 2 + (py - hy) ** 2 <= 16
                        page.put(x0 + x, y0 + y, HIGHLIGHT if lit else colour)


def draw_square(page):
    y0 = 152
    for frame in range(4):
        x0 = frame * SQUARE
        page.fill(x0, y0, SQUARE, SQUARE, SQUARE_FILL)
        # A bar along one inner edge, a quarter turn further each frame.
        bars = [(4, 4, 24, 4), (24, 4, 4, 24), (4, 24, 24, 4), (4, 4, 4, 24)]
        bx, by, bw, bh = bars[frame]
        page.fill(x0 + bx, y0 + by, bw, bh, SQUARE_BAR)


def draw_glyphs(page):
    y0 = 192
    for k, c in enumerate(GLYPHS):
        x0 = 2 + k * GLYPH_STEP
        for row, bits in enumerate(FACE[c]):
            for col, bit in enumerate(bits):
                if bit == "#":
                    page.fill(x0 + 2 * col, y0 + 2 * row, 2, 2, GLYPH)


def tone():
    rate, seconds, hz = 48000, 0.1, 880.0
    n = int(rate * seconds)
    samples = []
    for i in range(n):
        # Short ramps at both ends keep the tone free of clicks.
        ramp = min(1.0, i / 240.0, (n - 1 - i) / 240.0)
        samples.append(int(round(10000 * ramp * math.sin(2 * math.pi * hz * i / rate))))
    data = struct.pack("<%dh" % n, *samples)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)


def main():
    page = Image(SIZE, SIZE)
    draw_tiles(page)
    draw_balls(page)
    draw_square(page)
    draw_glyphs(page)
    with open(os.path.join(HERE, "demo_page.png"), "wb") as f:
        f.write(page.png())
    with open(os.path.join(HERE, "demo_move.wav"), "wb") as f:
        f.write(tone())


if __name__ == "__main__":
    main()
