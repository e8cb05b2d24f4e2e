#!/usr/bin/python3
"""Reference image of a tile map drawn by Pillow, for the layer drawing tests.

tilemap_reference.py TILESET.rgba WIDTH HEIGHT TILE_W TILE_H BACKGROUND COLUMNS OUT.png CELL...

The tile set is WIDTH x HEIGHT RGBA bytes with tiles of TILE_W x TILE_H side
by side (no borders, tile i at column i). Each cell value is drawn as the
runner draws a tile-map cell: index in bits 0-18 (0 draws nothing), bit 28
mirrors, bit 29 flips, bit 30 turns the tile a quarter clockwise after both.
The map lies on a background of the colour BACKGROUND (0xRRGGBB), COLUMNS
cells wide.
"""
import sys

from PIL import Image


def main(argv):
    path, width, height, tw, th, background, columns, out = argv[1:9]
    width, height, tw, th, columns = int(width), int(height), int(tw), int(th), int(columns)
    cells = [int(c, 0) for c in argv[9:]]
    with open(path, "rb") as f:
        tileset = Image.frombytes("RGBA", (width, height), f.read())
    rows = (len(cells) + columns - 1) // columns
    colour = int(background, 0)
    canvas = Image.new("RGBA", (columns * tw, rows * th), ((colour >> 16) & 255, (colour >> 8) & 255, colour & 255, 255))
    for i, cell in enumerate(cells):
        index = cell & 0x7FFFF
        if index == 0:
            continue
        tile = tileset.crop((index * tw, 0, index * tw + tw, th))
        if cell & (1 << 28):
            tile = tile.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
        if cell & (1 << 29):
            tile = tile.transpose(Image.Transpose.FLIP_TOP_BOTTOM)
        if cell & (1 << 30):
            tile = tile.transpose(Image.Transpose.ROTATE_270)  # a quarter clockwise
        canvas.paste(tile, ((i % columns) * tw, (i // columns) * th))
    canvas.save(out)


if __name__ == "__main__":
    main(sys.argv)
