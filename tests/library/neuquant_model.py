#!/usr/bin/python3
"""A model of the GIF writer's NeuQuant quantiser, written from its
description rather than from the C++: reads little-endian 32-bit pixels
(red in the low byte) from the file given and prints the 256 palette
colours (r g b per line) followed by one line of raster indices."""
import struct
import sys

NET = 256
SPECIALS = 3


def quantise(pixels):
    n = len(pixels)
    net = [[0.0, 0.0, 0.0] for _ in range(NET)]
    for i in range(SPECIALS, NET):
        v = (i - SPECIALS) * 255.0 / (NET - SPECIALS)
        net[i] = [v, v, v]
    net[1] = [255.0, 255.0, 255.0]
    freq = [1.0 / NET] * NET
    bias = [0.0] * NET
    beta = 1.0 / 1024.0
    betagamma = beta * 1024.0

    samples = n // 30
    delta = max(1, samples // 100)
    alpha = 1024
    biasradius = 2048

    def radius_of(b):
        r = b >> 6
        return 0 if r <= 1 else r

    radius = radius_of(biasradius)
    step = 499 if n % 499 else 491 if n % 491 else 487 if n % 487 else 503
    pos = 0

    def move(j, a, c):
        for k in range(3):
            net[j][k] -= (net[j][k] - c[k]) * a

    i = 0
    while i < samples:
        p = pixels[pos]
        c = [float((p >> 16) & 255), float((p >> 8) & 255), float(p & 255)]
        if i == 0:
            net[2] = list(c)
        winner = next((s for s in range(SPECIALS) if net[s] == c), None)
        if winner is None:
            bestd = bestbd = float("inf")
            best = bestb = -1
            for j in range(SPECIALS, NET):
                d = sum(abs(net[j][k] - c[k]) for k in range(3))
                if d < bestd:
                    bestd, best = d, j
                bd = d - bias[j]
                if bd < bestbd:
                    bestbd, bestb = bd, j
                freq[j] -= beta * freq[j]
                bias[j] += betagamma * freq[j]
            freq[best] += beta
            bias[best] -= betagamma
            winner = bestb
        if winner >= SPECIALS:
            a = alpha / 1024.0
            move(winner, a, c)
            if radius > 0:
                lo = max(winner - radius, SPECIALS - 1)
                hi = min(winner + radius, NET)
                up, down, q = winner + 1, winner - 1, 0
                while up < hi or down > lo:
                    f = a * (radius * radius - q * q) / (radius * radius)
                    q += 1
                    if up < hi:
                        move(up, f, c)
                        up += 1
                    if down > lo:
                        move(down, f, c)
                        down -= 1
        pos = (pos + step) % n
        i += 1
        if i % delta == 0:
            alpha -= alpha // 39
            biasradius -= biasradius // 30
            radius = radius_of(biasradius)

    cmap = [[min(255, max(0, int(net[j][k] + 0.5))) for k in range(3)] + [j] for j in range(NET)]
    index = [0] * 256
    previous = start = 0
    for i in range(NET):
        small = i
        for j in range(i + 1, NET):
            if cmap[j][1] < cmap[small][1]:
                small = j
        cmap[i], cmap[small] = cmap[small], cmap[i]
        value = cmap[i][1]
        if value != previous:
            index[previous] = (start + i) >> 1
            for j in range(previous + 1, value):
                index[j] = i
            previous, start = value, i
    index[previous] = (start + NET - 1) >> 1
    for j in range(previous + 1, 256):
        index[j] = NET - 1

    def search(b, g, r):
        bestd, best = 1000, 0
        up = index[g]
        down = up - 1
        while up < NET or down >= 0:
            if up < NET:
                e = cmap[up]
                d = e[1] - g
                if d >= bestd:
                    up = NET
                else:
                    d = abs(d) + abs(e[0] - b)
                    if d < bestd:
                        d += abs(e[2] - r)
                        if d < bestd:
                            bestd, best = d, up
                    up += 1
            if down >= 0:
                e = cmap[down]
                d = g - e[1]
                if d >= bestd:
                    down = -1
                else:
                    d = abs(d) + abs(e[0] - b)
                    if d < bestd:
                        d += abs(e[2] - r)
                        if d < bestd:
                            bestd, best = d, down
                    down -= 1
        return best

    palette = [(e[2], e[1], e[0]) for e in cmap]
    raster = [search((p >> 16) & 255, (p >> 8) & 255, p & 255) for p in pixels]
    return palette, raster


def main():
    data = open(sys.argv[1], "rb").read()
    pixels = list(struct.unpack("<%dI" % (len(data) // 4), data))
    palette, raster = quantise(pixels)
    for r, g, b in palette:
        print(r, g, b)
    print(" ".join(str(x) for x in raster))


main()
